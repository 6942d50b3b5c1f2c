// Soak: the real main window (offscreen) connected to a fleet of both families for a long run,
// with the product's own timings, while the fleet misbehaves as a real segment does.
//   scripts/netns run -- build/bench/soak [--devices N] [--minutes M] [--seed S]
// (default 10 000 devices, half of each family, for 10 minutes).
//
// The run: the window's first refresh, then connect-all, then a refresh and connect-all as
// every minute of the run has; once every row shows connected and every device holds its one
// connection, and they have stayed so for the timer queue's idle limit and 10 s more, the
// figures "at start" are taken. Then, until the time is up:
//   - the window's status refresh timer runs as in the product;
//   - every minute a refresh (the toolbar's action), then connect-all once its result is
//     shown: a refresh logs every device out, empties the table and searches again, so the
//     operator connects again;
//   - every 3 s alarms for a few random devices (sdk-alarm / net-event 1125);
//   - every 30 s about one device in a hundred loses its connection (sdk-drop / net-drop, an
//     RST); every other round a few net devices also go offline for 10-20 s (net-set offline).
//     Drops and offline windows are held back while a refresh or connect-all runs, and offline
//     windows end before the next refresh: a device that misses a search or a login is the
//     operator's to retry, not the tool's relogin's.
// Then the fleet is left alone until every row shows connected again and every device holds
// exactly one established connection from this side (at most 90 s), and stays so as long as
// before the figures at start; the figures "at end" are taken then, and every row is compared
// with the fleet: connected, and the address, port, MAC and name the fleet has. Each
// first-family device must also hold exactly one login as the fleet counts them.
//
// A 1 ms timer on the window's event loop records the longest interval between its ticks, by
// what the window was doing. The fleet is driven from a thread of its own over the devsim's
// control socket, so that its requests never hold the window's thread.

#include "fleet_process.h"

#include "platform/memory_release.h"
#include "platform/settings.h"
#include "platform/string_table.h"
#include "platform/timer_queue.h"
#include "platform/timing.h"
#include "registry/device_table.h"
#include "ui/device_list_model.h"
#include "ui/kestrel_view.h"
#include "ui/main_frame.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <peltnetprotocol.h>
#include <vardasdk.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kRefreshPeriod = 60s;
constexpr auto kAlarmPeriod = 3s;
constexpr auto kDropPeriod = 30s;
constexpr auto kDropOffset = 15s;
constexpr auto kSettleLimit = 90s;
// How long the fleet must stay connected, untouched, before the figures at start and at end are
// taken: the same state both times, with the timer queue's workers past their idle limit.
constexpr auto kQuietHold = std::chrono::duration_cast<std::chrono::milliseconds>(kestrel::TimerQueue::kDefaultIdleLimit) + 10s;
constexpr auto kProbeDelay = 4s; ///< after a round of drops: a status tick (3 s) has run since

/// Whether the fleet, checked once a second, has stayed settled for a whole kQuietHold.
struct QuietHold {
    bool settled = false;
    Clock::time_point since{}; ///< when the current settled stretch began

    /// Takes one check; true once the fleet has been settled for kQuietHold.
    bool check(bool settledNow, Clock::time_point now)
    {
        if (settledNow && !settled)
            since = now;
        settled = settledNow;
        return settled && now - since >= kQuietHold;
    }
};

constexpr int kAlarmSdkPerRound = 3;
constexpr int kAlarmNetPerRound = 2;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

int countEntries(const char *dir)
{
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct ProcessFigures {
    long hwmKb = 0;
    long rssKb = 0;
    int threads = 0;
    int fds = 0;
    double cpuS = 0;
    long heapInUseKb = 0; ///< what malloc has handed out and not been given back
    long heapHeldKb = 0;  ///< what malloc holds from the system (its arenas and large blocks)
    std::map<std::string, int> threadNames; ///< name with its digits left out -> count
};

std::map<std::string, int> threadNames()
{
    std::map<std::string, int> names;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            std::string key;
            for (const char c : name)
                key += std::isdigit(static_cast<unsigned char>(c)) ? 'N' : c;
            ++names[key];
        }
        closedir(d);
    }
    return names;
}

std::string describeThreads(const std::map<std::string, int> &names)
{
    std::string out;
    for (const auto &[name, count] : names)
        out += (out.empty() ? "" : ", ") + name + " " + std::to_string(count);
    return out;
}

// Resident memory by kind of mapping, from /proc/self/smaps.
struct ResidentByKind {
    long heapKb = 0;     ///< the main heap ([heap])
    long anonKb = 0;     ///< other anonymous mappings: thread arenas, thread stacks, large blocks
    long fileKb = 0;     ///< mapped files: the program, its libraries, fonts
    long anonLargeKb = 0; ///< the part of anonKb in mappings of at least 32 MiB
};

ResidentByKind residentByKind()
{
    ResidentByKind r;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    enum { Heap, Anon, File } kind = Anon;
    unsigned long long size = 0;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos
            && line.find(' ') > line.find('-')) {
            unsigned long long from = 0, to = 0;
            std::sscanf(line.c_str(), "%llx-%llx", &from, &to);
            size = to - from;
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields >> std::ws, path);
            kind = path == "[heap]" ? Heap : (path.empty() || path[0] == '[') ? Anon : File;
        } else if (line.rfind("Rss:", 0) == 0) {
            const long kb = std::stol(line.substr(4));
            (kind == Heap ? r.heapKb : kind == File ? r.fileKb : r.anonKb) += kb;
            if (kind == Anon && size >= (32ull << 20))
                r.anonLargeKb += kb;
        }
    }
    return r;
}

/// VmHWM and VmRSS of /proc/self/status, in KiB.
struct ResidentKb {
    long hwm = 0;
    long rss = 0;
};

ResidentKb residentKb()
{
    ResidentKb r;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            r.hwm = std::atol(line.c_str() + 6);
        else if (line.rfind("VmRSS:", 0) == 0)
            r.rss = std::atol(line.c_str() + 6);
    }
    return r;
}

/// The peak resident size since the last call (the kernel's high-water mark, then reset).
long takePeakKb()
{
    const long peak = residentKb().hwm;
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak;
}

ProcessFigures processFigures()
{
    ProcessFigures f;
    const ResidentKb resident = residentKb();
    f.hwmKb = resident.hwm;
    f.rssKb = resident.rss;
    f.threads = countEntries("/proc/self/task");
    f.fds = countEntries("/proc/self/fd");
    f.threadNames = threadNames();
    const struct mallinfo2 heap = mallinfo2();
    f.heapInUseKb = long((heap.uordblks + heap.hblkhd) / 1024);
    f.heapHeldKb = long((heap.arena + heap.hblkhd) / 1024);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    f.cpuS = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return f;
}

/// One connection to the devsim's control socket, kept open for many requests (FleetProcess
/// opens one per request).
class ControlLine {
public:
    explicit ControlLine(std::string path) : m_path(std::move(path)) {}
    ~ControlLine() { closeFd(); }
    ControlLine(const ControlLine &) = delete;
    ControlLine &operator=(const ControlLine &) = delete;

    /// The reply without its closing empty line, or "error control: ...".
    std::string ask(const std::string &line)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_fd < 0 && !openFd())
                return "error control: cannot connect";
            const std::string request = line + "\n";
            if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
                std::string reply;
                if (readReply(reply))
                    return reply;
            }
            closeFd();
        }
        return "error control: no reply to \"" + line + "\"";
    }

private:
    bool openFd()
    {
        sockaddr_un addr{};
        if (m_path.size() >= sizeof addr.sun_path)
            return false;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            closeFd();
            return false;
        }
        return true;
    }
    void closeFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }
    bool readReply(std::string &reply)
    {
        for (;;) {
            if (const auto end = m_buffer.find("\n\n"); end != std::string::npos) {
                reply = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                return true;
            }
            pollfd p{m_fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 10000);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            char buf[8192];
            const ssize_t got = ::read(m_fd, buf, sizeof buf);
            if (got <= 0)
                return false;
            m_buffer.append(buf, std::size_t(got));
        }
    }

    std::string m_path;
    int m_fd = -1;
    std::string m_buffer;
};

struct FleetDevice {
    std::string family, ip, mac;
};

std::vector<FleetDevice> fleetList(ControlLine &control)
{
    std::vector<FleetDevice> out;
    std::istringstream in(control.ask("list"));
    std::string line;
    std::getline(in, line); // status line
    while (std::getline(in, line)) {
        std::istringstream words(line);
        FleetDevice d;
        if (words >> d.family >> d.ip >> d.mac)
            out.push_back(d);
    }
    return out;
}

/// "ok <value>" -> value; anything else as it came.
std::string okValue(const std::string &reply)
{
    return reply.rfind("ok ", 0) == 0 ? reply.substr(3) : reply;
}

/// MAC texts compared without their separators and case.
std::string macKey(std::string mac)
{
    std::string key;
    for (const char c : mac)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            key += char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

/// Established TCP connections of this process's network namespace by remote "a.b.c.d:port".
std::map<std::string, int> establishedByPeer()
{
    std::map<std::string, int> peers;
    std::ifstream tcp("/proc/self/net/tcp");
    std::string line;
    std::getline(tcp, line); // titles
    while (std::getline(tcp, line)) {
        // "  sl  local_address rem_address   st ...": addresses as hex, the IPv4 one in host order.
        std::istringstream words(line);
        std::string slot, local, remote, state;
        if (!(words >> slot >> local >> remote >> state) || state != "01")
            continue;
        const auto colon = remote.find(':');
        if (colon == std::string::npos)
            continue;
        const unsigned long address = std::stoul(remote.substr(0, colon), nullptr, 16);
        const unsigned long port = std::stoul(remote.substr(colon + 1), nullptr, 16);
        char text[32];
        std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu:%lu", address & 0xFF, (address >> 8) & 0xFF,
                      (address >> 16) & 0xFF, (address >> 24) & 0xFF, port);
        ++peers[text];
    }
    return peers;
}

/// What the window is doing; the longest gaps are kept per phase.
enum Phase : int { Steady, Refreshing, Connecting, Settling, PhaseCount };
const char *phaseName(int p)
{
    static const char *names[] = {"steady (status ticks, reconnects, alarms)", "refresh (search until its result shows)",
                                  "connect-all", "settling (fleet left alone)"};
    return names[p];
}

struct GapStats {
    Clock::duration longest{};
    double atS = 0; ///< seconds into the soak of the longest
    long long ticks = 0;
    long long over16 = 0, over50 = 0, over100 = 0;
    void add(Clock::duration gap, double at)
    {
        ++ticks;
        if (gap > longest) {
            longest = gap;
            atS = at;
        }
        over16 += gap > 16ms;
        over50 += gap > 50ms;
        over100 += gap > 100ms;
    }
};

/// The fleet's side of the soak, on a thread of its own.
class Chaos {
public:
    Chaos(const std::string &controlPath, std::vector<FleetDevice> devices, unsigned seed, Clock::time_point start,
          const std::atomic<int> &phase, const std::atomic<long long> &nextRefreshNs)
        : m_control(controlPath), m_phase(phase), m_nextRefreshNs(nextRefreshNs), m_random(seed), m_start(start)
    {
        for (FleetDevice &d : devices)
            (d.family == "sdk" ? m_sdk : m_net).push_back(std::move(d));
        m_dropsPerRound = std::max<int>(10, int(m_sdk.size() + m_net.size()) / 100);
        m_offlinePerRound = std::max<int>(2, int(m_net.size()) / 250);
    }

    void start() { m_thread = std::thread([this] { run(); }); }
    /// Ends the offline windows still open and returns once the thread is done.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int offlineNow() const { return m_offlineNow.load(); }
    Clock::time_point lastDisturbance() const { return Clock::time_point(Clock::duration(m_lastDisturbanceNs.load())); }
    /// When the last round of drops ended; the epoch before the first.
    Clock::time_point lastDropRound() const { return Clock::time_point(Clock::duration(m_lastDropRoundNs.load())); }

    long long alarmsSdk = 0, alarmsNet = 0, alarmConnections = 0;
    long long drops = 0, dropRounds = 0, dropSecondsHeld = 0, connectionsReset = 0;
    long long offlineWindows = 0;
    long long errors = 0;
    std::string firstError;

private:
    struct Offline {
        std::string ip;
        Clock::time_point until;
    };

    void run()
    {
        pthread_setname_np(pthread_self(), "soak-chaos");
        auto nextAlarm = m_start + kAlarmPeriod;
        auto nextDrop = m_start + kDropOffset;
        int round = 0;
        while (!m_stop) {
            const auto now = Clock::now();
            endOfflineWindows(now);
            if (now >= nextAlarm) {
                alarms();
                nextAlarm += kAlarmPeriod;
            }
            if (now >= nextDrop) {
                if (m_phase.load() == Steady) {
                    dropRound(round++ % 2 == 0, now);
                    ++dropRounds;
                    while (nextDrop <= now)
                        nextDrop += kDropPeriod;
                } else {
                    // Held until the refresh or connect-all is over.
                    ++dropSecondsHeld;
                    nextDrop = now + 1s;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        endOfflineWindows(Clock::time_point::max());
    }

    void note(const std::string &request, const std::string &reply)
    {
        if (reply.rfind("ok", 0) == 0)
            return;
        ++errors;
        if (firstError.empty())
            firstError = request + " -> " + reply;
    }

    std::string ask(const std::string &request)
    {
        const std::string reply = m_control.ask(request);
        note(request, reply);
        return reply;
    }

    const FleetDevice &pick(const std::vector<FleetDevice> &from)
    {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(m_random)];
    }

    void alarms()
    {
        for (int i = 0; i < kAlarmSdkPerRound && !m_sdk.empty(); ++i) {
            const std::string reply = ask("sdk-alarm " + pick(m_sdk).ip + " 1,3");
            ++alarmsSdk;
            alarmConnections += std::atol(okValue(reply).c_str() + 5); // "sent <n>"
        }
        for (int i = 0; i < kAlarmNetPerRound && !m_net.empty(); ++i) {
            const std::string reply = ask("net-event " + pick(m_net).ip + " 1125");
            ++alarmsNet;
            alarmConnections += std::atol(okValue(reply).c_str()); // "<n> sent"
        }
    }

    void dropRound(bool withOffline, Clock::time_point now)
    {
        const std::size_t total = m_sdk.size() + m_net.size();
        for (int i = 0; i < m_dropsPerRound; ++i) {
            const bool sdk = std::uniform_int_distribution<std::size_t>(0, total - 1)(m_random) < m_sdk.size();
            const std::string reply = sdk ? ask("sdk-drop " + pick(m_sdk).ip) : ask("net-drop " + pick(m_net).ip);
            ++drops;
            const std::string value = okValue(reply);
            connectionsReset += std::atol(value.c_str() + (sdk ? 8 : 0)); // "dropped <n>" / "<n> dropped"
        }
        // Offline windows end at least 5 s before the next refresh, so that every device is
        // found by it.
        const auto nextRefresh = Clock::time_point(Clock::duration(m_nextRefreshNs.load()));
        if (withOffline && !m_net.empty() && nextRefresh - now >= 25s) {
            for (int i = 0; i < m_offlinePerRound; ++i) {
                const FleetDevice &d = pick(m_net);
                const bool already = std::any_of(m_offline.begin(), m_offline.end(),
                                                 [&d](const Offline &o) { return o.ip == d.ip; });
                if (already)
                    continue;
                ask("net-set " + d.ip + " offline on");
                m_offline.push_back({d.ip, now + std::chrono::milliseconds(
                                                        std::uniform_int_distribution<int>(10000, 20000)(m_random))});
                ++offlineWindows;
            }
            m_offlineNow = int(m_offline.size());
        }
        m_lastDisturbanceNs = Clock::now().time_since_epoch().count();
        m_lastDropRoundNs = m_lastDisturbanceNs.load();
    }

    void endOfflineWindows(Clock::time_point now)
    {
        for (auto it = m_offline.begin(); it != m_offline.end();) {
            if (it->until <= now) {
                ask("net-set " + it->ip + " offline off");
                it = m_offline.erase(it);
                m_lastDisturbanceNs = Clock::now().time_since_epoch().count();
            } else {
                ++it;
            }
        }
        m_offlineNow = int(m_offline.size());
    }

    ControlLine m_control;
    const std::atomic<int> &m_phase;
    const std::atomic<long long> &m_nextRefreshNs;
    std::mt19937 m_random;
    Clock::time_point m_start;
    std::vector<FleetDevice> m_sdk, m_net;
    int m_dropsPerRound = 0;
    int m_offlinePerRound = 0;
    std::vector<Offline> m_offline;
    std::atomic<int> m_offlineNow{0};
    std::atomic<long long> m_lastDisturbanceNs{0};
    std::atomic<long long> m_lastDropRoundNs{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct CycleRecord {
    double atS = 0;
    double searchS = 0;    ///< the refresh action: both searches (the command's own wait)
    double resultS = 0;    ///< from the action until its result is shown (intake)
    double connectS = 0;   ///< connect-all
    /// The window's thread without a turn of its event loop: from the action until the
    /// command's wait let it run, and from its last turn until the action returned.
    double refreshBeforeWaitMs = 0, connectBeforeWaitMs = 0, connectAfterWaitMs = 0;
    int rows = 0;
    int connected = 0;
    long peakKb = 0; ///< the process's peak resident size from the refresh until connect-all ended
};

int connectedRows(DeviceTable &table, const QString &connected)
{
    int n = 0;
    for (const DeviceEntry &entry : table)
        n += entry.texts[ColState] == connected;
    return n;
}

struct Options {
    int devices = 10000;
    double minutes = 10;
    unsigned seed = 1;
};

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--devices" && hasValue)
            o.devices = std::atoi(argv[++i]);
        else if (a == "--minutes" && hasValue)
            o.minutes = std::atof(argv[++i]);
        else if (a == "--seed" && hasValue)
            o.seed = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else
            return false;
    }
    return o.devices >= 2 && o.devices <= 20000 && o.minutes > 0;
}

} // namespace

int main(int argc, char **argv)
{
    limitMallocArenas(); // as the tool's own main does
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--devices N (2..20000)] [--minutes M] [--seed S]\n", argv[0]);
        return 2;
    }
    if (!std::getenv("KESTREL_IN_NETNS")) {
        std::fprintf(stderr, "run inside the test namespaces: scripts/netns run -- %s\n", argv[0]);
        return 2;
    }
    // One socket per device on each side; the devsim inherits the limit.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(options.devices) + 1000)
        std::fprintf(stderr, "warning: open file limit %llu is low for %d devices\n",
                     static_cast<unsigned long long>(files.rlim_cur), options.devices);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir settingsHome;
    qputenv("XDG_CONFIG_HOME", settingsHome.path().toLocal8Bit());
    QCoreApplication::setOrganizationName(Settings::organisation());
    QCoreApplication::setApplicationName(Settings::application());
    QApplication app(argc, argv);

    if (QZ_SDVR_Init() == 0 || NetProtocolInit() != 0) {
        std::fprintf(stderr, "the device libraries did not start\n");
        return 1;
    }
    const int sdkCount = options.devices / 2;
    const int netCount = options.devices - sdkCount;
    const auto soakLength = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.minutes * 60));
    int rc = 0;
    {
        FleetProcess fleet;
        FleetConfig config;
        config.addSdk(sdkCount, "198.18.1.1", {{"modelName", "IPC-SOAK"}});
        config.addNet(netCount, "198.18.128.1");
        if (!fleet.start(config)) {
            std::fprintf(stderr, "fleet did not start: %s\n", fleet.stderrText().c_str());
            return 1;
        }
        ControlLine control(fleet.controlPath());
        const std::vector<FleetDevice> devices = fleetList(control);
        // Where each device serves its family's protocol, as the tool side's sockets name it.
        std::vector<std::string> endpoints;
        endpoints.reserve(devices.size());
        for (const FleetDevice &d : devices)
            endpoints.push_back(d.ip + ":" + okValue(control.ask("get " + d.family + " " + d.ip + " port")));
        const auto endpointsHoldingOne = [&endpoints] {
            const std::map<std::string, int> peers = establishedByPeer();
            int n = 0;
            for (const std::string &e : endpoints) {
                const auto it = peers.find(e);
                n += it != peers.end() && it->second == 1;
            }
            return n;
        };
        std::printf("soak: %d devices (%d first family, %d second), %.1f min, seed %u\n", int(devices.size()), sdkCount,
                    netCount, options.minutes, options.seed);

        auto frame = std::make_unique<CMainFrame>();
        frame->resize(1200, 800);
        CKestrelView &view = *frame->view();
        if (auto *user = frame->findChild<QLineEdit *>(QStringLiteral("userEdit")))
            user->setText(QStringLiteral("admin"));
        if (auto *password = frame->findChild<QLineEdit *>(QStringLiteral("passwordEdit")))
            password->setText(QStringLiteral("135790"));
        frame->show();
        QCoreApplication::processEvents();
        const QString connectedText = loadString(str::Connected);
        ViewCore &core = view.core();

        // The window's first refresh and connect-all.
        const auto t0 = Clock::now();
        view.initialUpdate();
        while (core.refresh().intakeCount() == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const auto t1 = Clock::now();
        view.commandAction(ID_CONNECT_ALL)->trigger();
        const auto t2 = Clock::now();
        QCoreApplication::processEvents();
        std::printf("first refresh: %.1f s, %d rows; connect-all: %.1f s, %d connected\n", seconds(t1 - t0),
                    view.listRowCount(), seconds(t2 - t1), connectedRows(core.table(), connectedText));
        // Then a refresh and connect-all as every cycle of the run does (it logs out and drops a
        // full table first): the run's largest blocks have all been made once before the figures
        // at start, as they have by the end.
        {
            const int before = core.refresh().intakeCount();
            const auto r0 = Clock::now();
            view.commandAction(ID_REFRESH_DEVICES)->trigger();
            while (core.refresh().intakeCount() == before)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            const auto r1 = Clock::now();
            view.commandAction(ID_CONNECT_ALL)->trigger();
            QCoreApplication::processEvents();
            std::printf("second refresh: %.1f s, %d rows; connect-all: %.1f s, %d connected\n", seconds(r1 - r0),
                        view.listRowCount(), seconds(Clock::now() - r1), connectedRows(core.table(), connectedText));
        }
        // Every row connected and every device holding its one connection, for kQuietHold.
        const auto fleetSettled = [&] {
            return connectedRows(core.table(), connectedText) == int(core.table().count())
                && endpointsHoldingOne() == int(endpoints.size());
        };
        {
            const auto settleStart = Clock::now();
            QuietHold hold;
            auto nextCheck = settleStart;
            while (Clock::now() - settleStart < kSettleLimit + kQuietHold) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
                const auto now = Clock::now();
                if (now < nextCheck)
                    continue;
                nextCheck = now + 1s;
                if (hold.check(fleetSettled(), now))
                    break;
            }
            std::printf("fleet connected and left alone for %.0f s before the figures at start\n", seconds(kQuietHold));
        }
        const ProcessFigures atStart = processFigures();
        const ResidentByKind residentAtStart = residentByKind();
        std::printf("at start: VmHWM %ld KiB, VmRSS %ld KiB, heap in use %ld KiB of %ld KiB held, threads %d, open "
                    "files %d\n",
                    atStart.hwmKb, atStart.rssKb, atStart.heapInUseKb, atStart.heapHeldKb, atStart.threads, atStart.fds);
        std::fflush(stdout);

        // The soak.
        std::atomic<int> phase{Steady};
        const auto soakStart = Clock::now();
        const auto soakEnd = soakStart + soakLength;
        std::atomic<long long> nextRefreshNs{(soakStart + kRefreshPeriod).time_since_epoch().count()};
        Chaos chaos(fleet.controlPath(), devices, options.seed, soakStart, phase, nextRefreshNs);

        std::array<GapStats, PhaseCount> gaps{};
        auto lastTick = Clock::now();
        int lastPhase = Steady;
        QTimer clock;
        clock.setTimerType(Qt::PreciseTimer);
        clock.setInterval(1);
        // The end of the last status refresh tick, to tell the gaps it caused (its timer's slot
        // runs before ours).
        Clock::time_point statusTickEnd{};
        long long steadyGapsWithStatusTick = 0;
        Clock::duration longestSteadyWithStatusTick{}, longestSteadyWithout{};
        Clock::time_point firstTickAfter{};
        bool awaitingFirstTick = false;
        QObject::connect(&clock, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            // A gap that spans a change of phase counts for the busier one.
            const int p = phase.load();
            const int counted = p != Steady ? p : lastPhase;
            const auto gap = now - lastTick;
            gaps[std::size_t(counted)].add(gap, seconds(now - soakStart));
            if (counted == Steady) {
                const bool statusTick = statusTickEnd > lastTick;
                if (statusTick && gap > 16ms)
                    ++steadyGapsWithStatusTick;
                Clock::duration &longest = statusTick ? longestSteadyWithStatusTick : longestSteadyWithout;
                longest = std::max(longest, gap);
            }
            if (std::exchange(awaitingFirstTick, false))
                firstTickAfter = now;
            lastTick = now;
            lastPhase = p;
        });
        if (auto *statusTimer = view.findChild<QTimer *>(QStringLiteral("viewTimer110")))
            QObject::connect(statusTimer, &QTimer::timeout, [&] { statusTickEnd = Clock::now(); });
        else
            std::printf("warning: the status refresh timer was not found\n");
        // Runs `action`: returns how long the thread went without a turn before the command's
        // wait and after it.
        const auto timedTrigger = [&](int id, double &beforeMs, double *afterMs) {
            const auto start = Clock::now();
            awaitingFirstTick = true;
            view.commandAction(id)->trigger();
            const auto end = Clock::now();
            beforeMs = ms((awaitingFirstTick ? end : firstTickAfter) - start);
            awaitingFirstTick = false;
            if (afterMs)
                *afterMs = ms(end - std::max(lastTick, start));
        };

        std::vector<CycleRecord> cycles;
        std::vector<long> minuteRssKb; // VmRSS each minute, just before the minute's refresh
        CycleRecord current;
        Clock::time_point refreshStarted, settleStarted, nextSettleCheck;
        QuietHold endHold;
        int intakeBefore = 0;
        bool warmTaken = false;
        ProcessFigures warm;
        auto nextReport = soakStart + 60s;
        // A few seconds after each round of drops (a status tick has run since): rows that show
        // connected although their device has no connection from this side, and the reverse.
        struct Probe {
            double atS = 0;
            int sdkClaimed = 0, netClaimed = 0, shownDisconnected = 0;
        };
        std::vector<Probe> probes;
        Clock::time_point probedRound{};
        const auto probeRows = [&](Clock::time_point now) {
            const std::map<std::string, int> peers = establishedByPeer();
            Probe p;
            p.atS = seconds(now - soakStart);
            for (const DeviceEntry &entry : core.table()) {
                const std::string endpoint = (entry.texts[ColIp] + QLatin1Char(':') + entry.texts[ColPort]).toStdString();
                const auto it = peers.find(endpoint);
                const int held = it == peers.end() ? 0 : it->second;
                const bool shown = entry.texts[ColState] == connectedText;
                if (shown && held == 0)
                    ++(entry.sdk() ? p.sdkClaimed : p.netClaimed);
                else if (!shown && held > 0)
                    ++p.shownDisconnected;
            }
            probes.push_back(p);
        };
        QTimer driver;
        driver.setInterval(20);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (view.isWaiting() || core.loop().busy())
                return;
            const auto now = Clock::now();
            switch (phase.load()) {
            case Steady:
                if (now >= soakEnd) {
                    chaos.stop();
                    phase = Settling;
                    settleStarted = Clock::now();
                    std::printf("%6.1f s  fleet left alone; waiting for every row to show connected\n",
                                seconds(settleStarted - soakStart));
                    std::fflush(stdout);
                    break;
                }
                if (const auto round = chaos.lastDropRound(); round != probedRound && now - round >= kProbeDelay) {
                    probedRound = round;
                    probeRows(now);
                }
                if (now >= nextReport) {
                    nextReport += 60s;
                    const ProcessFigures f = processFigures();
                    minuteRssKb.push_back(f.rssKb);
                    std::printf("%6.1f s  connected %d of %d, offline now %d, VmRSS %ld KiB, heap in use %ld KiB of %ld "
                                "KiB held, threads %d\n",
                                seconds(now - soakStart), connectedRows(core.table(), connectedText),
                                int(core.table().count()), chaos.offlineNow(), f.rssKb, f.heapInUseKb, f.heapHeldKb,
                                f.threads);
                    std::fflush(stdout);
                }
                if (now >= Clock::time_point(Clock::duration(nextRefreshNs.load())) && chaos.offlineNow() == 0) {
                    phase = Refreshing;
                    current = CycleRecord{};
                    current.atS = seconds(now - soakStart);
                    intakeBefore = core.refresh().intakeCount();
                    refreshStarted = Clock::now();
                    QAction *refresh = view.commandAction(ID_REFRESH_DEVICES);
                    if (!refresh->isEnabled()) {
                        std::printf("the refresh command is disabled; the soak ends\n");
                        phase = Steady;
                        nextRefreshNs = soakEnd.time_since_epoch().count() + 1;
                        break;
                    }
                    takePeakKb();
                    timedTrigger(ID_REFRESH_DEVICES, current.refreshBeforeWaitMs, nullptr);
                    current.searchS = seconds(Clock::now() - refreshStarted);
                }
                break;
            case Refreshing:
                if (core.refresh().intakeCount() > intakeBefore) {
                    current.resultS = seconds(now - refreshStarted);
                    current.rows = view.listRowCount();
                    phase = Connecting;
                    const auto connectStart = Clock::now();
                    timedTrigger(ID_CONNECT_ALL, current.connectBeforeWaitMs, &current.connectAfterWaitMs);
                    current.connectS = seconds(Clock::now() - connectStart);
                    current.connected = connectedRows(core.table(), connectedText);
                    current.peakKb = takePeakKb();
                    cycles.push_back(current);
                    if (!std::exchange(warmTaken, true))
                        warm = processFigures();
                    std::printf("%6.1f s  refresh: search %.1f s, result after %.1f s, %d rows; connect-all %.1f s, "
                                "%d connected\n",
                                current.atS, current.searchS, current.resultS, current.rows, current.connectS,
                                current.connected);
                    std::fflush(stdout);
                    auto next = Clock::time_point(Clock::duration(nextRefreshNs.load())) + kRefreshPeriod;
                    while (next <= Clock::now())
                        next += kRefreshPeriod;
                    nextRefreshNs = next.time_since_epoch().count();
                    phase = Steady;
                }
                break;
            case Settling: {
                if (now < nextSettleCheck)
                    break;
                nextSettleCheck = now + 1s;
                // Every row shows connected and every device holds exactly one connection from
                // this side, and both stay so for kQuietHold, as before the figures at start.
                if (endHold.check(fleetSettled(), now) || now - settleStarted >= kSettleLimit + kQuietHold)
                    app.exit(0);
                break;
            }
            default:
                break;
            }
        });

        chaos.start();
        lastTick = Clock::now();
        clock.start();
        driver.start();
        app.exec();
        clock.stop();
        driver.stop();
        const auto soakOver = Clock::now();
        const ProcessFigures atEnd = processFigures();
        const ResidentByKind residentAtEnd = residentByKind();

        // Every row against the fleet.
        struct Truth {
            std::string family, ip, name, port;
            int rows = 0;
        };
        std::map<std::string, Truth> truth; // by MAC key
        for (const FleetDevice &d : fleetList(control)) {
            Truth &t = truth[macKey(d.mac)];
            t.family = d.family;
            t.ip = d.ip;
            t.name = okValue(control.ask("get " + d.family + " " + d.ip + " name"));
            t.port = okValue(control.ask("get " + d.family + " " + d.ip + " port"));
        }
        const QAbstractItemModel *model = view.listModel();
        const auto shown = [model](int row, int column) {
            return model->data(model->index(row, column)).toString().toStdString();
        };
        int wrongRows = 0;
        const int rowCount = model->rowCount();
        for (int r = 0; r < rowCount; ++r) {
            const std::string mac = shown(r, ColMac);
            std::string why;
            const auto it = truth.find(macKey(mac));
            if (it == truth.end()) {
                why = "no such device in the fleet";
            } else {
                Truth &t = it->second;
                if (++t.rows > 1)
                    why += " listed again;";
                if (shown(r, ColState) != connectedText.toStdString())
                    why += " state \"" + shown(r, ColState) + "\";";
                if (shown(r, ColIp) != t.ip)
                    why += " address (fleet " + t.ip + ");";
                if (shown(r, ColPort) != t.port)
                    why += " port (fleet " + t.port + ");";
                if (shown(r, ColName) != t.name)
                    why += " name (fleet \"" + t.name + "\");";
            }
            if (!why.empty()) {
                ++wrongRows;
                std::printf("wrong row %d: %s %s %s \"%s\" %s | %s |%s\n", r, shown(r, ColIp).c_str(),
                            shown(r, ColPort).c_str(), mac.c_str(), shown(r, ColName).c_str(),
                            shown(r, ColState).c_str(), shown(r, ColStatus).c_str(), why.c_str());
            }
        }
        int missing = 0;
        for (const auto &[mac, t] : truth) {
            if (t.rows == 0) {
                ++missing;
                if (missing <= 50)
                    std::printf("not listed: %s %s %s\n", t.family.c_str(), t.ip.c_str(), mac.c_str());
            }
        }
        // The sockets' view: each device holds exactly one established connection from this side.
        int endpointsNotOne = 0;
        {
            const std::map<std::string, int> peers = establishedByPeer();
            for (const std::string &e : endpoints) {
                const auto it = peers.find(e);
                const int n = it == peers.end() ? 0 : it->second;
                if (n != 1 && ++endpointsNotOne <= 50)
                    std::printf("device %s: %d established connections\n", e.c_str(), n);
            }
        }
        // The fleet's view: each first-family device holds exactly one logged-in connection.
        int sdkNotOne = 0;
        for (const auto &[mac, t] : truth) {
            if (t.family != "sdk")
                continue;
            const std::string logins = control.ask("sdk-get " + t.ip + " logins");
            if (logins.rfind("ok active=1 ", 0) != 0) {
                ++sdkNotOne;
                if (sdkNotOne <= 50)
                    std::printf("first-family device %s: %s\n", t.ip.c_str(), logins.c_str());
            }
        }

        std::printf("\n== soak: %d devices, %.1f min (%.1f s with settling) ==\n", int(devices.size()),
                    options.minutes, seconds(soakOver - soakStart));
        std::printf("refresh cycles: %zu\n", cycles.size());
        for (const CycleRecord &c : cycles)
            std::printf("  at %6.1f s: search %.1f s, result %.1f s, %d rows, connect-all %.1f s, %d connected; no turn "
                        "of the loop: %.0f ms as the refresh starts, %.0f ms as connect-all starts, %.0f ms as it "
                        "ends; peak resident %ld KiB\n",
                        c.atS, c.searchS, c.resultS, c.rows, c.connectS, c.connected, c.refreshBeforeWaitMs,
                        c.connectBeforeWaitMs, c.connectAfterWaitMs, c.peakKb);
        std::printf("fleet: %lld + %lld alarms (%lld connections told), %lld drops in %lld rounds (%lld connections "
                    "reset; %lld seconds held back during refreshes), %lld offline windows, %lld control errors%s%s\n",
                    chaos.alarmsSdk, chaos.alarmsNet, chaos.alarmConnections, chaos.drops, chaos.dropRounds,
                    chaos.connectionsReset, chaos.dropSecondsHeld, chaos.offlineWindows, chaos.errors,
                    chaos.firstError.empty() ? "" : ", first: ", chaos.firstError.c_str());
        std::printf("settled: %s %.1f s after the last drop or return (%.1f s after the end of the soak)\n",
                    endHold.settled ? "every row connected and every device holding one connection"
                                    : "NOT settled within the limit; last looked",
                    seconds((endHold.settled ? endHold.since : soakOver) - chaos.lastDisturbance()),
                    seconds((endHold.settled ? endHold.since : soakOver) - soakEnd));
        {
            int sdkMax = 0, netMax = 0, disconnectedMax = 0;
            long long netSum = 0;
            for (const Probe &p : probes) {
                sdkMax = std::max(sdkMax, p.sdkClaimed);
                netMax = std::max(netMax, p.netClaimed);
                netSum += p.netClaimed;
                disconnectedMax = std::max(disconnectedMax, p.shownDisconnected);
            }
            std::printf("%lld s after each of %zu drop rounds, rows showing connected with no connection: first "
                        "family at most %d, second family at most %d (%.1f on average); rows showing disconnected "
                        "with a connection: at most %d\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kProbeDelay).count()),
                        probes.size(), sdkMax, netMax, probes.empty() ? 0.0 : double(netSum) / double(probes.size()),
                        disconnectedMax);
        }
        std::printf("longest gap of the window's event loop (1 ms timer):\n");
        Clock::duration overall{};
        for (int p = 0; p < PhaseCount; ++p) {
            const GapStats &g = gaps[std::size_t(p)];
            overall = std::max(overall, g.longest);
            std::printf("  %-45s %8.1f ms (at %.1f s), %lld ticks, gaps > 16 ms: %lld, > 50 ms: %lld, > 100 ms: %lld\n",
                        phaseName(p), ms(g.longest), g.atS, g.ticks, g.over16, g.over50, g.over100);
        }
        std::printf("  %-45s %8.1f ms\n", "whole run", ms(overall));
        std::printf("  steady: longest gap with a status refresh tick in it %.1f ms, without %.1f ms; gaps > 16 ms with "
                    "a status tick: %lld\n",
                    ms(longestSteadyWithStatusTick), ms(longestSteadyWithout), steadyGapsWithStatusTick);
        const auto ratio = [](double end, double start) { return start > 0 ? end / start : 0.0; };
        std::printf("process           at start     at end   end/start\n");
        std::printf("  VmHWM KiB    %10ld %10ld   %.3f\n", atStart.hwmKb, atEnd.hwmKb,
                    ratio(double(atEnd.hwmKb), double(atStart.hwmKb)));
        std::printf("  VmRSS KiB    %10ld %10ld   %.3f\n", atStart.rssKb, atEnd.rssKb,
                    ratio(double(atEnd.rssKb), double(atStart.rssKb)));
        std::printf("  threads      %10d %10d   %.3f\n", atStart.threads, atEnd.threads,
                    ratio(double(atEnd.threads), double(atStart.threads)));
        std::printf("  open files   %10d %10d   %.3f\n", atStart.fds, atEnd.fds,
                    ratio(double(atEnd.fds), double(atStart.fds)));
        std::printf("  heap in use KiB %7ld %10ld   %.3f   (malloc's own count)\n", atStart.heapInUseKb,
                    atEnd.heapInUseKb, ratio(double(atEnd.heapInUseKb), double(atStart.heapInUseKb)));
        std::printf("  heap held KiB %9ld %10ld   %.3f\n", atStart.heapHeldKb, atEnd.heapHeldKb,
                    ratio(double(atEnd.heapHeldKb), double(atStart.heapHeldKb)));
        if (warmTaken)
            std::printf("  after the first refresh cycle (%.0f s in): VmHWM %ld KiB, VmRSS %ld KiB, threads %d; end/that: "
                        "%.3f, %.3f, %.3f\n",
                        cycles.empty() ? 0.0 : cycles.front().atS, warm.hwmKb, warm.rssKb, warm.threads,
                        ratio(double(atEnd.hwmKb), double(warm.hwmKb)), ratio(double(atEnd.rssKb), double(warm.rssKb)),
                        ratio(double(atEnd.threads), double(warm.threads)));
        std::printf("  resident KiB: main heap %ld -> %ld, other anonymous %ld -> %ld (of it in mappings of 32 MiB or "
                    "more: %ld -> %ld), files %ld -> %ld\n",
                    residentAtStart.heapKb, residentAtEnd.heapKb, residentAtStart.anonKb, residentAtEnd.anonKb,
                    residentAtStart.anonLargeKb, residentAtEnd.anonLargeKb, residentAtStart.fileKb, residentAtEnd.fileKb);
        // One sample of VmRSS moves by a tenth from minute to minute (how the blocks freed since the
        // last refresh lie); the mean of the first three minutes against that of the last three.
        // A run shorter than a minute has no sample: its single figures at start and end judge.
        double minuteRatio = ratio(double(atEnd.rssKb), double(atStart.rssKb));
        if (!minuteRssKb.empty()) {
            const std::size_t n = std::min<std::size_t>(3, minuteRssKb.size());
            double first = 0, last = 0;
            for (std::size_t i = 0; i < n; ++i) {
                first += double(minuteRssKb[i]) / double(n);
                last += double(minuteRssKb[minuteRssKb.size() - 1 - i]) / double(n);
            }
            minuteRatio = ratio(last, first);
            std::string all;
            for (const long kb : minuteRssKb)
                all += (all.empty() ? "" : ", ") + std::to_string(kb);
            std::printf("  VmRSS each minute before its refresh (KiB): %s; mean of the last %zu / of the first %zu: "
                        "%.3f\n",
                        all.c_str(), n, n, minuteRatio);
        }
        // How many threads of a connect-all live at once varies with the load, and the peak with
        // it; the highest peak of the first three cycles against that of the last three.
        double peakRatio = ratio(double(atEnd.hwmKb), double(atStart.hwmKb)); // no cycle: the whole run's peak
        if (!cycles.empty()) {
            const std::size_t n = std::min<std::size_t>(3, cycles.size());
            long first = 0, last = 0;
            for (std::size_t i = 0; i < n; ++i) {
                first = std::max(first, cycles[i].peakKb);
                last = std::max(last, cycles[cycles.size() - 1 - i].peakKb);
            }
            peakRatio = ratio(double(last), double(first));
            std::printf("  peak resident of a refresh and its connect-all, highest of the first %zu cycles %ld KiB, of "
                        "the last %zu %ld KiB, end/start %.3f\n",
                        n, first, n, last, peakRatio);
        }
        malloc_trim(0);
        std::printf("  VmRSS once malloc has given its free memory back (malloc_trim, not done by the tool): %ld KiB\n",
                    processFigures().rssKb);
        std::printf("  threads at start: %s\n", describeThreads(atStart.threadNames).c_str());
        std::printf("  threads at end:   %s\n", describeThreads(atEnd.threadNames).c_str());
        std::printf("  CPU during the soak: %.1f s\n", atEnd.cpuS - atStart.cpuS);
        std::printf("rows: %d (fleet %zu); wrong rows: %d; fleet devices not listed: %d; devices without exactly one "
                    "established connection: %d; first-family devices without exactly one login: %d\n",
                    rowCount, truth.size(), wrongRows, missing, endpointsNotOne, sdkNotOne);
        // VmHWM is the peak of the whole run and can only rise; growth shows as the last cycles'
        // peaks above the first ones'.
        const bool flat = minuteRatio <= 1.05 && peakRatio <= 1.05
            && ratio(double(atEnd.threads), double(atStart.threads)) <= 1.05;
        std::printf("memory (VmRSS each minute, and the peak of a cycle) and threads flat within 5 %% from start to "
                    "end: %s\n",
                    flat ? "yes" : "NO");
        rc = wrongRows == 0 && missing == 0 && endpointsNotOne == 0 && sdkNotOne == 0 && flat ? 0 : 1;

        frame.reset();
    }
    QZ_SDVR_Cleanup();
    NetProtocolCleanup();
    return rc;
}

/*
 * Builds fleet descriptions as JSON, then runs one simulator process from such a description and
 * talks to it over a Unix socket. A description collects groups and single devices in one JSON
 * root, which start() writes to a fresh temporary directory that also holds the log and the
 * control socket. A successful start() leaves the process id set for stop(), while command() opens
 * a new connection for each request. The directory outlives stop(), so the log can still be read
 * until the next start() or the destructor removes it.
 */
#include "fleet_process.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kestrel::test {
namespace {

constexpr std::chrono::seconds kReadyTimeout{20};
constexpr std::chrono::seconds kStopTimeout{10};

// Clamped at 0 because poll() takes a negative timeout as "wait forever"; a deadline already
// passed must make it return at once.
int msLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The top bit of the third byte separates the families, and the 0x7F mask keeps a large serial
// from changing it. Serial 1 gives 02:4B:80:00:00:01 for "net" and 02:4B:00:00:00:01 for any other
// family.
QString macFor(const char *family, unsigned serial)
{
    const unsigned top = std::strcmp(family, "net") == 0 ? 0x80u : 0x00u;
    return QString::asprintf("02:4B:%02X:%02X:%02X:%02X", top | ((serial >> 24) & 0x7Fu), (serial >> 16) & 0xFFu,
                             (serial >> 8) & 0xFFu, serial & 0xFFu);
}

} // namespace

FleetConfig FleetConfig::sdkDevices(int count, const QString &ipStart, const QJsonObject &fields)
{
    FleetConfig config;
    config.addSdk(count, ipStart, fields);
    return config;
}

FleetConfig FleetConfig::netDevices(int count, const QString &ipStart, const QJsonObject &fields)
{
    FleetConfig config;
    config.addNet(count, ipStart, fields);
    return config;
}

FleetConfig &FleetConfig::addSdk(int count, const QString &ipStart, const QJsonObject &fields)
{
    return add("sdk", count, ipStart, fields);
}

FleetConfig &FleetConfig::addNet(int count, const QString &ipStart, const QJsonObject &fields)
{
    return add("net", count, ipStart, fields);
}

FleetConfig &FleetConfig::add(const char *family, int count, const QString &ipStart, const QJsonObject &fields)
{
    // A reference into the map, so the increment below is kept for the next group. A family's
    // first use creates the entry as 0, which is raised to 1.
    unsigned &serial = m_nextMac[family];
    if (serial == 0)
        serial = 1;
    QJsonObject entry = fields;
    entry.insert("family", QString::fromLatin1(family));
    entry.insert("count", count);
    entry.insert("ipStart", ipStart);
    // The caller's own macStart wins over the computed one, but the serial still advances by the
    // group's size.
    if (!entry.contains("macStart"))
        entry.insert("macStart", macFor(family, serial));
    if (!entry.contains("name") && !entry.contains("nameHex"))
        entry.insert("name", QStringLiteral("cam-{n}"));
    // After an "sdk" group of 3 the serial goes from 1 to 4, so the next "sdk" group starts at
    // ...:04. A negative count leaves it as it is.
    serial += static_cast<unsigned>(count > 0 ? count : 0);
    // toArray() returns a copy, empty if the key is absent, so the extended list has to be
    // inserted again to take effect.
    QJsonArray list = m_root.value("generate").toArray();
    list.append(entry);
    m_root.insert("generate", list);
    return *this;
}

// The object goes in unchanged: it gets no default name or MAC and reserves no serial, so its MAC
// must not fall in a range handed out to a generated group.
FleetConfig &FleetConfig::addDevice(const QJsonObject &device)
{
    QJsonArray list = m_root.value("devices").toArray();
    list.append(device);
    m_root.insert("devices", list);
    return *this;
}

FleetConfig &FleetConfig::replyIntervalUs(int microseconds)
{
    m_root.insert("replyIntervalUs", microseconds);
    return *this;
}

QJsonObject FleetConfig::json() const
{
    return m_root;
}

FleetProcess::~FleetProcess()
{
    // The process must be gone before its directory is removed, since its log and control socket
    // are there.
    stop();
    removeDirectory();
}

::testing::AssertionResult FleetProcess::start(const FleetConfig &config)
{
    return start(config.json());
}

::testing::AssertionResult FleetProcess::start(const QJsonObject &config)
{
    return start(QJsonDocument(config).toJson(QJsonDocument::Indented).toStdString());
}

::testing::AssertionResult FleetProcess::start(const std::string &configJson)
{
    if (m_pid > 0)
        return ::testing::AssertionFailure() << "the fleet is already running";
    const char *fleetNs = std::getenv(m_namespaceVariable);
    if (!fleetNs || !*fleetNs)
        return ::testing::AssertionFailure()
            << m_namespaceVariable
            << " is not set: the fleet answers broadcasts and may only run inside the test "
               "namespaces (netns_main / scripts/netns)";

    removeDirectory();
    // A writable array, because mkdtemp() replaces the X characters in place.
    char dirTemplate[] = "/tmp/kestrel-fleet-XXXXXX";
    if (!::mkdtemp(dirTemplate))
        return ::testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
    m_dir = dirTemplate;
    const std::string configPath = m_dir + "/fleet.json";
    const std::string stderrPath = m_dir + "/stderr.log";
    const std::string control = controlPath();
    if (!writeFile(configPath, configJson))
        return ::testing::AssertionFailure() << "cannot write " << configPath;

    // Both ends close on exec. The copies that dup2() makes in the child lack that flag, so the
    // new program keeps just its stdout and stderr.
    int readyPipe[2];
    if (::pipe2(readyPipe, O_CLOEXEC) != 0)
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    const int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFd < 0) {
        ::close(readyPipe[0]);
        ::close(readyPipe[1]);
        return ::testing::AssertionFailure() << "cannot create " << stderrPath;
    }

    // Everything the child needs is prepared here: between fork and exec only async-signal-safe
    // calls are allowed, since other threads of the test may hold locks.
    const std::string ns = fleetNs;
    const std::string devsim = KESTREL_DEVSIM_PATH;
    std::vector<std::string> words = {"ip", "netns", "exec", ns, devsim, "--config", configPath, "--control", control};
    // These pointers lead into the strings of `words`, which must stay unchanged until the exec.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(readyPipe[0]);
        ::close(readyPipe[1]);
        ::close(errFd);
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would ever come; a
        // changed parent id reveals that case.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(readyPipe[1], STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::execvp("ip", argv.data());
        const char message[] = "fleet_process: cannot run ip\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    ::close(readyPipe[1]);
    ::close(errFd);
    m_pid = pid;
    // Gives stop() something to poll for the child's exit. On failure it is -1, and stop() relies
    // on waitpid() alone.
    m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    // Wait for the "ready" line; end of file means the devsim exited first.
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    // Gathers all output so far, so that a "ready\n" split between two reads is still found.
    std::string out;
    bool ready = false;
    bool exited = false;
    while (!ready && !exited) {
        pollfd p{readyPipe[0], POLLIN, 0};
        const int n = ::poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout leaves `exited` false, which selects the "not ready within 20 s" message
        // below.
        if (n <= 0)
            break;
        char buf[256];
        const ssize_t got = ::read(readyPipe[0], buf, sizeof buf);
        if (got <= 0) {
            exited = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(got));
        ready = out.find("ready\n") != std::string::npos;
    }
    // Later output has no reader; the devsim ignores SIGPIPE, so it only loses that text.
    ::close(readyPipe[0]);
    if (ready)
        return ::testing::AssertionSuccess();

    // Reaps the child and supplies its status: if `ip` could not be run, the text gains " (exit
    // status 127)". A child ended by a signal adds no number.
    const int status = stop();
    std::string why = exited ? "kestrel-devsim exited before it was ready" : "kestrel-devsim was not ready within 20 s";
    if (status >= 0 && WIFEXITED(status))
        why += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return ::testing::AssertionFailure() << why << "; its stderr:\n" << stderrText();
}

std::string FleetProcess::command(const std::string &line, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = controlPath();
    sockaddr_un addr{};
    // `>=` leaves room for the terminating null that the memcpy below copies too.
    if (path.size() >= sizeof addr.sun_path)
        return "error control: socket path too long";
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("error control: socket: ") + std::strerror(errno);
    std::string reply;
    std::string failure;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        failure = std::string("connect: ") + std::strerror(errno);
    } else {
        const std::string request = line + "\n";
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // test process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            failure = std::string("send: ") + std::strerror(errno);
        // A blank line ends a reply, which may arrive in several pieces. The deadline is fixed
        // before the loop, so slow pieces do not extend it.
        while (failure.empty() && reply.find("\n\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, msLeft(deadline));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failure = "no reply to \"" + line + "\" in time";
                break;
            }
            char buf[4096];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got <= 0) {
                failure = "connection closed before the reply ended";
                break;
            }
            reply.append(buf, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    if (!failure.empty())
        return "error control: " + failure;
    // Drops the end mark and anything after it: "ok 3\n\n" becomes "ok 3".
    return reply.substr(0, reply.find("\n\n"));
}

std::string FleetProcess::waitForReply(const std::string &line, const std::string &expected,
                                       std::chrono::milliseconds timeout)
{
    constexpr std::chrono::milliseconds kRetryPause{20};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string reply = command(line, timeout);
        // Checked after the request, so the command runs at least once even with a zero timeout.
        if (reply == expected || std::chrono::steady_clock::now() >= deadline)
            return reply;
        ::poll(nullptr, 0, static_cast<int>(kRetryPause.count()));
    }
}

int FleetProcess::stop()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    bool reaped = false;
    // The descriptor turns readable when the child exits, which allows a wait with a limit.
    // Polling does not reap the child; waitpid() below does.
    if (m_pidFd >= 0) {
        pollfd p{m_pidFd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        while (::poll(&p, 1, msLeft(deadline)) < 0 && errno == EINTR) {
        }
    }
    // After the poll a non-blocking check is enough, as a child that has not exited is handled
    // next. Without a descriptor, waitpid() itself has to block.
    if (::waitpid(m_pid, &status, m_pidFd >= 0 ? WNOHANG : 0) == m_pid)
        reaped = true;
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows is for a child
    // already being ended.
    if (!reaped) {
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_pidFd >= 0)
        ::close(m_pidFd);
    // With both fields reset, a further stop() returns -1 and start() is allowed again.
    m_pidFd = -1;
    m_pid = -1;
    return status;
}

std::string FleetProcess::stderrText() const
{
    return m_dir.empty() ? std::string() : readFile(m_dir + "/stderr.log");
}

void FleetProcess::removeDirectory()
{
    // With an empty m_dir the names below would become paths in the root directory, such as
    // "/fleet.json".
    if (m_dir.empty())
        return;
    // rmdir() removes only an empty directory, so a new file placed there must be added to this
    // list. Names that do not exist, such as a socket never created, are passed over.
    for (const char *name : {"/fleet.json", "/stderr.log", "/control.sock"})
        ::unlink((m_dir + name).c_str());
    ::rmdir(m_dir.c_str());
    m_dir.clear();
}

} // namespace kestrel::test

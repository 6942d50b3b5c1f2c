// How many of a burst of search replies a receiver keeps. For each count and round, the fleet
// side floods the segment with that many back-to-back replies (reply_flood) while one receiver
// listens on port 27156 of the tool side:
//   bare       a plain recvmmsg loop on a socket with the same settings (the reference)
//   transport  the datagram transport (kestrel_transport) with a sink that counts
//   product    the view core's broadcast cycle as a refresh runs it
// The bare loop and the transport stop after 1 s of quiet; the product's cycle runs with its
// quiet period shortened to the same 1 s. The kernel's count of datagrams dropped for a full
// receive buffer (Udp RcvbufErrors of the tool side) is shown beside each figure.
//   scripts/netns run -- build/bench/receiver_bench [options] [counts...]   (default 10000 50000)
// Options: --rounds N (3), --macs M (5000), --size BYTES (640), --batch N (64),
//          --buffer BYTES (8 MiB), --no-force (a plain SO_RCVBUF, as for an ordinary user),
//          --receiver-nice N (the receiving thread's nice value), --only bare,transport,product

#include "platform/netns_guard.h"
#include "fake_screen.h"

#include "platform/timing.h"
#include "transport/datagram_transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace kestrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kPort = 27156;
constexpr auto kQuiet = 1s;
constexpr auto kFirstDatagramLimit = 10s; ///< a flood that has not begun by then is not coming

struct Options {
    std::vector<long> counts;
    int rounds = 3;
    long macs = 5000;
    long size = 640;
    unsigned batch = 64;
    int bufferBytes = 8 * 1024 * 1024;
    bool force = true;
    int receiverNice = 0;
    bool bare = true, transport = true, product = true;
};

Options g_options;

// ---------------------------------------------------------------------------------------------
// The tool side's kernel counters and sockets.

// Udp RcvbufErrors of this namespace: datagrams dropped because a receive buffer was full.
long long rcvbufErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header)) {
        if (header.rfind("Udp:", 0) == 0 && std::getline(snmp, values)) {
            std::istringstream names(header), numbers(values);
            std::string name, number;
            while (names >> name && numbers >> number) {
                if (name == "RcvbufErrors")
                    return std::atoll(number.c_str());
            }
        }
    }
    return -1;
}

// True once a UDP socket of this namespace is bound to port 27156 (any receiver: the bench
// waits for the product's socket the same way as for its own).
bool portBound()
{
    std::ifstream udp("/proc/net/udp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X ", kPort);
    std::getline(udp, line); // titles
    while (std::getline(udp, line)) {
        std::istringstream words(line);
        std::string slot, local;
        if (words >> slot >> local && (local + " ").find(wanted) != std::string::npos)
            return true;
    }
    return false;
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The receive buffer the kernel granted, in bytes it counts against (twice the request).
int grantedBuffer(int fd)
{
    int bytes = 0;
    socklen_t len = sizeof bytes;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len);
    return bytes;
}

// Drops CAP_NET_ADMIN from this thread's effective set, so that SO_RCVBUFFORCE fails as it does
// for an ordinary user and the receive buffer stays within net.core.rmem_max.
bool dropNetAdmin()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// ---------------------------------------------------------------------------------------------
// The flood, from the fleet side.

class Flood {
public:
    explicit Flood(long count)
    {
        const char *ns = std::getenv("KESTREL_FLEET_NS");
        std::vector<std::string> args = {"ip",      "netns",  "exec",
                                         ns ? ns : "",        KESTREL_REPLY_FLOOD_PATH,
                                         "--count", std::to_string(count),
                                         "--macs",  std::to_string(g_options.macs),
                                         "--size",  std::to_string(g_options.size)};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawnp(&m_pid, "ip", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
    }
    ~Flood() { finish(); }
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    bool started() const { return m_pid > 0; }

    /// Waits for the flooder; its report line ("sent=N ms=T waits=W"), empty on failure.
    std::string finish()
    {
        std::string text;
        if (m_out >= 0) {
            char buf[256];
            ssize_t n;
            while ((n = ::read(m_out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0)
                    text.append(buf, static_cast<std::size_t>(n));
            ::close(m_out);
            m_out = -1;
        }
        if (m_pid > 0) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return {};
        }
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

// ---------------------------------------------------------------------------------------------
// The three receivers. Each opens its socket, counts until the flood has passed and returns
// what it kept; the caller starts the flood once port 27156 is bound.

// Quiet ends the count once something came; before that, the flood is given time to begin.
bool quietOver(Clock::time_point start, Clock::time_point last, long long kept)
{
    const auto now = Clock::now();
    return kept > 0 ? now - last >= kQuiet : now - start >= kFirstDatagramLimit;
}

long long bareKept(int &granted)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    const int on = 1;
    const int bytes = g_options.bufferBytes;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ::close(fd);
        return -1;
    }
    if (!g_options.force || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    granted = grantedBuffer(fd);

    constexpr unsigned kBatch = 64;
    constexpr std::size_t kRecord = 640;
    std::vector<std::uint8_t> records(kBatch * kRecord);
    iovec vectors[kBatch];
    mmsghdr headers[kBatch];
    long long kept = 0;
    const auto start = Clock::now();
    auto last = start;
    while (!quietOver(start, last, kept)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) {
                vectors[i] = {records.data() + i * kRecord, kRecord};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd, headers, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (n <= 0)
                break;
            kept += n;
            last = Clock::now();
        }
    }
    ::close(fd);
    return kept;
}

class CountingSink : public DatagramSink {
public:
    void datagram(std::span<const std::uint8_t>, std::size_t, unsigned) override { ++count; }
    long long count = 0;
};

long long transportKept()
{
    UdpTransportOptions options;
    options.batch = g_options.batch;
    options.receiveBufferBytes = g_options.bufferBytes;
    options.forceReceiveBuffer = g_options.force;
    auto transport = makeUdpBroadcastTransport(options);
    if (transport->open(kPort) != TransportError::None)
        return -1;
    CountingSink sink;
    const auto start = Clock::now();
    auto last = start;
    while (!quietOver(start, last, sink.count)) {
        if (transport->receive(100ms, sink) == DatagramTransport::Wait::Datagrams)
            last = Clock::now();
    }
    transport->close();
    return sink.count;
}

// The product's receiver: one search cycle of a view core on the headless screen, as a
// refresh runs it. Kept: the datagrams its receiver read, less its own search request, which
// the segment delivers back to the sender as to everyone.
long long productKept()
{
    test::ViewHarness v;
    v.core.refresh().sdkSearch();
    const auto read = static_cast<long long>(v.core.cycle().datagramsReceived.load());
    return read > 0 ? read - 1 : 0;
}

// ---------------------------------------------------------------------------------------------

struct Result {
    long long kept = -1;
    long long dropped = -1; ///< RcvbufErrors during the round
    double cpuUs = 0;       ///< CPU time of this process during the round (the receiver's)
    std::string flood;
};

double processCpuUs()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6
        + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// One receiver against one flood: the receiver runs on a thread of its own (with
// CAP_NET_ADMIN dropped for --no-force), the flood starts once the port is bound.
Result runRound(long count, const std::function<long long()> &receiver)
{
    Result r;
    const long long droppedBefore = rcvbufErrors();
    const double cpuBefore = processCpuUs();
    long long kept = -1;
    std::thread t([&] {
        if (!g_options.force && !dropNetAdmin())
            std::fprintf(stderr, "cannot drop CAP_NET_ADMIN: %s\n", std::strerror(errno));
        // The product's receiver thread is started by this one and inherits its priority.
        if (g_options.receiverNice != 0
            && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), g_options.receiverNice) != 0)
            std::fprintf(stderr, "cannot set the receiver's nice value: %s\n", std::strerror(errno));
        kept = receiver();
    });
    if (waitFor(portBound, 10s)) {
        Flood flood(count);
        if (!flood.started())
            std::fprintf(stderr, "the flooder did not start\n");
        r.flood = flood.finish();
        if (r.flood.empty())
            std::fprintf(stderr, "the flooder failed\n");
    } else {
        std::fprintf(stderr, "the receiver never bound port %u\n", kPort);
    }
    t.join();
    // The socket is closed; wait until the kernel has let go of the port for the next round.
    waitFor([] { return !portBound(); }, 5s);
    r.kept = r.flood.empty() ? -1 : kept; // without the whole flood the count means nothing
    r.dropped = rcvbufErrors() - droppedBefore;
    r.cpuUs = processCpuUs() - cpuBefore;
    return r;
}

std::string ratio(long long kept, long long bare)
{
    if (kept < 0 || bare <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(kept) / static_cast<double>(bare));
    return text;
}

std::string keptText(const Result &r)
{
    if (r.kept < 0)
        return "-";
    char cpu[32];
    std::snprintf(cpu, sizeof cpu, " %.2f", r.kept > 0 ? r.cpuUs / static_cast<double>(r.kept) : 0.0);
    return std::to_string(r.kept) + " (" + std::to_string(r.dropped) + ")" + cpu;
}

int usage(const char *self)
{
    std::fprintf(stderr,
                 "usage: scripts/netns run -- %s [--rounds N] [--macs M] [--size BYTES] [--batch N] "
                 "[--buffer BYTES] [--no-force] [--receiver-nice N] [--only bare,transport,product] [counts...]\n",
                 self);
    return 2;
}

bool parse(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--no-force") {
            g_options.force = false;
        } else if (a == "--rounds" && hasValue) {
            g_options.rounds = std::atoi(argv[++i]);
        } else if (a == "--macs" && hasValue) {
            g_options.macs = std::atol(argv[++i]);
        } else if (a == "--size" && hasValue) {
            g_options.size = std::atol(argv[++i]);
        } else if (a == "--batch" && hasValue) {
            g_options.batch = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (a == "--buffer" && hasValue) {
            g_options.bufferBytes = std::atoi(argv[++i]);
        } else if (a == "--receiver-nice" && hasValue) {
            g_options.receiverNice = std::atoi(argv[++i]);
        } else if (a == "--only" && hasValue) {
            const std::string only = argv[++i];
            g_options.bare = only.find("bare") != std::string::npos;
            g_options.transport = only.find("transport") != std::string::npos;
            g_options.product = only.find("product") != std::string::npos;
        } else if (!a.empty() && a[0] != '-' && std::atol(a.c_str()) > 0) {
            g_options.counts.push_back(std::atol(a.c_str()));
        } else {
            return false;
        }
    }
    if (g_options.counts.empty())
        g_options.counts = {10000, 50000};
    return g_options.rounds > 0 && g_options.macs > 0 && g_options.batch > 0 && g_options.bufferBytes > 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("KESTREL_IN_NETNS") || !std::getenv("KESTREL_FLEET_NS") || !kestrel::inProjectNetworkNamespace()) {
        std::fprintf(stderr, "run inside the test namespaces: scripts/netns run -- %s\n", argv[0]);
        return 2;
    }
    if (!parse(argc, argv))
        return usage(argv[0]);
    // The product's cycle ends after 15 quiet waits of 0.4 s; a sixth of that is the 1 s of quiet
    // the other two receivers wait.
    scaleTiming(1.0 / 6.0);

    std::printf("receive buffer: %d bytes asked, %s; transport batch %u; %ld MACs, %ld-byte replies; load %s\n",
                g_options.bufferBytes, g_options.force ? "forced (SO_RCVBUFFORCE)" : "plain SO_RCVBUF",
                g_options.batch, g_options.macs, g_options.size, [] {
                    static char load[64] = "?";
                    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
                        if (std::fgets(load, sizeof load, f))
                            load[std::strcspn(load, "\n")] = '\0';
                        std::fclose(f);
                    }
                    return load;
                }());
    if (g_options.receiverNice != 0)
        std::printf("receiver threads at nice %d\n", g_options.receiverNice);
    std::printf("kept (kernel drops for a full buffer) CPU microseconds per kept datagram\n");
    std::printf("%7s %5s  %-22s %-22s %-22s %9s %9s  %s\n", "count", "round", "bare", "transport", "product",
                "tr/bare", "prod/bare", "flood (last round)");
    int granted = 0;
    bool failed = false;
    for (const long count : g_options.counts) {
        for (int round = 1; round <= g_options.rounds; ++round) {
            Result bare, transport, product;
            if (g_options.bare)
                bare = runRound(count, [&] { return bareKept(granted); });
            if (g_options.transport)
                transport = runRound(count, transportKept);
            if (g_options.product)
                product = runRound(count, productKept);
            const std::string &flood = !product.flood.empty() ? product.flood
                                     : !transport.flood.empty() ? transport.flood
                                                                : bare.flood;
            std::printf("%7ld %5d  %-22s %-22s %-22s %9s %9s  %s\n", count, round, keptText(bare).c_str(),
                        keptText(transport).c_str(), keptText(product).c_str(),
                        ratio(transport.kept, bare.kept).c_str(), ratio(product.kept, bare.kept).c_str(),
                        flood.c_str());
            std::fflush(stdout);
            failed = failed || (g_options.bare && bare.kept < 0) || (g_options.transport && transport.kept < 0)
                || (g_options.product && product.kept < 0);
        }
    }
    if (granted > 0)
        std::printf("receive buffer granted to the bare socket: %d bytes (the kernel doubles the request)\n", granted);
    return failed ? 1 : 0;
}

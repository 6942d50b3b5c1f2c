// The UDP datagram transport over real sockets: the tool side is this process (the tool
// namespace), the fleet side a plain socket made in the fleet namespace by a thread that
// enters it for that moment. Round trip of a request and a reply, batches of waiting
// datagrams with their real lengths, stop() during a long wait, and the errors of open().

#include "netns_main.h"

#include "transport/datagram_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Heap allocations of each thread, to show that receive() makes none. malloc/free on both
// sides keeps the pairs matched under the sanitizers.
namespace {
thread_local std::size_t t_allocations = 0;
}

void *operator new(std::size_t size)
{
    ++t_allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

using namespace kestrel;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kBroadcastPort = 27156;
constexpr std::uint16_t kProbePort = 27157;
constexpr const char *kToolAddress = "198.19.0.1";

class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

sockaddr_in address(const char *ip, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A UDP socket bound to 0.0.0.0:`port`, broadcast allowed.
int boundSocket(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    const sockaddr_in local = address("0.0.0.0", port);
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0
        || ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same, made in the fleet namespace. Only the thread that enters the namespace moves; the
// socket stays in it for good and works from any thread.
Fd fleetSocket(std::uint16_t port)
{
    int fd = -1;
    std::thread([&] {
        const std::string path = std::string("/run/netns/") + std::getenv("KESTREL_FLEET_NS");
        const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        if (::setns(ns, CLONE_NEWNET) == 0)
            fd = boundSocket(port);
        ::close(ns);
    }).join();
    return Fd(fd);
}

bool sendTo(int fd, const std::vector<std::uint8_t> &bytes, const char *ip, std::uint16_t port)
{
    const sockaddr_in to = address(ip, port);
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to)
        == static_cast<ssize_t>(bytes.size());
}

bool broadcast(int fd, const std::vector<std::uint8_t> &bytes)
{
    return sendTo(fd, bytes, "255.255.255.255", kBroadcastPort);
}

// Next datagram on `fd` within `timeout`; `ok` false when none came.
struct Received {
    bool ok = false;
    std::vector<std::uint8_t> bytes;
    sockaddr_in from{};
};
Received receiveFrom(int fd, std::chrono::milliseconds timeout)
{
    Received r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return r;
    r.bytes.resize(2048);
    socklen_t len = sizeof r.from;
    const ssize_t n = ::recvfrom(fd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr *>(&r.from), &len);
    if (n < 0)
        return r;
    r.bytes.resize(static_cast<std::size_t>(n));
    r.ok = true;
    return r;
}

std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(length);
    for (std::size_t i = 0; i < length; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

int openDescriptors()
{
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (const dirent *e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n - 1; // the directory itself
}

// Keeps everything it is handed.
class RecordingSink : public DatagramSink {
public:
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        std::size_t length;
        unsigned interfaceIndex;
    };
    void datagram(std::span<const std::uint8_t> bytes, std::size_t length, unsigned interfaceIndex) override
    {
        got.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), length, interfaceIndex});
    }
    std::vector<Datagram> got;
};

// Keeps up to kMax datagrams of up to kBytes in storage of its own, so that handing over
// allocates nothing on the sink's side.
class FixedSink : public DatagramSink {
public:
    static constexpr std::size_t kMax = 64;
    static constexpr std::size_t kBytes = 64;
    struct Datagram {
        std::array<std::uint8_t, kBytes> bytes;
        std::size_t size;
        std::size_t length;
    };
    void datagram(std::span<const std::uint8_t> bytes, std::size_t length, unsigned) override
    {
        if (count < kMax) {
            Datagram &d = got[count];
            d.size = std::min(bytes.size(), kBytes);
            std::copy_n(bytes.begin(), d.size, d.bytes.begin());
            d.length = length;
        }
        ++count;
    }
    std::array<Datagram, kMax> got{};
    std::size_t count = 0;
};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { KESTREL_REQUIRE_NETNS(); }

    /// Sends a probe from the fleet to the tool's probe socket and waits for it. The fleet
    /// sent everything before it over the same link, so what it sent has arrived too.
    ::testing::AssertionResult flush(int fleetFd)
    {
        if (m_probe.get() < 0)
            m_probe = Fd(boundSocket(kProbePort));
        if (m_probe.get() < 0)
            return ::testing::AssertionFailure() << "no probe socket: " << std::strerror(errno);
        if (!sendTo(fleetFd, {0x50}, kToolAddress, kProbePort))
            return ::testing::AssertionFailure() << "probe not sent: " << std::strerror(errno);
        if (!receiveFrom(m_probe.get(), 5000ms).ok)
            return ::testing::AssertionFailure() << "probe did not arrive";
        return ::testing::AssertionSuccess();
    }

private:
    Fd m_probe;
};

} // namespace

// The tool broadcasts a request, the fleet sees it come from the tool's port 27156 and answers
// by broadcast; the tool receives the answer byte for byte.
TEST_F(TransportTest, RequestAndReplyCrossTheSegment)
{
    Fd fleet = fleetSocket(kBroadcastPort);
    ASSERT_GE(fleet.get(), 0) << std::strerror(errno);
    auto transport = makeUdpBroadcastTransport();
    ASSERT_EQ(transport->open(kBroadcastPort), TransportError::None);

    const std::vector<std::uint8_t> request = pattern(25, 0xA8);
    ASSERT_TRUE(transport->sendBroadcast(request));
    const Received seen = receiveFrom(fleet.get(), 5000ms);
    ASSERT_TRUE(seen.ok) << "the fleet did not get the request";
    EXPECT_EQ(seen.bytes, request);
    EXPECT_EQ(ntohs(seen.from.sin_port), kBroadcastPort);
    char from[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &seen.from.sin_addr, from, sizeof from);
    EXPECT_STREQ(from, kToolAddress);

    const std::vector<std::uint8_t> reply = pattern(640, 0x11);
    ASSERT_TRUE(broadcast(fleet.get(), reply));
    // The tool may hear its own request first: broadcasts are delivered locally too.
    RecordingSink sink;
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool replied = false;
    while (!replied && std::chrono::steady_clock::now() < until) {
        const DatagramTransport::Wait w = transport->receive(1s, sink);
        ASSERT_NE(w, DatagramTransport::Wait::Stopped);
        for (const RecordingSink::Datagram &d : sink.got)
            replied = replied || (d.bytes == reply && d.length == reply.size());
    }
    EXPECT_TRUE(replied) << "the reply was not received whole";
    transport->close();
}

// Datagrams already waiting come in batches of the configured size, in arrival order, each
// with its real length; what passes the record capacity is cut there but its length is told.
// Handing them over allocates nothing.
TEST_F(TransportTest, WaitingDatagramsComeInBatchesWithTheirRealLengths)
{
    constexpr std::size_t kCapacity = 48;
    constexpr unsigned kBatch = 16;
    const std::size_t lengths[] = {0, 1, 25, 47, 48, 49, 640, 1400};
    constexpr std::size_t kCount = 40;

    Fd fleet = fleetSocket(kBroadcastPort);
    ASSERT_GE(fleet.get(), 0) << std::strerror(errno);
    UdpTransportOptions options;
    options.recordCapacity = kCapacity;
    options.batch = kBatch;
    auto transport = makeUdpBroadcastTransport(options);
    ASSERT_EQ(transport->open(kBroadcastPort), TransportError::None);

    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < kCount; ++i) {
        sent.push_back(pattern(lengths[i % std::size(lengths)], static_cast<std::uint8_t>(i)));
        ASSERT_TRUE(broadcast(fleet.get(), sent.back())) << "datagram " << i << ": " << std::strerror(errno);
    }
    ASSERT_TRUE(flush(fleet.get()));

    // 40 waiting datagrams: 16, 16 and 8, then nothing.
    const std::size_t expectedBatches[] = {16, 16, 8};
    std::size_t next = 0;
    for (const std::size_t expected : expectedBatches) {
        FixedSink sink;
        const std::size_t before = t_allocations;
        const DatagramTransport::Wait w = transport->receive(5s, sink);
        EXPECT_EQ(t_allocations, before) << "receive() allocated";
        ASSERT_EQ(w, DatagramTransport::Wait::Datagrams);
        ASSERT_EQ(sink.count, expected);
        for (std::size_t i = 0; i < sink.count; ++i, ++next) {
            SCOPED_TRACE("datagram " + std::to_string(next));
            const FixedSink::Datagram &d = sink.got[i];
            const std::vector<std::uint8_t> &s = sent[next];
            EXPECT_EQ(d.length, s.size());
            ASSERT_EQ(d.size, std::min(s.size(), kCapacity));
            EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(d.size), s.begin()));
        }
    }
    FixedSink sink;
    EXPECT_EQ(transport->receive(50ms, sink), DatagramTransport::Wait::Quiet);
    EXPECT_EQ(sink.count, 0u);
}

// stop() from another thread ends a receive() that would wait a minute, and every later one,
// even with datagrams waiting. Opened again, the transport receives as before.
TEST_F(TransportTest, StopEndsALongWaitAtOnceAndEveryLaterOne)
{
    Fd fleet = fleetSocket(kBroadcastPort);
    ASSERT_GE(fleet.get(), 0) << std::strerror(errno);
    auto transport = makeUdpBroadcastTransport();
    ASSERT_EQ(transport->open(kBroadcastPort), TransportError::None);

    std::atomic<pid_t> receiverTid{0};
    auto waiting = std::async(std::launch::async, [&] {
        receiverTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        RecordingSink sink;
        return transport->receive(60s, sink);
    });
    // Stop only once the receiver sleeps in its wait, so that the wake-up is what is tested.
    const auto asleep = [&] {
        const pid_t tid = receiverTid.load();
        if (tid == 0)
            return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'S';
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!asleep() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(asleep()) << "the receiver never waited";
    transport->stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "stop() did not end the wait";
    EXPECT_EQ(waiting.get(), DatagramTransport::Wait::Stopped);

    ASSERT_TRUE(broadcast(fleet.get(), pattern(32, 1)));
    ASSERT_TRUE(flush(fleet.get()));
    RecordingSink sink;
    EXPECT_EQ(transport->receive(60s, sink), DatagramTransport::Wait::Stopped);
    EXPECT_TRUE(sink.got.empty());

    transport->close();
    ASSERT_EQ(transport->open(kBroadcastPort), TransportError::None);
    ASSERT_TRUE(broadcast(fleet.get(), pattern(32, 2)));
    ASSERT_TRUE(flush(fleet.get()));
    EXPECT_EQ(transport->receive(5s, sink), DatagramTransport::Wait::Datagrams);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].bytes, pattern(32, 2));
}

// A failed open() says which step failed and leaves nothing open: no socket, nothing sent or
// received. Once the cause is gone the same transport opens.
TEST_F(TransportTest, FailedOpenSaysWhyAndLeavesNothingOpen)
{
    struct Case {
        const char *name;
        TransportError expected;
    };
    const Case cases[] = {
        {"port_already_taken", TransportError::Bind},
        {"no_descriptor_left", TransportError::Socket},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = makeUdpBroadcastTransport();
        const int descriptors = openDescriptors();
        TransportError error = TransportError::None;
        if (c.expected == TransportError::Bind) {
            Fd blocker(boundSocket(kBroadcastPort));
            ASSERT_GE(blocker.get(), 0) << std::strerror(errno);
            error = transport->open(kBroadcastPort);
        } else {
            // The lowest free descriptor becomes the limit, so no new one can be made.
            rlimit saved{};
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
            const int lowestFree = ::dup(0);
            ASSERT_GE(lowestFree, 0);
            ::close(lowestFree);
            rlimit tight = saved;
            tight.rlim_cur = static_cast<rlim_t>(lowestFree);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
            error = transport->open(kBroadcastPort);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        }
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(openDescriptors(), descriptors) << "a failed open left a descriptor open";
        EXPECT_FALSE(transport->sendBroadcast(pattern(25, 0)));
        RecordingSink sink;
        EXPECT_EQ(transport->receive(10s, sink), DatagramTransport::Wait::Stopped);

        EXPECT_EQ(transport->open(kBroadcastPort), TransportError::None);
        EXPECT_TRUE(transport->sendBroadcast(pattern(25, 0)));
        transport->close();
    }
}

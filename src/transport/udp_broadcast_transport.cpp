// The datagram transport over a UDP socket. Replies of a whole segment arrive in bursts of
// thousands; what the kernel cannot queue is dropped, so the receiver reads many datagrams per
// system call (recvmmsg) into records allocated once at open, and tries a read before it
// waits: while a burst lasts the socket is never polled. The stop request is an eventfd
// polled beside the socket, so a closing window ends the wait at once.
//
// A broadcast to 255.255.255.255 goes out of the one interface the routing table picks. So each
// datagram is sent once per broadcast interface, naming it in IP_PKTINFO (no privilege needed),
// and IP_PKTINFO on receive tells which interface each reply came in on.

#include "transport/datagram_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <vector>

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

// recvmmsg takes at most UIO_MAXIOV messages per call.
constexpr unsigned kMaxBatch = 1024;

timespec toTimespec(std::chrono::nanoseconds d)
{
    if (d < std::chrono::nanoseconds::zero())
        d = std::chrono::nanoseconds::zero();
    const auto ns = d.count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// now + timeout without overflowing for "wait for ever" timeouts.
Clock::time_point deadlineAfter(Clock::time_point now, std::chrono::nanoseconds timeout)
{
    if (timeout <= std::chrono::nanoseconds::zero())
        return now;
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    return timeout >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(timeout);
}

class UdpBroadcastTransport final : public DatagramTransport {
public:
    explicit UdpBroadcastTransport(const UdpTransportOptions &options)
        : m_options(options)
    {
        m_options.batch = std::clamp(m_options.batch, 1u, kMaxBatch);
        // Made here so that a failed open() leaves nothing open; made again by open() when it
        // could not be made here.
        m_stopFd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }

    ~UdpBroadcastTransport() override
    {
        close();
        const int stopFd = m_stopFd.exchange(-1);
        if (stopFd >= 0)
            ::close(stopFd);
    }

    UdpBroadcastTransport(const UdpBroadcastTransport &) = delete;
    UdpBroadcastTransport &operator=(const UdpBroadcastTransport &) = delete;

    TransportError open(std::uint16_t port) override
    {
        close();
        if (!allocateRecords() || !armStop())
            return TransportError::Socket;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return TransportError::Socket;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            ::close(fd);
            return TransportError::Bind;
        }
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            ::close(fd);
            return TransportError::BroadcastOption;
        }
        // Without it the replies just carry no interface.
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        m_interfaces = broadcastInterfaces(m_limit);
        if (m_interfaces.empty() && !m_limit.empty()) {
            ::close(fd);
            return TransportError::NoInterface;
        }
        // The kernel caps SO_RCVBUF at net.core.rmem_max; only a process with CAP_NET_ADMIN
        // may force more. Less buffer is no reason to fail: the burst just has less room.
        const int bytes = m_options.receiveBufferBytes;
        if (bytes > 0) {
            if (!m_options.forceReceiveBuffer || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        m_fd = fd;
        m_port = port;
        return TransportError::None;
    }

    void limitToInterfaces(std::vector<std::string> names) override { m_limit = std::move(names); }

    bool sendBroadcast(std::span<const std::uint8_t> datagram) override
    {
        if (m_fd < 0)
            return false;
        // No broadcast interface at all: the routing table decides, as a plain socket would.
        if (m_interfaces.empty())
            return sendOut(datagram, 0);
        bool any = false;
        for (const BroadcastInterface &i : m_interfaces)
            any = sendOut(datagram, i.index) || any;
        return any;
    }

    bool sendBroadcastOn(std::span<const std::uint8_t> datagram, unsigned interfaceIndex) override
    {
        if (interfaceIndex == 0)
            return sendBroadcast(datagram);
        return m_fd >= 0 && sendOut(datagram, interfaceIndex);
    }

    Wait receive(std::chrono::nanoseconds timeout, DatagramSink &sink) override
    {
        // The clock is read only once nothing is waiting: a burst is read without it.
        std::optional<Clock::time_point> deadline;
        for (;;) {
            if (m_stopped.load(std::memory_order_acquire) || m_fd < 0)
                return Wait::Stopped;
            const int got = readBatch();
            if (got > 0) {
                handOver(static_cast<unsigned>(got), sink);
                return Wait::Datagrams;
            }
            if (got < 0)
                return Wait::Stopped;
            const auto now = Clock::now();
            if (!deadline)
                deadline = deadlineAfter(now, timeout);
            if (now >= *deadline)
                return Wait::Quiet;
            const Readiness r = waitReadable(*deadline - now);
            if (r == Readiness::Stopped)
                return Wait::Stopped;
            if (r == Readiness::TimedOut)
                return Wait::Quiet;
        }
    }

    void stop() override
    {
        m_stopped.store(true, std::memory_order_release);
        const int stopFd = m_stopFd.load();
        if (stopFd >= 0) {
            const std::uint64_t one = 1;
            ssize_t n = -1;
            do {
                n = ::write(stopFd, &one, sizeof one);
            } while (n < 0 && errno == EINTR);
        }
    }

    void close() override
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_interfaces.clear();
    }

private:
    // One datagram to the limited broadcast, out of interface `index` (0: the routing table's).
    bool sendOut(std::span<const std::uint8_t> datagram, unsigned index)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        iovec vector{const_cast<std::uint8_t *>(datagram.data()), datagram.size()};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        if (index != 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(index);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        ssize_t sent = -1;
        do {
            sent = ::sendmsg(m_fd, &message, 0);
        } while (sent < 0 && errno == EINTR);
        return sent >= 0 && static_cast<std::size_t>(sent) == datagram.size();
    }

    enum class Readiness { Readable, TimedOut, Stopped };

    bool allocateRecords()
    {
        if (!m_headers.empty())
            return true;
        try {
            const unsigned n = m_options.batch;
            m_records.resize(std::size_t{n} * m_options.recordCapacity);
            m_vectors.resize(n);
            m_controls.resize(n);
            m_headers.resize(n);
        } catch (const std::bad_alloc &) {
            m_records.clear();
            m_vectors.clear();
            m_controls.clear();
            m_headers.clear();
            return false;
        }
        // Record i of every batch; recvmmsg writes only the lengths and flags.
        const std::size_t capacity = m_options.recordCapacity;
        for (std::size_t i = 0; i < m_headers.size(); ++i) {
            m_vectors[i].iov_base = m_records.data() + i * capacity;
            m_vectors[i].iov_len = capacity;
            m_headers[i].msg_hdr.msg_iov = &m_vectors[i];
            m_headers[i].msg_hdr.msg_iovlen = 1;
            m_headers[i].msg_hdr.msg_control = m_controls[i].bytes;
        }
        return true;
    }

    // The eventfd lives as long as the transport, so that stop() from another thread never
    // writes to a descriptor that close() has just given back. Each opening clears it.
    bool armStop()
    {
        int stopFd = m_stopFd.load();
        if (stopFd < 0) {
            stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (stopFd < 0)
                return false;
            m_stopFd.store(stopFd);
        }
        m_stopped.store(false, std::memory_order_release);
        std::uint64_t pending = 0;
        [[maybe_unused]] const ssize_t n = ::read(stopFd, &pending, sizeof pending);
        return true;
    }

    // Datagrams read without waiting: > 0 read, 0 none waiting, < 0 the socket failed for good.
    int readBatch()
    {
        const auto n = static_cast<unsigned>(m_headers.size());
        for (;;) {
            // The kernel shortens each control length to what it wrote.
            for (mmsghdr &h : m_headers)
                h.msg_hdr.msg_controllen = sizeof(Control::bytes);
            const int got = ::recvmmsg(m_fd, m_headers.data(), n, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (got >= 0)
                return got;
            switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return 0;
            case EINTR:
                continue;
            // An ICMP error queued on the socket (a reply to something we sent) or a moment
            // without kernel memory: the socket still works.
            case ECONNREFUSED:
            case EHOSTUNREACH:
            case ENETUNREACH:
            case ENOMEM:
            case ENOBUFS:
                return 0;
            default:
                return -1;
            }
        }
    }

    void handOver(unsigned count, DatagramSink &sink)
    {
        const std::size_t capacity = m_options.recordCapacity;
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t length = m_headers[i].msg_len;
            const std::uint8_t *record = m_records.data() + std::size_t{i} * capacity;
            sink.datagram(std::span<const std::uint8_t>(record, std::min(length, capacity)), length,
                          arrivalInterface(m_headers[i].msg_hdr));
        }
    }

    static unsigned arrivalInterface(msghdr &header)
    {
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                return info.ipi_ifindex > 0 ? static_cast<unsigned>(info.ipi_ifindex) : 0;
            }
        }
        return 0;
    }

    Readiness waitReadable(Clock::duration remaining)
    {
        const timespec ts = toTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
        const bool forever = remaining >= Clock::time_point::max() - Clock::now();
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stopFd.load(), POLLIN, 0}};
        const int ready = ::ppoll(p, 2, forever ? nullptr : &ts, nullptr);
        if (ready < 0)
            return errno == EINTR || errno == ENOMEM ? Readiness::Readable : Readiness::Stopped;
        if (ready == 0)
            return Readiness::TimedOut;
        if (p[1].revents & POLLIN)
            return Readiness::Stopped;
        if (p[0].revents & POLLNVAL)
            return Readiness::Stopped;
        return Readiness::Readable;
    }

    UdpTransportOptions m_options;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_stopFd{-1};
    std::atomic<bool> m_stopped{false};
    std::vector<std::uint8_t> m_records; ///< batch records of recordCapacity bytes each
    std::vector<iovec> m_vectors;
    struct Control {
        alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    std::vector<Control> m_controls; ///< one IP_PKTINFO record per batch record
    std::vector<mmsghdr> m_headers;
    std::vector<std::string> m_limit;             ///< names of limitToInterfaces; empty = all
    std::vector<BroadcastInterface> m_interfaces; ///< of the current opening
};

} // namespace

std::unique_ptr<DatagramTransport> makeUdpBroadcastTransport(const UdpTransportOptions &options)
{
    return std::make_unique<UdpBroadcastTransport>(options);
}

} // namespace kestrel

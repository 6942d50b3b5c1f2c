// The datagram transport over a UDP socket. Replies of a whole segment arrive in bursts of
// thousands; what the kernel cannot queue is dropped, so the receiver reads many datagrams per
// system call (recvmmsg) into records allocated once at open, and tries a read before it
// waits: while a burst lasts the socket is never polled. The stop request is an eventfd
// polled beside the socket, so a closing window ends the wait at once.

#include "transport/datagram_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

    bool sendBroadcast(std::span<const std::uint8_t> datagram) override
    {
        if (m_fd < 0)
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        ssize_t sent = -1;
        do {
            sent = ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                            sizeof to);
        } while (sent < 0 && errno == EINTR);
        return sent >= 0 && static_cast<std::size_t>(sent) == datagram.size();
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
    }

private:
    enum class Readiness { Readable, TimedOut, Stopped };

    bool allocateRecords()
    {
        if (!m_headers.empty())
            return true;
        try {
            const unsigned n = m_options.batch;
            m_records.resize(std::size_t{n} * m_options.recordCapacity);
            m_vectors.resize(n);
            m_headers.resize(n);
        } catch (const std::bad_alloc &) {
            m_records.clear();
            m_vectors.clear();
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
            sink.datagram(std::span<const std::uint8_t>(record, std::min(length, capacity)), length);
        }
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
    std::vector<mmsghdr> m_headers;
};

} // namespace

std::unique_ptr<DatagramTransport> makeUdpBroadcastTransport(const UdpTransportOptions &options)
{
    return std::make_unique<UdpBroadcastTransport>(options);
}

} // namespace kestrel

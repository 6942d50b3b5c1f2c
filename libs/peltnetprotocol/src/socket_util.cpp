/*
 * Wraps the POSIX calls that need an owner or a deadline. connectTcp(), sendAll() and readFrame()
 * try the operation first and call waitFor() only when the non-blocking socket cannot finish it at
 * once; msUntil() turns the deadline into the poll timeout each time.
 */
#include "socket_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelt {

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int msUntil(Clock::time_point deadline)
{
    // Rounding up matters: 0.3 ms left becomes 1, where 0 would make poll return at once, before
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

bool makeNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

namespace {

/// Waits for `events` on fd until the deadline: Ok, Timeout or Failed.
IoResult waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // The timeout is worked out anew each round, so signals do not extend the wait.
        const int n = ::poll(&p, 1, msUntil(deadline));
        // Also true for an error or hang-up, so Ok only means the caller should go on and learn
        // the outcome from its next call.
        if (n > 0)
            return IoResult::Ok;
        if (n == 0)
            return IoResult::Timeout;
        if (errno != EINTR)
            return IoResult::Failed;
    }
}

} // namespace

IoResult connectTcp(std::uint32_t ip, std::uint16_t port, Clock::time_point deadline, UniqueFd &out)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return IoResult::Failed;
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // ip is in host order: 0x7F000001 becomes 127.0.0.1.
    addr.sin_addr.s_addr = htonl(ip);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // An interrupted connect goes on in the background, just like one in progress; both are
        // awaited below.
        if (errno != EINPROGRESS && errno != EINTR)
            return IoResult::Failed;
        const IoResult waited = waitFor(fd.get(), POLLOUT, deadline);
        if (waited != IoResult::Ok)
            return waited;
        // Writable only says the attempt has finished; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return IoResult::Failed;
    }
    out = std::move(fd);
    return IoResult::Ok;
}

// Needs a non-blocking descriptor, since a blocking send would not look at the deadline. Empty
// data is Ok at once.
IoResult sendAll(int fd, wire::ByteView data, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const IoResult waited = waitFor(fd, POLLOUT, deadline);
            if (waited != IoResult::Ok)
                return waited;
            continue;
        }
        return IoResult::Closed;
    }
    return IoResult::Ok;
}

IoResult readFrame(int fd, wire::Bytes &buffer, Clock::time_point deadline, wire::FrameHeader &header,
                   wire::Bytes &payload)
{
    for (;;) {
        // The buffer is scanned before any read, so a frame left over from an earlier call is
        // returned without touching the socket.
        wire::DecodeError error = wire::DecodeError::None;
        switch (wire::scanFrame(buffer, header, error)) {
        case wire::FrameScan::Complete: {
            const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(wire::kFrameHeaderSize);
            const auto end = begin + static_cast<std::ptrdiff_t>(header.length);
            payload.assign(begin, end);
            buffer.erase(buffer.begin(), end);
            return IoResult::Ok;
        }
        case wire::FrameScan::Malformed:
            return IoResult::Malformed;
        case wire::FrameScan::NeedMore:
            break;
        }
        std::uint8_t chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.insert(buffer.end(), chunk, chunk + n);
            continue;
        }
        // The peer ended the stream before a whole frame was there.
        if (n == 0)
            return IoResult::Closed;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return IoResult::Closed;
        const IoResult waited = waitFor(fd, POLLIN, deadline);
        if (waited != IoResult::Ok)
            return waited;
    }
}

} // namespace pelt

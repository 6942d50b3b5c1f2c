#pragma once
// Bare TCP and UDP clients on loopback for the simulator's own tests: what a device sends, byte
// for byte, and how the connection ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace devsim::testing {

/// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t freeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// A connected TCP socket to ip:port, or -1.
inline int connectTcp(std::uint32_t ip, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// What arrived on a connection within a time, and how it ended.
struct Received {
    static constexpr int kStillOpen = -1;
    std::vector<std::uint8_t> bytes;
    int end = kStillOpen; ///< 0 orderly close (FIN), an errno such as ECONNRESET, or kStillOpen
};

/// Reads until the peer closes, resets, `want` bytes are in, or `wait` passes without a close.
inline Received receiveFor(int fd, std::chrono::milliseconds wait, std::size_t want = SIZE_MAX)
{
    Received r;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (r.bytes.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        std::uint8_t chunk[8192];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            r.end = n == 0 ? 0 : errno;
            break;
        }
        r.bytes.insert(r.bytes.end(), chunk, chunk + n);
    }
    return r;
}

} // namespace devsim::testing

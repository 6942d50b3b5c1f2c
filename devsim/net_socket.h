#pragma once
// Sockets of the second family's server (net_server.h): an owned descriptor, and the bound
// sockets its discovery responder and session listeners use.

#include <cstdint>
#include <string>
#include <utility>

#include <unistd.h>

namespace devsim {

/// An owned file descriptor, closed when the object goes or takes another one.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.m_fd, -1));
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

/// A non-blocking socket of `type` (SOCK_DGRAM with IP_PKTINFO on, or SOCK_STREAM listening)
/// bound to ip:port with SO_REUSEADDR. An invalid Fd and a message when that fails.
Fd bindSocket(int type, std::uint32_t ip, std::uint16_t port, std::string &error);

/// True for the loopback addresses 127/8: there each net device listens on its own address,
/// and the one discovery socket stands for the segment, loopback having no broadcast.
inline bool isLoopback(std::uint32_t ip)
{
    return (ip >> 24) == 127;
}

} // namespace devsim

/*
 * Opens the IPv4 sockets that the second family's discovery and sessions run on, and turns a
 * failed system call into an invalid Fd plus a message naming the step.
 */
#include "net_socket.h"

#include "fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace devsim {

Fd bindSocket(int type, std::uint32_t ip, std::uint16_t port, std::string &error)
{
    Fd fd(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return Fd();
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (type == SOCK_DGRAM)
        ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ip);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        error = "bind " + ipText(ip) + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return Fd();
    }
    if (type == SOCK_STREAM && ::listen(fd.get(), 4096) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        return Fd();
    }
    return fd;
}

} // namespace devsim

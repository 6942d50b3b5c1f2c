#pragma once
// Discovery responder of the second device family (docs/peltnetprotocol-protocol.md): answers
// requests on the family's UDP port, unicast to the asker, one answer per device that is not
// offline and that the request was sent to (limited broadcast, the device's subnet broadcast or
// its own address; on a loopback bind address every device, loopback having no broadcast).
//
// Passive apart from run(), the body of the "net-discovery" thread; it copies what it needs
// from the fleet under Fleet::mutex and sends unlocked.

#include "net_socket.h"

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace devsim {

struct Fleet;

class NetDiscovery {
public:
    explicit NetDiscovery(Fleet &fleet);

    /// PELT_DISCOVERY_PORT from the environment, else the library's port.
    static std::uint16_t defaultPort();

    /// The port to bind; 0 picks a free one, which open() reads back.
    void setPort(std::uint16_t port) { m_port = port; }
    std::uint16_t port() const { return m_port; }

    /// Binds the discovery socket on bindIp. false and a message when that fails.
    bool open(std::uint32_t bindIp, std::string &error);
    void close();

    /// Serves requests until stopFd becomes readable.
    void run(int stopFd);

private:
    struct Answer {
        std::uint32_t ip;
        std::vector<std::uint8_t> datagram;
        int copies;
        bool garbage;
    };

    /// Reads and answers what is queued on the socket, at most a batch per wake-up.
    void receiveBatch(int stopFd);
    /// The answers of every device a request sent to `destination` is for, and the pause
    /// between two devices' answers. Takes the fleet mutex.
    std::vector<Answer> answersFor(std::uint32_t destination, std::uint32_t searchId, std::uint32_t &intervalUs);
    void answer(int stopFd, const sockaddr_in &to, std::uint32_t destination, std::uint32_t searchId);
    void sendFrom(std::uint32_t deviceIp, const sockaddr_in &to, const std::vector<std::uint8_t> &datagram);

    Fleet &m_fleet;
    std::uint16_t m_port = defaultPort();
    bool m_everyDevice = false; ///< loopback: every device answers whatever arrives
    Fd m_udp;
};

} // namespace devsim

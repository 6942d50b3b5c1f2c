#pragma once
// Discovery responder and session server of the second device family
// (docs/peltnetprotocol-protocol.md).
//
// Threads: start() runs two, both joined by stop(): the discovery thread answers requests on
// the family's UDP port, unicast to the asker, one answer per device that is not offline and
// that the request was sent to (limited broadcast, the device's subnet broadcast or its own
// address; on a loopback bind address every device, loopback having no broadcast); the
// session thread polls every TCP listener and connection in one loop. A connection belongs to
// the device whose address and port it was accepted on (its local address), so one listener on
// 0.0.0.0 serves every device address of a namespace with a local route. Both threads copy what
// they need from the fleet under Fleet::mutex and do their socket work unlocked.
//
// Sessions: before the login completes a connection takes LoginStart then LoginProof only;
// anything else is answered (status 2, or 3 for a login step that does not decode) and the
// connection closed. A connection not logged in within the device's loginTimeoutMs, or logged
// in and silent for its idleTimeoutMs, is closed.
//
// Control verbs (registered by start(); <ip> names a device of this family):
//   net-drop <ip>                      close that device's sessions abruptly -> "ok <n> dropped"
//   net-event <ip> <code> [v1 v3 v4]   send an event to its sessions -> "ok <n> sent"
//   net-get <ip> <field>               a net_sim.h field, or ip mask gateway dhcp port user name
//                                      ("time" = timeSet, "restore" = restores)
//   net-set <ip> <field> <value...>    a writable net_sim.h field; "offline on" also drops
//                                      the device's sessions
//   net-describe <ip>                  the description text the device would answer now

#include <cstdint>
#include <memory>
#include <string>

namespace devsim {

struct Fleet;
struct SimDevice;
class ControlServer;

class NetServer {
public:
    NetServer(Fleet &fleet, ControlServer &control);
    ~NetServer();
    NetServer(const NetServer &) = delete;
    NetServer &operator=(const NetServer &) = delete;

    /// Discovery UDP port; the default is PELT_DISCOVERY_PORT from the environment, else the
    /// library's port. 0 picks a free one (read it back with discoveryPort()). Before start().
    void setDiscoveryPort(std::uint16_t port);
    std::uint16_t discoveryPort() const;

    /// Binds the discovery socket and one listener per distinct port of the family's devices on
    /// bindAddress (dotted IPv4), then starts serving. false and a message when a bind fails.
    bool start(const std::string &bindAddress, std::string &error);
    /// Stops both threads and closes every socket. Idempotent.
    void stop();

    struct Impl;

private:
    Fleet &m_fleet;
    ControlServer &m_control;
    std::shared_ptr<Impl> m_impl;
};

/// The description text `device` answers a search with; nowUtc is the host clock in seconds.
/// Applies the device's oddities (override text, omitted keys, blanks, order, MAC case).
std::string describeNetDevice(const SimDevice &device, std::int64_t nowUtc);

} // namespace devsim

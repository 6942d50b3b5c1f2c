#pragma once
// Discovery responder and session server of the second device family
// (docs/peltnetprotocol-protocol.md).
//
// Threads: start() runs two, both joined by stop(): "net-discovery" answers requests on the
// family's UDP port (net_discovery.h), "net-sessions" polls every TCP listener and connection in
// one loop (net_session_server.h); what a session answers to each message is in net_session.h.
// Both threads copy what they need from the fleet under Fleet::mutex and do their socket work
// unlocked.
//
// Control verbs (registered by start(); <ip> names a device of this family):
//   net-drop <ip>                      close that device's sessions abruptly -> "ok <n> dropped"
//   net-restart <ip> <seconds>         power cycle: sessions reset, down for that long
//                                      -> "ok <n> restarted"
//   net-event <ip> <code> [v1 v3 v4]   send an event to its sessions -> "ok <n> sent"
//   net-get <ip> <field>               a net_sim.h field, or ip mask gateway dhcp port user name
//                                      ("time" = timeSet, "restore" = restores), restarts, down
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

    /// Resets (RST) every open session of every device; the number reset. 0 when not running.
    int resetAllSessions();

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

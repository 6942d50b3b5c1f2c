#pragma once
// TCP side of the second family's server: one listener per distinct device port (or, on a
// loopback bind address, one per device address, following address changes) and every open
// session, all polled by the "net-sessions" thread in run(). A connection belongs to the device
// whose address and port it was accepted on (its local address), so one listener on 0.0.0.0
// serves every device address of a namespace with a local route. The thread copies what it
// needs from the fleet under Fleet::mutex and does its socket work unlocked.
//
// A connection not logged in within the device's loginTimeoutMs, or logged in and silent for
// its idleTimeoutMs, is closed. Control verbs reach the sessions through a NetCommandQueue.

#include "net_session.h"
#include "net_socket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pollfd;

namespace devsim {

struct Fleet;

/// A control verb's request for the sessions of one device, carried out by the session thread.
struct NetCommand {
    enum class Kind { Drop, DropAll, Event } kind = Kind::Drop;
    std::array<std::uint8_t, 6> mac{};
    pelt::wire::Event event;
    std::promise<int> done; ///< the number of sessions it reached
};

/// Control verbs' requests on their way to the session thread.
struct NetCommandQueue {
    std::mutex mutex; ///< guards running and commands
    bool running = false;
    std::vector<std::shared_ptr<NetCommand>> commands;
    Fd wakeFd; ///< eventfd counting queued commands; drained by the session thread
};

class NetSessionServer {
public:
    NetSessionServer(Fleet &fleet, NetCommandQueue &commands);

    /// Binds the listeners on bindIp. false and a message when one fails.
    bool open(std::uint32_t bindIp, std::string &error);
    /// Closes every session and listener.
    void close();

    /// Serves sessions and commands until stopFd becomes readable.
    void run(int stopFd);

private:
    using Clock = NetSession::Clock;
    struct Listener {
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        Fd fd;
    };

    /// Closes sessions past their limits and sends login answers whose delay is over; returns
    /// when the loop must look again at the latest.
    Clock::time_point serviceTimers(Clock::time_point now);
    /// The descriptors to poll: stopFd, the command queue, the listeners, then every session.
    void collectPollSet(std::vector<pollfd> &fds, int stopFd) const;
    /// Accepts, reads and writes what the poll found ready.
    void serveReady(const std::vector<pollfd> &fds);
    void reconcileListeners();
    void acceptAll(int listenFd);
    void readFrom(NetSession &s);
    void flush(NetSession &s);
    /// A session whose last answer was cut short: reset it once the peer has what was sent.
    void finishReset(NetSession &s, Clock::time_point now);
    void runCommands();
    int runCommand(const NetCommand &command);

    Fleet &m_fleet;
    NetCommandQueue &m_commands;
    std::vector<Listener> m_listeners;
    /// Loopback mode: each device listens on its own 127/8 address, so the TCP side needs no
    /// wildcard socket; the listeners follow address changes.
    bool m_perDevice = false;
    std::atomic<bool> m_listenersDirty{false};
    Clock::time_point m_nextReconcile;
    std::vector<std::unique_ptr<NetSession>> m_sessions; ///< session thread only once started
};

} // namespace devsim

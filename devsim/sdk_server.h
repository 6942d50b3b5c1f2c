#pragma once
// TCP server of the first device family (vardasdk protocol, docs/vardasdk-protocol.md).
//
// One thread ("devsim-sdk") polls a listening socket per distinct device port plus every
// accepted connection. A connection belongs to the device whose address and port it was made
// to (its local end, so one listener serves every device address routed to this host). All
// device state lives in Fleet (SdkSimState), read and changed under Fleet::mutex; the socket
// work happens with that lock released. Connections are touched by the server thread only:
// control verbs that need them (drop, alarm) are handed to it and waited for.
//
// What a device answers to each message is in sdk_device.h; this server frames it, applies the
// device's fault mode and keeps the connections. The control verbs are in sdk_control.cpp.
//
// Control verbs (device = "<ip>" or "<ip>:<port>"; replies "ok ..." / "error ..."):
//   sdk-drop <device>                 close the device's connections at once (RST)
//   sdk-restart <device> <seconds>    power cycle: connections reset, down for that long
//   sdk-alarm <device> <i,j,...>      push an alarm event for inputs i, j (from 1)
//   sdk-get <device> <field>          time | alarmout | talk | restore | logins | format | encode
//                                     | disks | fault | restarts | down
//   sdk-set <device> <field> <value>  see docs/vardasdk-protocol.md, "Control verbs"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct in_addr;
struct pollfd;

namespace devsim {

struct Fleet;
struct SimDevice;
class ControlServer;
enum class SdkFault;

/// How a device shapes what it sends, read under the fleet mutex with the message it answers.
struct SdkWire {
    SdkFault fault{};
    int replyDelayMs = 0;
};

class SdkServer {
public:
    /// Registers the sdk-* verbs on `control`; they answer "error" once this object is gone.
    SdkServer(Fleet &fleet, ControlServer &control);
    ~SdkServer();
    SdkServer(const SdkServer &) = delete;
    SdkServer &operator=(const SdkServer &) = delete;

    /// Listens on bindAddress at every distinct port of the Sdk-family devices.
    bool start(const std::string &bindAddress, std::string &error);
    void stop();

    /// Resets (RST) every open connection made to ip:port, or every one when `all`; the number
    /// reset. 0 when the server is not running.
    int resetConnections(bool all, std::uint32_t ip = 0, std::uint16_t port = 0);

private:
    struct Connection;
    struct Link;
    using Task = std::function<void()>;

    /// Binds a listener per distinct port of the family's devices; false and what failed.
    bool listenOn(const in_addr &address, const std::string &bindAddress, std::string &failed);
    void run();
    /// Runs the tasks handed to the loop; false once stop() has asked the thread to end.
    bool runTasks();
    /// The wake-up pipe, the listeners, then every live connection (also listed in `polled`).
    void collectPollSet(std::vector<pollfd> &fds, std::vector<Connection *> &polled);
    void serveReady(const std::vector<pollfd> &fds, const std::vector<Connection *> &polled);
    void acceptFrom(int listenFd);
    void readFrom(Connection &c);
    /// Handles every complete frame in c.in; false when the connection is gone.
    bool handleFrames(Connection &c);
    void handleFrame(Connection &c, std::uint8_t type, std::uint32_t seq, const std::uint8_t *payload,
                     std::uint32_t length);
    void handleLogin(Connection &c, std::uint32_t seq, const std::uint8_t *payload, std::uint32_t length);
    /// A login that does not decode: BadRequest, then the connection closes.
    void refuseMalformedLogin(Connection &c, std::uint32_t seq);
    /// The login reply, then the alarm the device pushes right after a login, if any.
    void sendLoginReply(Connection &c, std::uint32_t seq, const std::vector<std::uint8_t> &reply, const SdkWire &how);
    /// Queues one frame as the device's fault mode and reply delay shape it, and writes what the
    /// socket takes.
    void sendFrame(Connection &c, std::uint8_t type, std::uint32_t seq, const std::vector<std::uint8_t> &payload,
                   const SdkWire &how);
    /// Moves output whose delay is over to `out`, in order, and writes it.
    void releaseDue(Connection &c, std::chrono::steady_clock::time_point now);
    void flush(Connection &c);
    /// A connection whose last output was cut short: reset it once the peer has what was sent.
    void finishReset(Connection &c, std::chrono::steady_clock::time_point now);
    void closeConnection(Connection &c, bool reset);
    int pollTimeoutMs() const;
    void runTimers();

    /// Runs `task` on the server thread and waits for it; false if the server is not running.
    bool runOnLoop(const Task &task);
    std::string dropCommand(const std::vector<std::string> &args);
    std::string restartCommand(const std::vector<std::string> &args);
    std::string alarmCommand(const std::vector<std::string> &args);
    std::string getCommand(const std::vector<std::string> &args);
    std::string setCommand(const std::vector<std::string> &args);

    Fleet &m_fleet;
    std::shared_ptr<Link> m_link; ///< shared with the control verbs, cut by the destructor

    std::mutex m_mutex; ///< guards m_tasks and m_running
    std::vector<Task> m_tasks;
    bool m_running = false;
    bool m_stopping = false;

    std::thread m_thread;
    int m_wakePipe[2] = {-1, -1};
    std::vector<int> m_listenFds;
    std::map<std::uint64_t, std::unique_ptr<Connection>> m_connections; ///< by id; server thread only
    std::uint64_t m_nextConnectionId = 1;                     ///< server thread only
};

} // namespace devsim

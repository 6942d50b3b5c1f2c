/*
 * Runs the discovery and session threads and turns text control verbs into fleet reads, fleet
 * changes or commands for the session thread. A verb that acts on sessions looks its device up
 * under the fleet mutex, releases it, then queues a command through submit(), which wakes the
 * session thread by an eventfd and blocks on a future for the count. The `running` flag, guarded
 * by the queue's mutex, decides whether commands are accepted. start() opens the sockets before
 * setting it; stop() clears it, joins the threads, answers what is still queued and only then
 * closes descriptors.
 */
#include "net_server.h"

#include "control_server.h"
#include "fleet.h"
#include "net_discovery.h"
#include "net_session_server.h"

#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace devsim {

namespace {

/// How long a control verb waits for the session thread to act on it.
constexpr std::chrono::seconds kCommandWait{5};

} // namespace

// Members are built in this order and destroyed in reverse: `sessions` is constructed with
// `commands`, so the queue has to be declared before it. The control handlers share ownership, so
// an Impl can outlive its NetServer, though not with running threads, since the destructor stops
// them first.
struct NetServer::Impl {
    explicit Impl(Fleet &f) : fleet(f), discovery(f), sessions(f, commands) {}

    Fleet &fleet;
    NetCommandQueue commands; // its mutex also guards the server's start and stop
    Fd stopFd;                // written once by stop(), never drained: both threads see it
    NetDiscovery discovery;
    NetSessionServer sessions;
    std::thread discoveryThread;
    std::thread sessionThread;

    bool open(const std::string &bindAddress, std::string &error);
    void close();
    /// Hands `command` to the session thread and waits for the number of sessions it reached.
    int submit(std::shared_ptr<NetCommand> command);
};

bool NetServer::Impl::open(const std::string &bindAddress, std::string &error)
{
    std::uint32_t ip = 0;
    if (!parseIp(bindAddress, ip)) {
        error = "not an IPv4 address: \"" + bindAddress + "\"";
        return false;
    }
    if (!discovery.open(ip, error) || !sessions.open(ip, error))
        return false;
    stopFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    commands.wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stopFd.valid() || !commands.wakeFd.valid()) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void NetServer::Impl::close()
{
    sessions.close();
    discovery.close();
}

int NetServer::Impl::submit(std::shared_ptr<NetCommand> command)
{
    // Taken first, because the command is moved into the queue below and the session thread may
    // fulfil it as soon as the lock is released.
    std::future<int> done = command->done.get_future();
    {
        std::lock_guard lock(commands.mutex);
        if (!commands.running)
            throw std::runtime_error("net server not running");
        commands.commands.push_back(std::move(command));
        // Written under the lock: stop() closes the descriptor only after clearing `running`.
        const std::uint64_t one = 1;
        // The result can be ignored: a non-blocking eventfd write of 1 is turned away only when
        // the counter is at its maximum, and then the descriptor is readable anyway.
        [[maybe_unused]] const ssize_t n = ::write(commands.wakeFd.get(), &one, sizeof one);
    }
    // On a timeout the command stays in the queue, so the session thread may still carry it out
    // after the verb has reported busy.
    if (done.wait_for(kCommandWait) != std::future_status::ready)
        throw std::runtime_error("net server busy");
    return done.get();
}

// ---- NetServer -------------------------------------------------------------------------------

NetServer::NetServer(Fleet &fleet, ControlServer &control)
    : m_fleet(fleet), m_control(control), m_impl(std::make_shared<Impl>(fleet))
{
}

NetServer::~NetServer()
{
    stop();
}

void NetServer::setDiscoveryPort(std::uint16_t port)
{
    m_impl->discovery.setPort(port);
}

std::uint16_t NetServer::discoveryPort() const
{
    return m_impl->discovery.port();
}

// ---- control verbs ---------------------------------------------------------------------------

namespace {

using Args = std::vector<std::string>;

std::uint32_t ipArgument(const std::string &text)
{
    std::uint32_t ip = 0;
    if (!parseIp(text, ip))
        throw std::runtime_error("not an IPv4 address: \"" + text + "\"");
    return ip;
}

/// The net device at `ip`, or throws. Caller holds the fleet mutex.
SimDevice &deviceAt(Fleet &fleet, const std::string &ipTextArg)
{
    const int index = fleet.findByIp(ipArgument(ipTextArg), Family::Net);
    if (index < 0)
        throw std::runtime_error("no net device at " + ipTextArg);
    return fleet.devices[static_cast<std::size_t>(index)];
}

// Copies the hardware address out under the lock. Commands name a device by it rather than by IP,
// which a SetNetConfig request can change before the session thread gets to the command.
std::array<std::uint8_t, 6> macAt(Fleet &fleet, const std::string &ip)
{
    std::lock_guard lock(fleet.mutex);
    return deviceAt(fleet, ip).mac;
}

std::int32_t intArgument(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it can't use, so "12x" leaves `end` on the x and is
    // refused. The explicit range check is needed where long has 64 bits: 2147483648 sets no errno
    // there.
    if (text.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        throw std::runtime_error("not a number: \"" + text + "\"");
    return static_cast<std::int32_t>(v);
}

std::shared_ptr<NetCommand> dropCommand(const std::array<std::uint8_t, 6> &mac)
{
    auto command = std::make_shared<NetCommand>();
    command->kind = NetCommand::Kind::Drop;
    command->mac = mac;
    return command;
}

std::string dropVerb(NetServer::Impl &impl, Fleet &fleet, const Args &args)
{
    if (args.size() != 1)
        throw std::runtime_error("usage: net-drop <ip>");
    // macAt() takes and releases the fleet mutex before submit() blocks; the session thread needs
    // that mutex to handle frames, so waiting with it held could stall both until the timeout.
    return std::to_string(impl.submit(dropCommand(macAt(fleet, args[0])))) + " dropped";
}

std::string restartVerb(NetServer::Impl &impl, Fleet &fleet, const Args &args)
{
    if (args.size() != 2)
        throw std::runtime_error("usage: net-restart <ip> <seconds 0..3600>");
    std::chrono::milliseconds down{};
    if (!parseDownTime(args[1], down))
        throw std::runtime_error("\"" + args[1] + "\" is not a number of seconds from 0 to 3600");
    std::array<std::uint8_t, 6> mac{};
    {
        std::lock_guard lock(fleet.mutex);
        SimDevice &d = deviceAt(fleet, args[0]);
        // The device goes down before its sessions are dropped, so a client that reconnects at
        // once finds it already down.
        powerCycle(d, std::chrono::steady_clock::now() + down);
        mac = d.mac;
    }
    return std::to_string(impl.submit(dropCommand(mac))) + " restarted";
}

std::string eventVerb(NetServer::Impl &impl, Fleet &fleet, const Args &args)
{
    // Either no values or all three: with two arguments the event keeps its default values, with
    // five they fill value1, value3 and value4 in turn.
    if (args.size() != 2 && args.size() != 5)
        throw std::runtime_error("usage: net-event <ip> <code> [v1 v3 v4]");
    auto command = std::make_shared<NetCommand>();
    command->kind = NetCommand::Kind::Event;
    command->mac = macAt(fleet, args[0]);
    command->event.code = intArgument(args[1]);
    if (args.size() == 5) {
        command->event.value1 = intArgument(args[2]);
        command->event.value3 = intArgument(args[3]);
        command->event.value4 = intArgument(args[4]);
    }
    return std::to_string(impl.submit(command)) + " sent";
}

std::string getVerb(Fleet &fleet, const Args &args)
{
    if (args.size() != 2)
        throw std::runtime_error("usage: net-get <ip> <field>");
    std::string field = args[1];
    if (field == "time")
        field = "timeSet";
    else if (field == "restore")
        field = "restores";
    std::lock_guard lock(fleet.mutex);
    const SimDevice &d = deviceAt(fleet, args[0]);
    if (field == "restarts")
        return std::to_string(d.restarts);
    if (field == "down")
        return d.isDown(std::chrono::steady_clock::now()) ? "on" : "off";
    std::string value;
    std::string netError;
    if (getNetField(d.net, field, value, netError))
        return value;
    std::string commonError;
    // Fields from the general device table are the fallback. The password is kept out of it, and
    // an unknown field is reported with the net lookup's message, not this one's.
    if (field != "password" && getDeviceField(d, field, value, commonError))
        return value;
    throw std::runtime_error(netError);
}

std::string setVerb(NetServer::Impl &impl, Fleet &fleet, const Args &args)
{
    if (args.size() < 3)
        throw std::runtime_error("usage: net-set <ip> <field> <value...>");
    std::string value = args[2];
    for (std::size_t i = 3; i < args.size(); ++i)
        value += " " + args[i];
    std::array<std::uint8_t, 6> mac{};
    bool dropSessions = false;
    {
        std::lock_guard lock(fleet.mutex);
        SimDevice &d = deviceAt(fleet, args[0]);
        std::string error;
        if (!setNetField(d.net, args[1], value, error))
            throw std::runtime_error(error);
        mac = d.mac;
        // Read back from the device rather than from the text, so "offline off" drops nothing. The
        // drop itself waits until the fleet mutex is released.
        dropSessions = args[1] == "offline" && d.net.offline;
    }
    if (dropSessions)
        impl.submit(dropCommand(mac));
    return std::string("set");
}

std::string describeVerb(Fleet &fleet, const Args &args)
{
    if (args.size() != 1)
        throw std::runtime_error("usage: net-describe <ip>");
    std::lock_guard lock(fleet.mutex);
    std::string text = describeNetDevice(deviceAt(fleet, args[0]), std::time(nullptr));
    // One reply line: control bytes would break the framing of the channel.
    for (char &ch : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // compare below 0x20 and be replaced.
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            ch = '?';
    }
    return text;
}

} // namespace

bool NetServer::start(const std::string &bindAddress, std::string &error)
{
    Impl &impl = *m_impl;
    {
        std::lock_guard lock(impl.commands.mutex);
        if (impl.commands.running) {
            error = "already running";
            return false;
        }
    }
    if (!impl.open(bindAddress, error)) {
        impl.close();
        return false;
    }
    {
        std::lock_guard lock(impl.commands.mutex);
        // Set before the threads start and before the verbs are registered, so the first command
        // finds the queue open.
        impl.commands.running = true;
    }
    impl.discoveryThread = std::thread([&impl] { impl.discovery.run(impl.stopFd.get()); });
    impl.sessionThread = std::thread([&impl] { impl.sessions.run(impl.stopFd.get()); });

    // Handlers hold the implementation alive, so a verb racing stop() finds a stopped server
    // rather than a destroyed one.
    const std::shared_ptr<Impl> shared = m_impl;
    Fleet &fleet = m_fleet;
    m_control.addCommand("net-drop", [shared, &fleet](const Args &args) { return dropVerb(*shared, fleet, args); });
    m_control.addCommand("net-restart",
                         [shared, &fleet](const Args &args) { return restartVerb(*shared, fleet, args); });
    m_control.addCommand("net-event", [shared, &fleet](const Args &args) { return eventVerb(*shared, fleet, args); });
    // Captures just the fleet, so this verb and net-describe still answer after stop().
    m_control.addCommand("net-get", [&fleet](const Args &args) { return getVerb(fleet, args); });
    m_control.addCommand("net-set", [shared, &fleet](const Args &args) { return setVerb(*shared, fleet, args); });
    m_control.addCommand("net-describe", [&fleet](const Args &args) { return describeVerb(fleet, args); });
    return true;
}

int NetServer::resetAllSessions()
{
    auto command = std::make_shared<NetCommand>();
    command->kind = NetCommand::Kind::DropAll;
    try {
        return m_impl->submit(command);
    } catch (const std::runtime_error &) {
        return 0; // not running: there are no sessions
    }
}

void NetServer::stop()
{
    Impl &impl = *m_impl;
    {
        std::lock_guard lock(impl.commands.mutex);
        // A second call, or one before start(), ends here, so the destructor can call stop() in
        // any state.
        if (!impl.commands.running)
            return;
        impl.commands.running = false;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl.stopFd.get(), &one, sizeof one);
    // The threads still use the sockets and eventfds, so nothing is closed until both have ended.
    impl.discoveryThread.join();
    impl.sessionThread.join();
    // Commands queued after the session thread's last look: answer them so no verb waits.
    {
        std::lock_guard lock(impl.commands.mutex);
        for (const auto &command : impl.commands.commands)
            command->done.set_value(0);
        impl.commands.commands.clear();
    }
    impl.close();
    impl.stopFd.reset();
    impl.commands.wakeFd.reset();
}

} // namespace devsim

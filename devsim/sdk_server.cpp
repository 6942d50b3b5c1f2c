#include "sdk_server.h"

#include "control_server.h"
#include "fleet.h"

#include "vardasdk/src/auth.h"
#include "vardasdk/src/frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <stdexcept>

namespace devsim {

namespace wire = vardasdk::wire;
using Clock = std::chrono::steady_clock;

namespace {

/// A client that has not logged in this long after connecting is dropped.
constexpr auto kLoginLimit = std::chrono::seconds(10);
/// A logged-in client silent this long is dropped (clients ping every few seconds).
constexpr auto kIdleLimit = std::chrono::seconds(60);
/// At most this much is read from one connection per poll round.
constexpr std::size_t kMaxReadPerRound = 64 * 1024;
/// A client that stops reading is dropped once this much waits to be sent to it.
constexpr std::size_t kMaxOutput = 1024 * 1024;

/// Bytes that can never start a frame, sent in place of one by a "garbage" device.
const std::uint8_t kGarbage[] = {0xFF, 0x00, 0x13, 0x37, 0xC0, 0xDE, 0x00, 0xFF, 0x42, 0x42, 0x42, 0x42,
                                 0x7F, 0x7F, 0x7F, 0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

/// The Sdk device reached at this local address and port (several devices may share an
/// address on loopback; the port tells them apart). Caller holds Fleet::mutex.
SimDevice *findDevice(Fleet &fleet, std::uint32_t ip, std::uint16_t port)
{
    for (SimDevice &d : fleet.devices) {
        if (d.family == Family::Sdk && d.ip == ip && d.port == port)
            return &d;
    }
    return nullptr;
}

/// The first Sdk device at this address, any port. Caller holds Fleet::mutex.
SimDevice *findDevice(Fleet &fleet, std::uint32_t ip)
{
    for (SimDevice &d : fleet.devices) {
        if (d.family == Family::Sdk && d.ip == ip)
            return &d;
    }
    return nullptr;
}

struct Selector {
    std::uint32_t ip = 0;
    int port = -1; ///< -1: any port
};

Selector parseSelector(const std::string &text)
{
    Selector sel;
    std::string ipText = text;
    const auto colon = text.find(':');
    if (colon != std::string::npos) {
        ipText = text.substr(0, colon);
        const std::string portText = text.substr(colon + 1);
        char *end = nullptr;
        const long port = std::strtol(portText.c_str(), &end, 10);
        if (portText.empty() || *end != '\0' || port < 1 || port > 65535)
            throw std::runtime_error("bad device \"" + text + "\" (want <ip> or <ip>:<port>)");
        sel.port = static_cast<int>(port);
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, ipText.c_str(), &addr) != 1)
        throw std::runtime_error("bad device \"" + text + "\" (want <ip> or <ip>:<port>)");
    sel.ip = ntohl(addr.s_addr);
    return sel;
}

/// Caller holds Fleet::mutex.
SimDevice &resolve(Fleet &fleet, const Selector &sel, const std::string &text)
{
    SimDevice *device = nullptr;
    if (sel.port >= 0) {
        device = findDevice(fleet, sel.ip, static_cast<std::uint16_t>(sel.port));
    } else {
        device = findDevice(fleet, sel.ip);
    }
    if (!device)
        throw std::runtime_error("no sdk device " + text);
    return *device;
}

long long parseInteger(const std::string &text, long long lo, long long hi)
{
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < lo || value > hi)
        throw std::runtime_error("\"" + text + "\" is not a number from " + std::to_string(lo) + " to " +
                                 std::to_string(hi));
    return value;
}

std::set<int> parseList(const std::string &text, int lo, int hi)
{
    std::set<int> values;
    if (text == "none")
        return values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        values.insert(static_cast<int>(parseInteger(item, lo, hi)));
    if (values.empty())
        throw std::runtime_error("empty list");
    return values;
}

/// Progress of the device's format job at `now`; finishing frees the disk. Caller holds Fleet::mutex.
wire::FormatStatus formatProgress(SdkSimState &s, Clock::time_point now)
{
    wire::FormatStatus status;
    status.disk = s.formatDisk;
    const long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.formatStart).count();
    long long percent = elapsedMs * s.formatSpeed / 1000;
    percent = std::clamp(percent, 0LL, 100LL);
    if (s.formatFailStatus >= 2 && percent >= s.formatFailAt) {
        status.percent = static_cast<std::uint32_t>(s.formatFailAt);
        status.status = static_cast<std::uint32_t>(s.formatFailStatus);
    } else if (s.formatStallAt >= 0 && percent >= s.formatStallAt) {
        status.percent = static_cast<std::uint32_t>(s.formatStallAt);
    } else {
        status.percent = static_cast<std::uint32_t>(percent);
        if (percent >= 100) {
            status.status = 1;
            if (s.formatDisk < s.disks.size()) {
                s.disks[s.formatDisk].freeMb = s.disks[s.formatDisk].capacityMb;
                s.disks[s.formatDisk].state = 0;
            }
        }
    }
    return status;
}

std::string serialOf(const SimDevice &device)
{
    if (!device.sdk.serial.empty())
        return device.sdk.serial;
    char text[32];
    std::snprintf(text, sizeof text, "SIM%02X%02X%02X%02X%02X%02X", device.mac[0], device.mac[1], device.mac[2],
                  device.mac[3], device.mac[4], device.mac[5]);
    return text;
}

} // namespace

struct SdkServer::Link {
    std::mutex mutex; ///< held while a verb runs, so the server cannot vanish under it
    SdkServer *server = nullptr;
};

struct SdkServer::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::uint32_t ip = 0;    ///< local address the client connected to
    std::uint16_t port = 0;  ///< local port
    bool loggedIn = false;
    bool closing = false;    ///< close once `out` is written
    bool dead = false;       ///< closed; removed after this poll round
    wire::Nonce nonce{};
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    Clock::time_point accepted;
    Clock::time_point lastReceive;
    // A login reply held back by loginDelayMs.
    bool delayed = false;
    Clock::time_point due;
    std::uint32_t delayedSeq = 0;
    std::vector<std::uint8_t> delayedReply;
    SdkFault delayedFault = SdkFault::None;
    /// An alarm event payload to push right after the login reply (empty: none).
    std::vector<std::uint8_t> loginAlarm;
};

SdkServer::SdkServer(Fleet &fleet, ControlServer &control) : m_fleet(fleet), m_link(std::make_shared<Link>())
{
    m_link->server = this;
    using Method = std::string (SdkServer::*)(const std::vector<std::string> &);
    const auto add = [&](const char *verb, Method method) {
        control.addCommand(verb, [link = m_link, method](const std::vector<std::string> &args) {
            std::lock_guard lock(link->mutex);
            if (!link->server)
                throw std::runtime_error("sdk server is gone");
            return (link->server->*method)(args);
        });
    };
    add("sdk-drop", &SdkServer::dropCommand);
    add("sdk-alarm", &SdkServer::alarmCommand);
    add("sdk-get", &SdkServer::getCommand);
    add("sdk-set", &SdkServer::setCommand);
}

SdkServer::~SdkServer()
{
    {
        std::lock_guard lock(m_link->mutex);
        m_link->server = nullptr;
    }
    stop();
}

bool SdkServer::start(const std::string &bindAddress, std::string &error)
{
    std::lock_guard lock(m_mutex);
    if (m_running) {
        error = "sdk server already running";
        return false;
    }
    in_addr address{};
    if (::inet_pton(AF_INET, bindAddress.c_str(), &address) != 1) {
        error = "sdk server: bad bind address " + bindAddress;
        return false;
    }
    std::set<std::uint16_t> ports;
    {
        std::lock_guard fleetLock(m_fleet.mutex);
        for (const SimDevice &d : m_fleet.devices) {
            if (d.family == Family::Sdk)
                ports.insert(d.port);
        }
    }
    const auto fail = [&](const std::string &what) {
        error = "sdk server: " + what + ": " + std::strerror(errno);
        for (int fd : m_listenFds)
            ::close(fd);
        m_listenFds.clear();
        return false;
    };
    for (std::uint16_t port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return fail("socket");
        m_listenFds.push_back(fd);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr = address;
        addr.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
            return fail("bind " + bindAddress + ":" + std::to_string(port));
        if (::listen(fd, SOMAXCONN) != 0)
            return fail("listen");
    }
    if (::pipe2(m_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail("pipe");
    m_running = true;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void SdkServer::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        m_stopping = true;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
    m_thread.join();
    for (auto &entry : m_connections)
        closeConnection(*entry.second, false);
    m_connections.clear();
    for (int fd : m_listenFds)
        ::close(fd);
    m_listenFds.clear();
    std::vector<Task> leftover;
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
        leftover.swap(m_tasks);
    }
    // Verbs waiting for the loop finish here, against no connections.
    for (Task &task : leftover)
        task();
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
    m_wakePipe[0] = m_wakePipe[1] = -1;
}

bool SdkServer::runOnLoop(const Task &task)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return false;
        m_tasks.push_back([&task, done] {
            task();
            std::lock_guard doneLock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
    }
    // No time limit: the loop runs tasks every round, and stop() runs what is left.
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
    return true;
}

void SdkServer::run()
{
    pthread_setname_np(pthread_self(), "devsim-sdk");
    std::vector<pollfd> fds;
    std::vector<Connection *> polled;
    for (;;) {
        std::vector<Task> tasks;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            tasks.swap(m_tasks);
        }
        for (Task &task : tasks)
            task();

        fds.clear();
        polled.clear();
        fds.push_back(pollfd{m_wakePipe[0], POLLIN, 0});
        for (int fd : m_listenFds)
            fds.push_back(pollfd{fd, POLLIN, 0});
        for (auto &entry : m_connections) {
            Connection &c = *entry.second;
            if (c.dead)
                continue;
            const short events = static_cast<short>((c.closing ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT));
            fds.push_back(pollfd{c.fd, events, 0});
            polled.push_back(&c);
        }
        const int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs());
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                char buffer[64];
                while (::read(m_wakePipe[0], buffer, sizeof buffer) > 0) {
                }
            }
            const std::size_t firstConnection = 1 + m_listenFds.size();
            for (std::size_t i = 1; i < firstConnection; ++i) {
                if (fds[i].revents & POLLIN)
                    acceptFrom(fds[i].fd);
            }
            for (std::size_t i = firstConnection; i < fds.size(); ++i) {
                Connection &c = *polled[i - firstConnection];
                if (c.dead || !fds[i].revents)
                    continue;
                if (fds[i].revents & POLLOUT)
                    flush(c);
                if (!c.dead && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    if (c.closing)
                        closeConnection(c, false); // peer hung up before taking the rest
                    else
                        readFrom(c);
                }
            }
        }
        runTimers();
        std::erase_if(m_connections, [](const auto &entry) { return entry.second->dead; });
    }
}

int SdkServer::pollTimeoutMs() const
{
    auto timeout = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    for (const auto &entry : m_connections) {
        const Connection &c = *entry.second;
        if (c.delayed && !c.dead) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now) +
                              std::chrono::milliseconds(1);
            timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
        }
    }
    return static_cast<int>(timeout.count());
}

void SdkServer::runTimers()
{
    const auto now = Clock::now();
    for (auto &entry : m_connections) {
        Connection &c = *entry.second;
        if (c.dead)
            continue;
        if (c.delayed && now >= c.due) {
            c.delayed = false;
            sendLoginReply(c, c.delayedSeq, c.delayedReply, c.delayedFault);
            continue;
        }
        if (!c.loggedIn && !c.delayed && !c.closing && now - c.accepted > kLoginLimit)
            closeConnection(c, false);
        else if (c.loggedIn && now - c.lastReceive > kIdleLimit)
            closeConnection(c, false);
    }
}

void SdkServer::acceptFrom(int listenFd)
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN, or out of descriptors: the backlog waits for the next round
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 || local.sin_family != AF_INET) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = m_nextConnectionId++;
        c->fd = fd;
        c->ip = ntohl(local.sin_addr.s_addr);
        c->port = ntohs(local.sin_port);
        c->accepted = c->lastReceive = Clock::now();
        SdkFault fault = SdkFault::None;
        {
            std::lock_guard lock(m_fleet.mutex);
            SimDevice *device = findDevice(m_fleet, c->ip, c->port);
            if (!device) {
                ::close(fd);
                continue;
            }
            fault = device->sdk.fault;
        }
        if (!vardasdk::auth::randomNonce(c->nonce)) {
            ::close(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection &ref = *c;
        m_connections[ref.id] = std::move(c);
        sendFrame(ref, static_cast<std::uint8_t>(wire::MsgType::Challenge), 0, wire::encodeNonce(ref.nonce), fault);
    }
}

void SdkServer::readFrom(Connection &c)
{
    std::uint8_t chunk[16 * 1024];
    std::size_t total = 0;
    while (!c.dead && !c.closing && total < kMaxReadPerRound) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            closeConnection(c, false);
            return;
        }
        total += static_cast<std::size_t>(n);
        c.lastReceive = Clock::now();
        c.in.insert(c.in.end(), chunk, chunk + n);
        std::size_t offset = 0;
        while (!c.dead && !c.closing) {
            wire::FrameView frame;
            std::size_t consumed = 0;
            const wire::FrameStatus status = wire::parseFrame(c.in.data() + offset, c.in.size() - offset, frame, consumed);
            if (status == wire::FrameStatus::NeedMore)
                break;
            if (status != wire::FrameStatus::Ok) {
                closeConnection(c, true);
                return;
            }
            handleFrame(c, frame.type, frame.seq, frame.payload, frame.length);
            offset += consumed;
        }
        if (c.dead)
            return;
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

void SdkServer::handleFrame(Connection &c, std::uint8_t type, std::uint32_t seq, const std::uint8_t *payload,
                            std::uint32_t length)
{
    if (type & wire::kReplyBit)
        return; // clients send no replies; ignore rather than guess
    if (!c.loggedIn) {
        if (c.delayed)
            return;
        if (type != static_cast<std::uint8_t>(wire::MsgType::Login)) {
            closeConnection(c, true);
            return;
        }
        handleLogin(c, seq, payload, length);
        return;
    }
    std::vector<std::uint8_t> reply;
    SdkFault fault = SdkFault::None;
    {
        std::lock_guard lock(m_fleet.mutex);
        SimDevice *device = findDevice(m_fleet, c.ip, c.port);
        if (!device) {
            // The device changed its address or left the fleet: its sessions end with it.
            closeConnection(c, true);
            return;
        }
        fault = device->sdk.fault;
        reply = handleRequest(c, *device, type, payload, length);
    }
    if (type == static_cast<std::uint8_t>(wire::MsgType::Logout))
        c.closing = true; // the reply is the last thing sent
    sendFrame(c, static_cast<std::uint8_t>(type | wire::kReplyBit), seq, reply, fault);
}

void SdkServer::handleLogin(Connection &c, std::uint32_t seq, const std::uint8_t *payload, std::uint32_t length)
{
    wire::LoginRequest request;
    if (!wire::decodeLoginRequest(payload, length, request)) {
        // Answered like any malformed request; a client that cannot log in is then closed.
        c.closing = true;
        SdkFault fault = SdkFault::None;
        {
            std::lock_guard lock(m_fleet.mutex);
            if (SimDevice *device = findDevice(m_fleet, c.ip, c.port)) {
                ++device->sdk.loginsDenied;
                fault = device->sdk.fault;
            }
        }
        sendFrame(c, wire::replyType(wire::MsgType::Login), seq, wire::makeReply(wire::ResultCode::BadRequest), fault);
        return;
    }
    wire::ResultCode code = wire::ResultCode::Ok;
    wire::LoginReply info;
    SdkFault fault = SdkFault::None;
    int delayMs = 0;
    {
        std::lock_guard lock(m_fleet.mutex);
        SimDevice *device = findDevice(m_fleet, c.ip, c.port);
        if (!device) {
            closeConnection(c, true);
            return;
        }
        SdkSimState &s = device->sdk;
        fault = s.fault;
        delayMs = s.loginDelayMs;
        const wire::Digest expected =
            vardasdk::auth::loginDigest(device->password, c.nonce, request.clientNonce, request.user);
        if (s.refuseLogin)
            code = wire::ResultCode::Refused;
        else if (request.user != device->user || !vardasdk::auth::digestEqual(expected, request.digest))
            code = wire::ResultCode::Denied;
        if (code != wire::ResultCode::Ok) {
            ++s.loginsDenied;
        } else {
            ++s.loginsTotal;
            ++s.loginsActive;
            c.loggedIn = true;
            info.proof = vardasdk::auth::deviceProof(device->password, c.nonce, request.clientNonce);
            info.serial = serialOf(*device);
            info.name = device->name.substr(0, wire::kMaxTextLength);
            info.alarmInputs = static_cast<std::uint8_t>(s.alarmInputs);
            info.alarmOutputs = static_cast<std::uint8_t>(s.alarmOutputs);
            info.diskCount = static_cast<std::uint8_t>(std::min<std::size_t>(s.disks.size(), wire::kDiskCount));
            info.channels = static_cast<std::uint8_t>(s.channels);
            if (!s.alarmOnLogin.empty()) {
                wire::AlarmEvent alarm;
                alarm.flags.assign(static_cast<std::size_t>(s.alarmInputs), 0);
                for (int input : s.alarmOnLogin) {
                    if (input <= s.alarmInputs)
                        alarm.flags[static_cast<std::size_t>(input - 1)] = 1;
                }
                c.loginAlarm = wire::encodeAlarmEvent(alarm);
            }
        }
    }
    const std::vector<std::uint8_t> reply = wire::makeReply(code, wire::encodeLoginReply(info));
    if (code != wire::ResultCode::Ok)
        c.closing = true; // a refused client gets its answer, then the connection ends
    if (delayMs > 0) {
        c.delayed = true;
        c.due = Clock::now() + std::chrono::milliseconds(delayMs);
        c.delayedSeq = seq;
        c.delayedReply = reply;
        c.delayedFault = fault;
    } else {
        sendLoginReply(c, seq, reply, fault);
    }
}

void SdkServer::sendLoginReply(Connection &c, std::uint32_t seq, const std::vector<std::uint8_t> &reply, SdkFault fault)
{
    sendFrame(c, wire::replyType(wire::MsgType::Login), seq, reply, fault);
    if (!c.loginAlarm.empty()) {
        sendFrame(c, static_cast<std::uint8_t>(wire::MsgType::AlarmEvent), 0, c.loginAlarm, fault);
        c.loginAlarm.clear();
    }
}

// Caller holds Fleet::mutex.
std::vector<std::uint8_t> SdkServer::handleRequest(Connection &c, SimDevice &device, std::uint8_t type,
                                                   const std::uint8_t *payload, std::uint32_t length)
{
    using wire::MsgType;
    using wire::ResultCode;
    SdkSimState &s = device.sdk;
    wire::Reader reader(payload, length);
    switch (static_cast<MsgType>(type)) {
    case MsgType::Ping:
        return wire::makeReply(ResultCode::Ok);
    case MsgType::Login:
        return wire::makeReply(ResultCode::BadRequest); // already logged in; nothing changes
    case MsgType::Logout:
        ++s.logouts;
        return wire::makeReply(ResultCode::Ok);
    case MsgType::GetConfig: {
        wire::DeviceConfig config;
        config.version1 = s.version1.substr(0, wire::kMaxTextLength);
        config.version2 = s.version2.substr(0, wire::kMaxTextLength);
        config.name = device.name.substr(0, wire::kMaxTextLength);
        config.alarmInputs = static_cast<std::uint8_t>(s.alarmInputs);
        config.alarmOutputs = static_cast<std::uint8_t>(s.alarmOutputs);
        return wire::makeReply(ResultCode::Ok, wire::encodeDeviceConfig(config));
    }
    case MsgType::GetTime: {
        wire::TimeValue t;
        if (s.timeSet) {
            t = {s.time[0], s.time[1], s.time[2], s.time[3], s.time[4], s.time[5]};
        } else {
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            gmtime_r(&now, &tm);
            t = {static_cast<std::uint32_t>(tm.tm_year + 1900), static_cast<std::uint32_t>(tm.tm_mon + 1),
                 static_cast<std::uint32_t>(tm.tm_mday),        static_cast<std::uint32_t>(tm.tm_hour),
                 static_cast<std::uint32_t>(tm.tm_min),         static_cast<std::uint32_t>(tm.tm_sec)};
        }
        return wire::makeReply(ResultCode::Ok, wire::encodeTime(t));
    }
    case MsgType::SetTime: {
        wire::TimeValue t;
        if (!wire::decodeTime(reader, t) || !t.valid())
            return wire::makeReply(ResultCode::BadRequest);
        s.timeSet = true;
        s.time = {t.year, t.month, t.day, t.hour, t.minute, t.second};
        ++s.timeSetCount;
        return wire::makeReply(ResultCode::Ok);
    }
    case MsgType::Restore:
        ++s.restoreCount;
        return wire::makeReply(s.restoreFails ? ResultCode::Refused : ResultCode::Ok);
    case MsgType::SetAlarmOut: {
        wire::AlarmOutRequest request;
        if (!wire::decodeAlarmOut(reader, request) || request.output >= static_cast<std::uint32_t>(s.alarmOutputs))
            return wire::makeReply(ResultCode::BadRequest);
        const int output = static_cast<int>(request.output);
        if (s.refusedOutputs.count(output))
            return wire::makeReply(ResultCode::Refused);
        s.alarmOut[output] = request.on;
        ++s.alarmOutSwitches;
        return wire::makeReply(ResultCode::Ok);
    }
    case MsgType::SetVoiceEncode: {
        const std::uint32_t encode = reader.u32();
        if (!reader.ok() || encode > 1)
            return wire::makeReply(ResultCode::BadRequest);
        s.voiceEncode = encode;
        return wire::makeReply(ResultCode::Ok);
    }
    case MsgType::TalkStart:
        if (s.talkActive)
            return wire::makeReply(ResultCode::Busy);
        s.talkActive = true;
        s.talkId = s.nextId++;
        s.talkConnection = c.id;
        ++s.talkStarts;
        return wire::makeReply(ResultCode::Ok, wire::encodeU32(s.talkId));
    case MsgType::TalkStop: {
        const std::uint32_t id = reader.u32();
        if (!reader.ok() || !s.talkActive || id != s.talkId)
            return wire::makeReply(ResultCode::NotFound);
        s.talkActive = false;
        ++s.talkStops;
        return wire::makeReply(ResultCode::Ok);
    }
    case MsgType::GetWorkState: {
        wire::WorkState state;
        for (std::size_t i = 0; i < s.disks.size() && i < wire::kDiskCount; ++i)
            state.disks.push_back(wire::DiskEntry{s.disks[i].capacityMb, s.disks[i].freeMb, s.disks[i].state});
        return wire::makeReply(ResultCode::Ok, wire::encodeWorkState(state));
    }
    case MsgType::FormatStart: {
        const std::uint32_t disk = reader.u32();
        if (!reader.ok())
            return wire::makeReply(ResultCode::BadRequest);
        if (disk >= s.disks.size() || s.disks[disk].state == 3)
            return wire::makeReply(ResultCode::NotFound);
        if (s.formatActive && formatProgress(s, Clock::now()).status == 0)
            return wire::makeReply(ResultCode::Busy);
        s.formatActive = true;
        s.formatId = s.nextId++;
        s.formatDisk = disk;
        s.formatStart = Clock::now();
        return wire::makeReply(ResultCode::Ok, wire::encodeU32(s.formatId));
    }
    case MsgType::FormatProgress: {
        const std::uint32_t id = reader.u32();
        if (!reader.ok() || !s.formatActive || id != s.formatId)
            return wire::makeReply(ResultCode::NotFound);
        return wire::makeReply(ResultCode::Ok, wire::encodeFormatStatus(formatProgress(s, Clock::now())));
    }
    case MsgType::FormatClose: {
        const std::uint32_t id = reader.u32();
        if (!reader.ok() || !s.formatActive || id != s.formatId)
            return wire::makeReply(ResultCode::NotFound);
        s.formatActive = false;
        return wire::makeReply(ResultCode::Ok);
    }
    default:
        return wire::makeReply(ResultCode::Unsupported);
    }
}

void SdkServer::sendFrame(Connection &c, std::uint8_t type, std::uint32_t seq, const std::vector<std::uint8_t> &payload,
                          SdkFault fault)
{
    if (c.dead)
        return;
    if (fault == SdkFault::NoAnswer) {
        // nothing goes out; a connection marked closing still closes
    } else if (fault == SdkFault::Garbage) {
        c.out.insert(c.out.end(), std::begin(kGarbage), std::end(kGarbage));
    } else {
        std::vector<std::uint8_t> frame;
        wire::appendFrame(frame, type, seq, payload);
        if (fault == SdkFault::CloseMidFrame) {
            frame.resize(std::max<std::size_t>(1, frame.size() / 2));
            c.closing = true;
        }
        c.out.insert(c.out.end(), frame.begin(), frame.end());
    }
    flush(c);
}

void SdkServer::flush(Connection &c)
{
    while (!c.dead && !c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (c.out.size() > kMaxOutput)
                closeConnection(c, true);
            return;
        }
        closeConnection(c, true);
        return;
    }
    if (!c.dead && c.closing && !c.delayed)
        closeConnection(c, false);
}

void SdkServer::closeConnection(Connection &c, bool reset)
{
    if (c.dead)
        return;
    c.dead = true;
    if (c.loggedIn) {
        std::lock_guard lock(m_fleet.mutex);
        if (SimDevice *device = findDevice(m_fleet, c.ip, c.port)) {
            SdkSimState &s = device->sdk;
            --s.loginsActive;
            // A talk lives only as long as the connection that opened it.
            if (s.talkActive && s.talkConnection == c.id) {
                s.talkActive = false;
                ++s.talkStops;
            }
        }
    }
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(c.fd);
    c.fd = -1;
}

std::string SdkServer::dropCommand(const std::vector<std::string> &args)
{
    if (args.size() != 1)
        throw std::runtime_error("usage: sdk-drop <ip>[:<port>]");
    const Selector sel = parseSelector(args[0]);
    std::uint16_t port = 0;
    {
        std::lock_guard lock(m_fleet.mutex);
        port = resolve(m_fleet, sel, args[0]).port;
    }
    int dropped = 0;
    runOnLoop([&] {
        for (auto &entry : m_connections) {
            Connection &c = *entry.second;
            if (!c.dead && c.ip == sel.ip && c.port == port) {
                closeConnection(c, true);
                ++dropped;
            }
        }
    });
    return "dropped " + std::to_string(dropped);
}

std::string SdkServer::alarmCommand(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        throw std::runtime_error("usage: sdk-alarm <ip>[:<port>] <input>[,<input>...] (inputs from 1, or none)");
    const Selector sel = parseSelector(args[0]);
    std::uint16_t port = 0;
    SdkFault fault = SdkFault::None;
    wire::AlarmEvent event;
    {
        std::lock_guard lock(m_fleet.mutex);
        const SimDevice &device = resolve(m_fleet, sel, args[0]);
        port = device.port;
        fault = device.sdk.fault;
        if (device.sdk.alarmInputs < 1 && args[1] != "none")
            throw std::runtime_error("the device has no alarm inputs");
        event.flags.assign(static_cast<std::size_t>(device.sdk.alarmInputs), 0);
        for (int input : parseList(args[1], 1, std::max(1, device.sdk.alarmInputs)))
            event.flags[static_cast<std::size_t>(input - 1)] = 1;
    }
    const std::vector<std::uint8_t> payload = wire::encodeAlarmEvent(event);
    int sent = 0;
    runOnLoop([&] {
        for (auto &entry : m_connections) {
            Connection &c = *entry.second;
            if (!c.dead && c.loggedIn && c.ip == sel.ip && c.port == port) {
                sendFrame(c, static_cast<std::uint8_t>(wire::MsgType::AlarmEvent), 0, payload, fault);
                ++sent;
            }
        }
    });
    return "sent " + std::to_string(sent);
}

std::string SdkServer::getCommand(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        throw std::runtime_error("usage: sdk-get <ip>[:<port>] time|alarmout|talk|restore|logins|format|encode|disks|fault");
    const Selector sel = parseSelector(args[0]);
    const std::string &field = args[1];
    std::lock_guard lock(m_fleet.mutex);
    SimDevice &device = resolve(m_fleet, sel, args[0]);
    SdkSimState &s = device.sdk;
    if (field == "time") {
        if (!s.timeSet)
            return "none";
        char text[64];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u count=%d", s.time[0], s.time[1], s.time[2],
                      s.time[3], s.time[4], s.time[5], s.timeSetCount);
        return text;
    }
    if (field == "alarmout") {
        std::string text;
        for (int i = 0; i < s.alarmOutputs; ++i) {
            const auto it = s.alarmOut.find(i);
            text += (text.empty() ? "" : " ") + std::to_string(i) + "=" + std::to_string(it == s.alarmOut.end() ? 0 : it->second);
        }
        return text + (text.empty() ? "" : " ") + "switches=" + std::to_string(s.alarmOutSwitches);
    }
    if (field == "talk")
        return "active=" + std::to_string(s.talkActive ? 1 : 0) + " starts=" + std::to_string(s.talkStarts) +
               " stops=" + std::to_string(s.talkStops);
    if (field == "restore")
        return "count=" + std::to_string(s.restoreCount);
    if (field == "logins")
        return "active=" + std::to_string(s.loginsActive) + " total=" + std::to_string(s.loginsTotal) +
               " denied=" + std::to_string(s.loginsDenied) + " logouts=" + std::to_string(s.logouts);
    if (field == "format") {
        if (!s.formatActive)
            return "active=0";
        const wire::FormatStatus st = formatProgress(s, Clock::now());
        return "active=1 disk=" + std::to_string(st.disk) + " percent=" + std::to_string(st.percent) +
               " status=" + std::to_string(st.status);
    }
    if (field == "encode")
        return std::to_string(s.voiceEncode);
    if (field == "disks") {
        std::string text;
        for (const SdkDisk &d : s.disks)
            text += (text.empty() ? "" : " ") + std::to_string(d.capacityMb) + "/" + std::to_string(d.freeMb) + "/" +
                    std::to_string(d.state);
        return text.empty() ? "none" : text;
    }
    if (field == "fault")
        return sdkFaultName(s.fault);
    throw std::runtime_error("unknown field \"" + field + "\"");
}

std::string SdkServer::setCommand(const std::vector<std::string> &args)
{
    if (args.size() < 3)
        throw std::runtime_error("usage: sdk-set <ip>[:<port>] <field> <value>...");
    const Selector sel = parseSelector(args[0]);
    const std::string &field = args[1];
    const std::string &value = args[2];
    const auto single = [&] {
        if (args.size() != 3)
            throw std::runtime_error("\"" + field + "\" takes one value");
    };
    std::lock_guard lock(m_fleet.mutex);
    SdkSimState &s = resolve(m_fleet, sel, args[0]).sdk;
    if (field == "fault") {
        single();
        if (!parseSdkFault(value, s.fault))
            throw std::runtime_error("fault must be none, garbage, close-mid-frame or no-answer");
    } else if (field == "refuse-login") {
        single();
        s.refuseLogin = parseInteger(value, 0, 1) == 1;
    } else if (field == "login-delay-ms") {
        single();
        s.loginDelayMs = static_cast<int>(parseInteger(value, 0, 600000));
    } else if (field == "refuse-output") {
        single();
        s.refusedOutputs = parseList(value, 0, 255);
    } else if (field == "restore-fails") {
        single();
        s.restoreFails = parseInteger(value, 0, 1) == 1;
    } else if (field == "format-speed") {
        single();
        s.formatSpeed = static_cast<int>(parseInteger(value, 0, 100000));
    } else if (field == "format-stall") {
        single();
        s.formatStallAt = value == "none" ? -1 : static_cast<int>(parseInteger(value, 0, 100));
    } else if (field == "format-fail") {
        if (value == "none") {
            single();
            s.formatFailStatus = 0;
        } else {
            if (args.size() != 4)
                throw std::runtime_error("usage: sdk-set <device> format-fail <status 2..5> <at percent> | none");
            s.formatFailStatus = static_cast<int>(parseInteger(value, 2, 5));
            s.formatFailAt = static_cast<int>(parseInteger(args[3], 0, 100));
        }
    } else if (field == "disk") {
        if (args.size() != 6)
            throw std::runtime_error("usage: sdk-set <device> disk <index 0..15> <capacity MB> <free MB> <state 0..3>");
        const auto index = static_cast<std::size_t>(parseInteger(value, 0, 15));
        const auto capacity = static_cast<std::uint32_t>(parseInteger(args[3], 0, 0x7FFFFFFF));
        const auto freeMb = static_cast<std::uint32_t>(parseInteger(args[4], 0, capacity));
        const auto state = static_cast<std::uint32_t>(parseInteger(args[5], 0, 3));
        if (index > s.disks.size())
            throw std::runtime_error("disks are numbered without gaps: next is " + std::to_string(s.disks.size()));
        if (index == s.disks.size())
            s.disks.push_back({});
        s.disks[index] = SdkDisk{capacity, freeMb, state};
    } else if (field == "alarm-on-login") {
        single();
        s.alarmOnLogin = parseList(value, 1, 255);
    } else if (field == "alarm-inputs") {
        single();
        s.alarmInputs = static_cast<int>(parseInteger(value, 0, 255));
    } else if (field == "alarm-outputs") {
        single();
        s.alarmOutputs = static_cast<int>(parseInteger(value, 0, 255));
    } else {
        throw std::runtime_error("unknown field \"" + field + "\"");
    }
    std::string reply = field;
    for (std::size_t i = 2; i < args.size(); ++i)
        reply += " " + args[i];
    return reply;
}

} // namespace devsim

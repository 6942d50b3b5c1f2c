#include "net_server.h"

#include "control_server.h"
#include "fleet.h"

#include "peltnetprotocol/src/auth.h"
#include "peltnetprotocol/src/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace devsim {

namespace w = pelt::wire;
using Clock = std::chrono::steady_clock;

namespace {

/// Above this many open sessions new connections are closed at once.
constexpr std::size_t kMaxConnections = 50000;
/// Unprocessed input a connection may hold (while a delayed login answer is pending).
constexpr std::size_t kMaxInput = 64 * 1024;
/// How long a control verb waits for the session thread to act on it.
constexpr std::chrono::seconds kCommandWait{5};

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

std::string formatUtc(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr)
        return "1970-01-01 00:00:00";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::uint16_t defaultDiscoveryPort()
{
    const char *text = std::getenv("PELT_DISCOVERY_PORT");
    if (text != nullptr) {
        char *end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && v > 0 && v <= 65535)
            return static_cast<std::uint16_t>(v);
    }
    return w::kDiscoveryPort;
}

bool contiguousMask(std::uint32_t mask)
{
    return mask != 0 && ((~mask + 1) & ~mask) == 0;
}

const w::Bytes &junkFrame()
{
    static constexpr char kText[] = "\xFF\xFE\x00\x7Fthis is not a frame of the session protocol";
    static const w::Bytes bytes(kText, kText + sizeof kText - 1);
    return bytes;
}

std::vector<w::Bytes> junkDatagrams(std::uint32_t searchId)
{
    // A reply header that claims more text than any datagram may carry, one that claims more
    // than it holds, and plain text.
    w::Writer tooLong(64);
    tooLong.text("PLTD");
    tooLong.u8(1);
    tooLong.u8(2);
    tooLong.u16(0xFFFF);
    tooLong.u32(searchId);
    tooLong.text("DEVICE-NAME:junk");
    w::Writer shortText(64);
    shortText.text("PLTD");
    shortText.u8(1);
    shortText.u8(2);
    shortText.u16(40);
    shortText.u32(searchId);
    shortText.text("DEVICE-NAME:");
    const std::string plain = "DEVICE-NAME:not a reply";
    return {tooLong.take(), shortText.take(), w::Bytes(plain.begin(), plain.end())};
}

struct Command {
    enum class Kind { Drop, Event } kind = Kind::Drop;
    std::array<std::uint8_t, 6> mac{};
    w::Event event;
    std::promise<int> done;
};

enum class Stage { AwaitStart, AwaitProof, Ready };

struct Connection {
    Fd fd;
    std::array<std::uint8_t, 6> mac{};
    Stage stage = Stage::AwaitStart;
    w::Bytes in;
    w::Bytes out;
    w::LoginStart start;
    w::Nonce deviceNonce{};
    bool holding = false; ///< a delayed login answer waits in `held`; input is not processed
    Clock::time_point holdUntil;
    w::Bytes held;
    bool closeAfterFlush = false;
    bool dead = false;
    Clock::time_point loginDeadline;       ///< closed when not logged in by then
    Clock::time_point lastReceived;
    std::chrono::milliseconds idleLimit{}; ///< logged in: closed after this long with nothing received
};

/// The limits of the device a connection belongs to, as they are now. Caller holds the fleet mutex.
void applyLimits(Connection &c, const NetSimState &net, Clock::time_point accepted)
{
    c.loginDeadline = accepted + std::chrono::milliseconds(net.loginTimeoutMs);
    c.idleLimit = std::chrono::milliseconds(net.idleTimeoutMs);
}

} // namespace

std::string describeNetDevice(const SimDevice &device, std::int64_t nowUtc)
{
    const NetSimState &net = device.net;
    if (!net.rawDescription.empty())
        return net.rawDescription;

    std::string mac = macText(device.mac);
    if (net.lowerCaseMac)
        std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string id = net.deviceId;
    if (id.empty()) {
        id = macText(device.mac);
        id.erase(std::remove(id.begin(), id.end(), ':'), id.end());
    }
    const std::array<std::string, 19> values = {
        device.name,
        net.config,
        net.devType,
        net.update,
        net.jcpVer,
        net.channels,
        net.mode,
        std::to_string(device.port),
        net.webPort,
        id,
        net.verKernel,
        net.verServer,
        net.verWeb,
        device.dhcp ? "DHCP" : "STATIC",
        ipText(device.ip),
        ipText(device.mask),
        ipText(device.gateway),
        mac,
        formatUtc(nowUtc + net.clockOffset),
    };
    std::string text;
    for (std::size_t n = 0; n < values.size(); ++n) {
        const std::size_t i = net.keysOutOfOrder ? values.size() - 1 - n : n;
        const std::string key = kNetDescriptionKeys[i];
        if ((net.noTime && i == 18) || std::find(net.omitKeys.begin(), net.omitKeys.end(), key) != net.omitKeys.end())
            continue;
        text += key;
        text += values[i];
        if (net.trailingBlanks)
            text += "  ";
    }
    return text;
}

struct NetServer::Impl {
    explicit Impl(Fleet &f) : fleet(f) {}

    Fleet &fleet;
    std::uint16_t discoveryPort = defaultDiscoveryPort();

    std::mutex mutex; // guards running and commands
    bool running = false;
    std::vector<std::shared_ptr<Command>> commands;

    struct Listener {
        std::uint32_t ip = 0;
        std::uint16_t port = 0;
        Fd fd;
    };
    Fd udp;
    std::vector<Listener> listeners; // session thread only once started
    /// Loopback mode: each device listens on its own 127/8 address, so the TCP side needs no
    /// wildcard socket; the listeners follow address changes.
    bool perDevice = false;
    std::atomic<bool> listenersDirty{false};
    Clock::time_point nextReconcile;
    Fd stopFd;    // written once by stop(), never drained: both threads see it
    Fd commandFd; // counts queued commands; drained by the session thread
    std::thread discoveryThread;
    std::thread sessionThread;

    std::vector<std::unique_ptr<Connection>> connections; // session thread only

    bool open(const std::string &bindAddress, std::string &error);
    void close();

    // Control side.
    int submit(std::shared_ptr<Command> command);

    // Discovery thread.
    void runDiscovery();
    void answer(const sockaddr_in &to, std::uint32_t destination, std::uint32_t searchId);
    void sendFrom(std::uint32_t deviceIp, const sockaddr_in &to, const w::Bytes &datagram);
    bool pause(std::uint32_t us);

    // Session thread.
    void runSessions();
    void reconcileListeners();
    void acceptAll(int listenFd);
    void readFrom(Connection &c);
    void processInput(Connection &c);
    void handle(Connection &c, const w::FrameHeader &header, const w::Bytes &payload);
    void reply(Connection &c, const SimDevice &device, std::uint8_t type, w::Status status, std::uint32_t seq,
               const w::Bytes &payload);
    void flush(Connection &c);
    void runCommands();
};

namespace {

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

} // namespace

bool NetServer::Impl::open(const std::string &bindAddress, std::string &error)
{
    std::uint32_t ip = 0;
    if (!parseIp(bindAddress, ip)) {
        error = "not an IPv4 address: \"" + bindAddress + "\"";
        return false;
    }
    udp = bindSocket(SOCK_DGRAM, ip, discoveryPort, error);
    if (!udp.valid())
        return false;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(udp.get(), reinterpret_cast<sockaddr *>(&bound), &len);
    discoveryPort = ntohs(bound.sin_port);
    perDevice = (ip >> 24) == 127;
    if (perDevice) {
        reconcileListeners();
    } else {
        std::set<std::uint16_t> ports;
        {
            std::lock_guard lock(fleet.mutex);
            for (const SimDevice &d : fleet.devices) {
                if (d.family == Family::Net)
                    ports.insert(d.port);
            }
        }
        for (std::uint16_t port : ports) {
            Fd listener = bindSocket(SOCK_STREAM, ip, port, error);
            if (!listener.valid())
                return false;
            listeners.push_back({ip, port, std::move(listener)});
        }
    }
    stopFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    commandFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stopFd.valid() || !commandFd.valid()) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void NetServer::Impl::close()
{
    connections.clear();
    listeners.clear();
    udp.reset();
}

int NetServer::Impl::submit(std::shared_ptr<Command> command)
{
    std::future<int> done = command->done.get_future();
    {
        std::lock_guard lock(mutex);
        if (!running)
            throw std::runtime_error("net server not running");
        commands.push_back(std::move(command));
        // Written under the lock: stop() closes the descriptor only after clearing `running`.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(commandFd.get(), &one, sizeof one);
    }
    if (done.wait_for(kCommandWait) != std::future_status::ready)
        throw std::runtime_error("net server busy");
    return done.get();
}

// ---- discovery -------------------------------------------------------------------------------

void NetServer::Impl::runDiscovery()
{
    pthread_setname_np(pthread_self(), "net-discovery");
    std::uint8_t buffer[256];
    for (;;) {
        pollfd fds[2] = {{udp.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        for (int i = 0; i < 256; ++i) {
            sockaddr_in from{};
            iovec iov{buffer, sizeof buffer};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(udp.get(), &msg, 0);
            if (n < 0)
                break;
            // The address the request was sent to decides which devices it is for.
            std::uint32_t destination = 0xFFFFFFFFu;
            for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(cm), sizeof info);
                    destination = ntohl(info.ipi_addr.s_addr);
                }
            }
            w::DiscoveryRequest request;
            if (w::decodeDiscoveryRequest(w::ByteView(buffer, static_cast<std::size_t>(n)), request) ==
                w::DecodeError::None)
                answer(from, destination, request.searchId);
        }
    }
}

// A device answers a request sent to the limited broadcast address, to its subnet's directed
// broadcast or to its own address. On loopback, which has no broadcast, the one discovery
// socket stands for the segment: every device answers what reaches it.
void NetServer::Impl::answer(const sockaddr_in &to, std::uint32_t destination, std::uint32_t searchId)
{
    struct Answer {
        std::uint32_t ip;
        w::Bytes datagram;
        int copies;
        bool garbage;
    };
    std::vector<Answer> answers;
    std::uint32_t intervalUs = 0;
    {
        const std::int64_t now = std::time(nullptr);
        std::lock_guard lock(fleet.mutex);
        intervalUs = fleet.replyIntervalUs;
        for (const SimDevice &d : fleet.devices) {
            if (d.family != Family::Net || d.net.offline)
                continue;
            const bool forThisDevice = perDevice || destination == 0xFFFFFFFFu || destination == d.ip ||
                                       destination == (d.ip | ~d.mask);
            if (!forThisDevice)
                continue;
            answers.push_back({d.ip, w::encodeDiscoveryReply({searchId, describeNetDevice(d, now)}), d.net.replyCopies,
                               d.net.garbageDiscovery});
        }
    }
    for (const Answer &a : answers) {
        if (a.garbage) {
            for (const w::Bytes &junk : junkDatagrams(searchId))
                sendFrom(a.ip, to, junk);
        }
        for (int i = 0; i < a.copies && !a.datagram.empty(); ++i)
            sendFrom(a.ip, to, a.datagram);
        if (intervalUs > 0 && !pause(intervalUs))
            return;
    }
}

// The answer leaves from the device's own address when that address is local (a namespace with
// a local route for the fleet's prefix); otherwise from the socket's address.
void NetServer::Impl::sendFrom(std::uint32_t deviceIp, const sockaddr_in &to, const w::Bytes &datagram)
{
    iovec iov{const_cast<std::uint8_t *>(datagram.data()), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in *>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(deviceIp);
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    if (::sendmsg(udp.get(), &msg, 0) >= 0)
        return;
    ::sendto(udp.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

/// Waits between answers; false when stopping.
bool NetServer::Impl::pause(std::uint32_t us)
{
    pollfd p{stopFd.get(), POLLIN, 0};
    const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return ::ppoll(&p, 1, &ts, nullptr) == 0;
}

// ---- sessions --------------------------------------------------------------------------------

void NetServer::Impl::reconcileListeners()
{
    std::set<std::pair<std::uint32_t, std::uint16_t>> wanted;
    {
        std::lock_guard lock(fleet.mutex);
        for (const SimDevice &d : fleet.devices) {
            if (d.family == Family::Net && (d.ip >> 24) == 127)
                wanted.insert({d.ip, d.port});
        }
    }
    std::erase_if(listeners, [&](const Listener &l) { return wanted.erase({l.ip, l.port}) == 0; });
    for (const auto &[ip, port] : wanted) {
        std::string error;
        // A failed bind (the port is taken) leaves that device unreachable until the next try.
        Fd fd = bindSocket(SOCK_STREAM, ip, port, error);
        if (fd.valid())
            listeners.push_back({ip, port, std::move(fd)});
    }
    nextReconcile = Clock::now() + std::chrono::seconds(1);
}

void NetServer::Impl::runSessions()
{
    pthread_setname_np(pthread_self(), "net-sessions");
    std::vector<pollfd> fds;
    for (;;) {
        auto now = Clock::now();
        auto wakeAt = now + std::chrono::milliseconds(500);
        for (auto &c : connections) {
            if (c->stage != Stage::Ready ? now >= c->loginDeadline : now - c->lastReceived >= c->idleLimit)
                c->dead = true; // a plain close: the device's login and idle limits
            if (c->dead)
                continue;
            wakeAt = std::min(wakeAt, c->stage != Stage::Ready ? c->loginDeadline : c->lastReceived + c->idleLimit);
            if (c->holding && now >= c->holdUntil) {
                c->holding = false;
                c->out.insert(c->out.end(), c->held.begin(), c->held.end());
                c->held.clear();
                processInput(*c);
                flush(*c);
            }
            if (c->holding)
                wakeAt = std::min(wakeAt, c->holdUntil);
        }
        std::erase_if(connections, [](const std::unique_ptr<Connection> &c) { return c->dead; });
        if (perDevice && (listenersDirty.exchange(false) || now >= nextReconcile))
            reconcileListeners();

        fds.clear();
        fds.push_back({stopFd.get(), POLLIN, 0});
        fds.push_back({commandFd.get(), POLLIN, 0});
        for (const Listener &l : listeners)
            fds.push_back({l.fd.get(), POLLIN, 0});
        const std::size_t firstConnection = fds.size();
        for (const auto &c : connections)
            fds.push_back({c->fd.get(), static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});

        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, waitMs)));
        if (n < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        if (n <= 0)
            continue;
        if (fds[1].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(commandFd.get(), &count, sizeof count);
            runCommands();
        }
        const std::size_t polled = connections.size();
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (fds[2 + i].revents != 0)
                acceptAll(listeners[i].fd.get());
        }
        for (std::size_t i = 0; i < polled; ++i) {
            Connection &c = *connections[i];
            if (!c.dead && (fds[firstConnection + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                readFrom(c);
        }
        // Listen on a changed address before the answer that confirms the change goes out, so
        // the client can reach the device there as soon as it hears back.
        if (perDevice && listenersDirty.exchange(false))
            reconcileListeners();
        for (auto &c : connections) {
            if (!c->dead && !c->out.empty())
                flush(*c);
        }
    }
}

void NetServer::Impl::acceptAll(int listenFd)
{
    for (int i = 0; i < 256; ++i) {
        Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid())
            return;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
            connections.size() >= kMaxConnections)
            continue;
        const std::uint32_t ip = ntohl(local.sin_addr.s_addr);
        const std::uint16_t port = ntohs(local.sin_port);
        auto c = std::make_unique<Connection>();
        bool found = false;
        {
            std::lock_guard lock(fleet.mutex);
            for (const SimDevice &d : fleet.devices) {
                if (d.family == Family::Net && d.ip == ip && d.port == port) {
                    found = !d.net.offline;
                    c->mac = d.mac;
                    c->lastReceived = Clock::now();
                    applyLimits(*c, d.net, c->lastReceived);
                    break;
                }
            }
        }
        if (!found)
            continue; // no device at that address (or it is offline): the connection just closes
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->fd = std::move(fd);
        connections.push_back(std::move(c));
    }
}

void NetServer::Impl::readFrom(Connection &c)
{
    std::uint8_t chunk[8192];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            c.dead = true;
            return;
        }
        if (n < 0)
            break;
        c.lastReceived = Clock::now();
        c.in.insert(c.in.end(), chunk, chunk + n);
        if (c.in.size() > kMaxInput) {
            c.dead = true;
            return;
        }
    }
    processInput(c);
}

void NetServer::Impl::processInput(Connection &c)
{
    while (!c.dead && !c.holding && !c.closeAfterFlush) {
        w::FrameHeader header;
        w::DecodeError error = w::DecodeError::None;
        const w::FrameScan scan = w::scanFrame(c.in, header, error);
        if (scan == w::FrameScan::Malformed) {
            c.dead = true;
            return;
        }
        if (scan == w::FrameScan::NeedMore)
            return;
        const auto begin = c.in.begin() + static_cast<std::ptrdiff_t>(w::kFrameHeaderSize);
        const auto end = begin + static_cast<std::ptrdiff_t>(header.length);
        const w::Bytes payload(begin, end);
        c.in.erase(c.in.begin(), end);
        handle(c, header, payload);
    }
}

void NetServer::Impl::reply(Connection &c, const SimDevice &device, std::uint8_t type, w::Status status,
                            std::uint32_t seq, const w::Bytes &payload)
{
    if (device.net.garbageSession) {
        c.out.insert(c.out.end(), junkFrame().begin(), junkFrame().end());
        return;
    }
    const w::Bytes frame = w::encodeFrame(static_cast<std::uint8_t>(type | w::kReplyBit),
                                          static_cast<std::uint8_t>(status), seq, payload);
    c.out.insert(c.out.end(), frame.begin(), frame.end());
}

void NetServer::Impl::handle(Connection &c, const w::FrameHeader &header, const w::Bytes &payload)
{
    std::lock_guard lock(fleet.mutex);
    const int index = fleet.findByMac(c.mac, Family::Net);
    if (index < 0 || fleet.devices[static_cast<std::size_t>(index)].net.offline) {
        c.dead = true;
        return;
    }
    SimDevice &d = fleet.devices[static_cast<std::size_t>(index)];
    NetSimState &net = d.net;
    if (net.silent || (header.type & w::kReplyBit) != 0)
        return;
    const auto type = static_cast<w::MessageType>(header.type);
    auto answer = [&](w::Status status, const w::Bytes &body = {}) { reply(c, d, header.type, status, header.seq, body); };

    // Limits changed by the control channel apply to connections already open; the login limit
    // still counts from the accept.
    c.idleLimit = std::chrono::milliseconds(net.idleTimeoutMs);

    // Before the login is complete only its next step is taken; anything else is answered once
    // and the connection closed.
    const auto refuseBeforeLogin = [&](w::Status status) {
        answer(status);
        c.closeAfterFlush = true;
    };
    if (c.stage != Stage::Ready && type == w::MessageType::Bye) {
        c.dead = true;
        return;
    }
    switch (c.stage) {
    case Stage::AwaitStart: {
        if (type != w::MessageType::LoginStart) {
            refuseBeforeLogin(w::Status::Denied);
            return;
        }
        if (w::decodeLoginStart(payload, c.start) != w::DecodeError::None) {
            refuseBeforeLogin(w::Status::BadRequest);
            return;
        }
        if (!pelt::auth::randomNonce(c.deviceNonce)) {
            c.dead = true;
            return;
        }
        answer(w::Status::Ok, w::encodeChallenge(c.deviceNonce));
        c.stage = Stage::AwaitProof;
        return;
    }
    case Stage::AwaitProof: {
        w::Proof proof;
        if (type != w::MessageType::LoginProof) {
            refuseBeforeLogin(w::Status::Denied);
            return;
        }
        if (w::decodeProof(payload, proof) != w::DecodeError::None) {
            refuseBeforeLogin(w::Status::BadRequest);
            return;
        }
        const auto expected = pelt::auth::proof(pelt::auth::Role::Client, d.password, c.start.user,
                                                c.start.clientNonce, c.deviceNonce);
        const bool good = expected && c.start.user == d.user && pelt::auth::proofsEqual(proof, *expected);
        const std::size_t before = c.out.size();
        if (net.refuseLogin || !good) {
            ++net.failedLogins;
            answer(net.refuseLogin ? w::Status::Refused : w::Status::Denied);
            c.closeAfterFlush = true;
        } else {
            const auto mine = pelt::auth::proof(pelt::auth::Role::Device, d.password, c.start.user,
                                                c.start.clientNonce, c.deviceNonce);
            ++net.logins;
            answer(w::Status::Ok, w::encodeProof(*mine));
            c.stage = Stage::Ready;
        }
        if (net.loginDelayMs > 0) {
            c.held.assign(c.out.begin() + static_cast<std::ptrdiff_t>(before), c.out.end());
            c.out.resize(before);
            c.holding = true;
            c.holdUntil = Clock::now() + std::chrono::milliseconds(net.loginDelayMs);
        }
        return;
    }
    case Stage::Ready:
        break;
    }

    switch (type) {
    case w::MessageType::Ping:
        answer(w::Status::Ok);
        return;
    case w::MessageType::Bye:
        c.dead = true;
        return;
    case w::MessageType::GetNetConfig: {
        if (net.refuseGet) {
            answer(w::Status::Refused);
            return;
        }
        w::NetConfig config;
        config.ip = d.ip;
        config.mask = d.mask;
        config.gateway = d.gateway;
        config.dns = net.dns;
        config.mac = d.mac;
        config.dhcp = d.dhcp;
        answer(w::Status::Ok, w::encodeNetConfig(config));
        return;
    }
    case w::MessageType::SetNetConfig: {
        w::NetConfigChange change;
        if (w::decodeNetConfigChange(payload, change) != w::DecodeError::None) {
            answer(w::Status::BadRequest);
            return;
        }
        if (net.refuseSet) {
            answer(w::Status::Refused);
            return;
        }
        const w::NetConfig &v = change.config;
        const std::uint32_t ip = (change.fields & w::NetFieldAddress) ? v.ip : d.ip;
        const std::uint32_t mask = (change.fields & w::NetFieldMask) ? v.mask : d.mask;
        if (ip == 0 || ip >= 0xE0000000u || (ip >> 24) == 0 || !contiguousMask(mask)) {
            answer(w::Status::BadRequest);
            return;
        }
        // A valid hardware address, but the device's own is fixed.
        if ((change.fields & w::NetFieldHardware) && v.mac != d.mac) {
            answer(w::Status::Refused);
            return;
        }
        for (const SimDevice &other : fleet.devices) {
            if (&other != &d && other.family == Family::Net && other.ip == ip && other.port == d.port) {
                answer(w::Status::Conflict);
                return;
            }
        }
        d.ip = ip;
        d.mask = mask;
        if (change.fields & w::NetFieldGateway)
            d.gateway = v.gateway;
        if (change.fields & w::NetFieldDns)
            net.dns = v.dns;
        d.dhcp = v.dhcp;
        ++net.configChanges;
        listenersDirty = true;
        answer(w::Status::Ok);
        return;
    }
    case w::MessageType::SetTime: {
        std::uint32_t seconds = 0;
        if (w::decodeSetTime(payload, seconds) != w::DecodeError::None) {
            answer(w::Status::BadRequest);
            return;
        }
        if (net.refuseTime) {
            answer(w::Status::Refused);
            return;
        }
        net.timeWasSet = true;
        net.timeSet = seconds;
        net.clockOffset = static_cast<std::int64_t>(seconds) - static_cast<std::int64_t>(std::time(nullptr));
        answer(w::Status::Ok);
        return;
    }
    case w::MessageType::Talk: {
        w::TalkSwitch talk;
        if (w::decodeTalk(payload, talk) != w::DecodeError::None) {
            answer(w::Status::BadRequest);
            return;
        }
        if (net.refuseTalk) {
            answer(w::Status::Refused);
            return;
        }
        (talk.kind == w::TalkKind::Window ? net.talkWindow : net.talk) = talk.on;
        answer(w::Status::Ok);
        return;
    }
    case w::MessageType::RestoreFactory:
        if (net.refuseRestore) {
            answer(w::Status::Refused);
            return;
        }
        ++net.restores;
        answer(w::Status::Ok);
        return;
    case w::MessageType::LoginStart:
    case w::MessageType::LoginProof:
    case w::MessageType::Event:
        answer(w::Status::BadRequest);
        return;
    }
    answer(w::Status::Unsupported);
}

void NetServer::Impl::flush(Connection &c)
{
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        c.dead = true;
        return;
    }
    if (c.closeAfterFlush && !c.holding)
        c.dead = true;
}

void NetServer::Impl::runCommands()
{
    std::vector<std::shared_ptr<Command>> pending;
    {
        std::lock_guard lock(mutex);
        pending.swap(commands);
    }
    for (const auto &command : pending) {
        int count = 0;
        for (auto &c : connections) {
            if (c->dead || c->mac != command->mac)
                continue;
            if (command->kind == Command::Kind::Drop) {
                // A zero linger turns the close into a reset: the abrupt loss a power cut or
                // cable pull looks like to the client.
                const linger hard{1, 0};
                ::setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                c->fd.reset();
                c->dead = true;
                ++count;
            } else if (c->stage == Stage::Ready) {
                const w::Bytes frame =
                    w::encodeFrame(w::MessageType::Event, w::Status::Ok, 0, w::encodeEvent(command->event));
                c->out.insert(c->out.end(), frame.begin(), frame.end());
                flush(*c);
                ++count;
            }
        }
        command->done.set_value(count);
    }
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
    m_impl->discoveryPort = port;
}

std::uint16_t NetServer::discoveryPort() const
{
    return m_impl->discoveryPort;
}

namespace {

std::uint32_t ipArgument(const std::string &text)
{
    std::uint32_t ip = 0;
    if (!parseIp(text, ip))
        throw std::runtime_error("not an IPv4 address: \"" + text + "\"");
    return ip;
}

/// The MAC of the net device at `ip`, or throws. Caller holds the fleet mutex.
SimDevice &deviceAt(Fleet &fleet, const std::string &ipTextArg)
{
    const int index = fleet.findByIp(ipArgument(ipTextArg), Family::Net);
    if (index < 0)
        throw std::runtime_error("no net device at " + ipTextArg);
    return fleet.devices[static_cast<std::size_t>(index)];
}

std::int32_t intArgument(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        throw std::runtime_error("not a number: \"" + text + "\"");
    return static_cast<std::int32_t>(v);
}

} // namespace

bool NetServer::start(const std::string &bindAddress, std::string &error)
{
    Impl &impl = *m_impl;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.running) {
            error = "already running";
            return false;
        }
    }
    if (!impl.open(bindAddress, error)) {
        impl.close();
        return false;
    }
    {
        std::lock_guard lock(impl.mutex);
        impl.running = true;
    }
    impl.discoveryThread = std::thread(&Impl::runDiscovery, &impl);
    impl.sessionThread = std::thread(&Impl::runSessions, &impl);

    // Handlers hold the implementation alive, so a verb racing stop() finds a stopped server
    // rather than a destroyed one.
    const std::shared_ptr<Impl> shared = m_impl;
    Fleet &fleet = m_fleet;
    auto macOf = [&fleet](const std::string &ip) {
        std::lock_guard lock(fleet.mutex);
        return deviceAt(fleet, ip).mac;
    };
    m_control.addCommand("net-drop", [shared, macOf](const std::vector<std::string> &args) {
        if (args.size() != 1)
            throw std::runtime_error("usage: net-drop <ip>");
        auto command = std::make_shared<Command>();
        command->kind = Command::Kind::Drop;
        command->mac = macOf(args[0]);
        return std::to_string(shared->submit(command)) + " dropped";
    });
    m_control.addCommand("net-event", [shared, macOf](const std::vector<std::string> &args) {
        if (args.size() != 2 && args.size() != 5)
            throw std::runtime_error("usage: net-event <ip> <code> [v1 v3 v4]");
        auto command = std::make_shared<Command>();
        command->kind = Command::Kind::Event;
        command->mac = macOf(args[0]);
        command->event.code = intArgument(args[1]);
        if (args.size() == 5) {
            command->event.value1 = intArgument(args[2]);
            command->event.value3 = intArgument(args[3]);
            command->event.value4 = intArgument(args[4]);
        }
        return std::to_string(shared->submit(command)) + " sent";
    });
    m_control.addCommand("net-get", [&fleet](const std::vector<std::string> &args) {
        if (args.size() != 2)
            throw std::runtime_error("usage: net-get <ip> <field>");
        std::string field = args[1];
        if (field == "time")
            field = "timeSet";
        else if (field == "restore")
            field = "restores";
        std::lock_guard lock(fleet.mutex);
        const SimDevice &d = deviceAt(fleet, args[0]);
        std::string value;
        std::string netError;
        if (getNetField(d.net, field, value, netError))
            return value;
        std::string commonError;
        if (field != "password" && getDeviceField(d, field, value, commonError))
            return value;
        throw std::runtime_error(netError);
    });
    m_control.addCommand("net-set", [shared, &fleet](const std::vector<std::string> &args) {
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
            dropSessions = args[1] == "offline" && d.net.offline;
        }
        if (dropSessions) {
            auto command = std::make_shared<Command>();
            command->kind = Command::Kind::Drop;
            command->mac = mac;
            shared->submit(command);
        }
        return std::string("set");
    });
    m_control.addCommand("net-describe", [&fleet](const std::vector<std::string> &args) {
        if (args.size() != 1)
            throw std::runtime_error("usage: net-describe <ip>");
        std::lock_guard lock(fleet.mutex);
        std::string text = describeNetDevice(deviceAt(fleet, args[0]), std::time(nullptr));
        // One reply line: control bytes would break the framing of the channel.
        for (char &ch : text) {
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
                ch = '?';
        }
        return text;
    });
    return true;
}

void NetServer::stop()
{
    Impl &impl = *m_impl;
    {
        std::lock_guard lock(impl.mutex);
        if (!impl.running)
            return;
        impl.running = false;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl.stopFd.get(), &one, sizeof one);
    impl.discoveryThread.join();
    impl.sessionThread.join();
    // Commands queued after the session thread's last look: answer them so no verb waits.
    {
        std::lock_guard lock(impl.mutex);
        for (const auto &command : impl.commands)
            command->done.set_value(0);
        impl.commands.clear();
    }
    impl.close();
    impl.stopFd.reset();
    impl.commandFd.reset();
}

} // namespace devsim

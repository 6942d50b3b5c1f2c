#include "net_session_server.h"

#include "fleet.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace devsim {

namespace w = pelt::wire;

namespace {

/// Above this many open sessions new connections are closed at once.
constexpr std::size_t kMaxConnections = 50000;
/// Unprocessed input a connection may hold (while a delayed login answer is pending).
constexpr std::size_t kMaxInput = 64 * 1024;
/// Slots of the poll set before the listeners: the stop descriptor and the command queue's.
constexpr std::size_t kFirstListener = 2;

/// The loop looks round at least this often, whatever else falls due.
constexpr std::chrono::milliseconds kMaxWait{500};
/// How often the loop looks whether a cut frame has reached the peer.
constexpr std::chrono::milliseconds kResetPoll{2};

} // namespace

NetSessionServer::NetSessionServer(Fleet &fleet, NetCommandQueue &commands) : m_fleet(fleet), m_commands(commands) {}

bool NetSessionServer::open(std::uint32_t bindIp, std::string &error)
{
    m_perDevice = isLoopback(bindIp);
    if (m_perDevice) {
        reconcileListeners();
        return true;
    }
    std::set<std::uint16_t> ports;
    {
        std::lock_guard lock(m_fleet.mutex);
        for (const SimDevice &d : m_fleet.devices) {
            if (d.family == Family::Net)
                ports.insert(d.port);
        }
    }
    for (std::uint16_t port : ports) {
        Fd listener = bindSocket(SOCK_STREAM, bindIp, port, error);
        if (!listener.valid())
            return false;
        m_listeners.push_back({bindIp, port, std::move(listener)});
    }
    return true;
}

void NetSessionServer::close()
{
    m_sessions.clear();
    m_listeners.clear();
}

void NetSessionServer::reconcileListeners()
{
    std::set<std::pair<std::uint32_t, std::uint16_t>> wanted;
    {
        std::lock_guard lock(m_fleet.mutex);
        for (const SimDevice &d : m_fleet.devices) {
            if (d.family == Family::Net && isLoopback(d.ip))
                wanted.insert({d.ip, d.port});
        }
    }
    std::erase_if(m_listeners, [&](const Listener &l) { return wanted.erase({l.ip, l.port}) == 0; });
    for (const auto &[ip, port] : wanted) {
        std::string error;
        // A failed bind (the port is taken) leaves that device unreachable until the next try.
        Fd fd = bindSocket(SOCK_STREAM, ip, port, error);
        if (fd.valid())
            m_listeners.push_back({ip, port, std::move(fd)});
    }
    m_nextReconcile = Clock::now() + std::chrono::seconds(1);
}

void NetSessionServer::run(int stopFd)
{
    pthread_setname_np(pthread_self(), "net-sessions");
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        const auto wakeAt = serviceTimers(now);
        std::erase_if(m_sessions, [](const std::unique_ptr<NetSession> &s) { return s->dead; });
        if (m_perDevice && (m_listenersDirty.exchange(false) || now >= m_nextReconcile))
            reconcileListeners();

        collectPollSet(fds, stopFd);
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, waitMs)));
        if (n < 0 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        if (n <= 0)
            continue;
        serveReady(fds);
    }
}

NetSessionServer::Clock::time_point NetSessionServer::serviceTimers(Clock::time_point now)
{
    auto wakeAt = now + kMaxWait;
    for (auto &s : m_sessions) {
        if (s->dead)
            continue;
        if (!s->later.empty() && releaseNetOutput(*s, now))
            flush(*s);
        if (s->holding && now >= s->holdUntil) {
            s->holding = false;
            processNetInput(*s, m_fleet, m_listenersDirty);
            flush(*s);
        }
        if (s->dead)
            continue;
        if (!s->later.empty()) {
            // A slow device does not time out a client still waiting for its answer.
            wakeAt = std::min(wakeAt, s->later.front().due);
            continue;
        }
        if (s->resetAfterFlush && s->out.empty()) {
            finishReset(*s, now);
            wakeAt = std::min(wakeAt, now + kResetPoll);
            continue;
        }
        // The idle limit counts from the later of the last frame received and the last answer
        // held back and released.
        const auto idleFrom = std::max(s->lastReceived, s->lastRelease);
        if (s->stage != NetStage::Ready ? now >= s->loginDeadline : now - idleFrom >= s->idleLimit) {
            s->dead = true; // a plain close: the device's login and idle limits
            continue;
        }
        wakeAt = std::min(wakeAt, s->stage != NetStage::Ready ? s->loginDeadline : idleFrom + s->idleLimit);
    }
    return wakeAt;
}

void NetSessionServer::collectPollSet(std::vector<pollfd> &fds, int stopFd) const
{
    fds.clear();
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({m_commands.wakeFd.get(), POLLIN, 0});
    for (const Listener &l : m_listeners)
        fds.push_back({l.fd.get(), POLLIN, 0});
    for (const auto &s : m_sessions)
        fds.push_back({s->fd.get(), static_cast<short>(POLLIN | (s->out.empty() ? 0 : POLLOUT)), 0});
}

void NetSessionServer::serveReady(const std::vector<pollfd> &fds)
{
    if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(m_commands.wakeFd.get(), &count, sizeof count);
        runCommands();
    }
    // Sessions accepted below were not polled; the poll set's session slots follow the listeners.
    const std::size_t polled = m_sessions.size();
    const std::size_t firstSession = kFirstListener + m_listeners.size();
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if (fds[kFirstListener + i].revents != 0)
            acceptAll(m_listeners[i].fd.get());
    }
    for (std::size_t i = 0; i < polled; ++i) {
        NetSession &s = *m_sessions[i];
        if (!s.dead && (fds[firstSession + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            readFrom(s);
    }
    // Listen on a changed address before the answer that confirms the change goes out, so
    // the client can reach the device there as soon as it hears back.
    if (m_perDevice && m_listenersDirty.exchange(false))
        reconcileListeners();
    for (auto &s : m_sessions) {
        if (!s->dead && !s->out.empty())
            flush(*s);
    }
}

void NetSessionServer::acceptAll(int listenFd)
{
    for (int i = 0; i < 256; ++i) {
        Fd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid())
            return;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
            m_sessions.size() >= kMaxConnections)
            continue;
        const std::uint32_t ip = ntohl(local.sin_addr.s_addr);
        const std::uint16_t port = ntohs(local.sin_port);
        auto s = std::make_unique<NetSession>();
        bool found = false;
        bool down = false;
        {
            std::lock_guard lock(m_fleet.mutex);
            for (const SimDevice &d : m_fleet.devices) {
                if (d.family == Family::Net && d.ip == ip && d.port == port) {
                    s->lastReceived = Clock::now();
                    down = d.isDown(s->lastReceived);
                    found = !d.net.offline && !down;
                    s->mac = d.mac;
                    applyNetLimits(*s, d.net, s->lastReceived);
                    break;
                }
            }
        }
        if (down) {
            // Restarting: the connection is refused (reset at once).
            const linger hard{1, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            continue;
        }
        if (!found)
            continue; // no device at that address (or it is offline): the connection just closes
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        s->fd = std::move(fd);
        m_sessions.push_back(std::move(s));
    }
}

void NetSessionServer::readFrom(NetSession &s)
{
    std::uint8_t chunk[8192];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(s.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            s.dead = true;
            return;
        }
        if (n < 0)
            break;
        s.lastReceived = Clock::now();
        s.in.insert(s.in.end(), chunk, chunk + n);
        if (s.in.size() > kMaxInput) {
            s.dead = true;
            return;
        }
    }
    processNetInput(s, m_fleet, m_listenersDirty);
}

void NetSessionServer::flush(NetSession &s)
{
    while (!s.out.empty()) {
        const ssize_t n = ::send(s.fd.get(), s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s.out.erase(s.out.begin(), s.out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        s.dead = true;
        return;
    }
    if (!s.later.empty())
        return;
    if (s.resetAfterFlush)
        finishReset(s, Clock::now());
    else if (s.closeAfterFlush && !s.holding)
        s.dead = true;
}

void NetSessionServer::finishReset(NetSession &s, Clock::time_point now)
{
    // A reset throws away what the peer has not acknowledged; wait (briefly) until it has the
    // cut frame, so what it sees is half a frame and then the reset.
    int unacknowledged = 0;
    if (now < s.resetDeadline && ::ioctl(s.fd.get(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0)
        return;
    resetNetSession(s);
}

void NetSessionServer::runCommands()
{
    std::vector<std::shared_ptr<NetCommand>> pending;
    {
        std::lock_guard lock(m_commands.mutex);
        pending.swap(m_commands.commands);
    }
    for (const auto &command : pending)
        command->done.set_value(runCommand(*command));
}

int NetSessionServer::runCommand(const NetCommand &command)
{
    NetSimState net; // the device's faults and delays shape the events it pushes
    if (command.kind == NetCommand::Kind::Event) {
        std::lock_guard lock(m_fleet.mutex);
        const int index = m_fleet.findByMac(command.mac, Family::Net);
        if (index >= 0)
            net = m_fleet.devices[static_cast<std::size_t>(index)].net;
    }
    int count = 0;
    for (auto &s : m_sessions) {
        if (s->dead || (command.kind != NetCommand::Kind::DropAll && s->mac != command.mac))
            continue;
        if (command.kind != NetCommand::Kind::Event) {
            resetNetSession(*s);
            ++count;
        } else if (s->stage == NetStage::Ready) {
            const w::Bytes frame =
                w::encodeFrame(w::MessageType::Event, w::Status::Ok, 0, w::encodeEvent(command.event));
            queueNetOutput(*s, net, frame);
            flush(*s);
            ++count;
        }
    }
    return count;
}

} // namespace devsim

#include "connector.h"

#include "auth.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <queue>
#include <utility>

namespace vardasdk {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 1000000 ? 1000000 : left);
}

class Socket {
public:
    Socket() = default;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() { reset(); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

/// One login on its way: the socket of its current try and where the exchange stands. Every step
/// is taken when the socket is ready, so any number of logins share one thread and one epoll set.
struct Attempt {
    enum class Phase { Connecting, Challenge, Reply, Config, Finished };

    const LoginTarget *target = nullptr;
    sockaddr_in addr{};
    Phase phase = Phase::Finished;
    unsigned triesLeft = 0;
    unsigned generation = 0; ///< counts tries, so a deadline of an earlier try is ignored
    Clock::time_point deadline;
    Socket sock;
    std::uint32_t watched = 0; ///< epoll events asked for now
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> kept; ///< frames that came before the configuration reply, for the event thread
    std::vector<std::uint8_t> out;
    std::size_t outSent = 0;
    wire::Nonce deviceNonce{};
    wire::Nonce clientNonce{};
    bool everConnected = false;
    bool connectTimedOut = false;
    LoginResult result;
};

class LoginRound {
public:
    LoginRound(const std::vector<LoginTarget> &targets, std::chrono::milliseconds wait, unsigned tries,
               const LoggedIn &loggedIn)
        : m_attempts(targets.size()), m_wait(wait), m_tries(tries == 0 ? 1 : tries), m_loggedIn(loggedIn)
    {
        for (std::size_t i = 0; i < targets.size(); ++i)
            m_attempts[i].target = &targets[i];
    }

    std::vector<LoginResult> run()
    {
        m_epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        m_events.resize(std::min<std::size_t>(std::max<std::size_t>(m_attempts.size(), 1), 256));
        std::size_t started = 0;
        for (Attempt &a : m_attempts) {
            a.result.outcome = LoginOutcome::Unreachable;
            const LoginTarget &t = *a.target;
            a.addr.sin_family = AF_INET;
            a.addr.sin_port = htons(t.port);
            if (::inet_pton(AF_INET, t.address.c_str(), &a.addr.sin_addr) != 1 || t.user.size() > wire::kMaxUserLength) {
                a.result.outcome = LoginOutcome::BadArgument;
                continue;
            }
            if (m_epoll.get() < 0) // no epoll set: every try fails as a socket that cannot open would
                continue;
            a.triesLeft = m_tries;
            ++m_open;
            startTry(a);
            // Connecting thousands takes a while: the devices that answer meanwhile are served
            // between the starts, so that their logins are on their way early.
            if (++started % kStartBatch == 0)
                serve(0);
        }
        while (m_open > 0) {
            const int timeout = expireDue();
            if (m_open == 0)
                break;
            serve(timeout);
        }
        std::vector<LoginResult> results;
        results.reserve(m_attempts.size());
        for (Attempt &a : m_attempts)
            results.push_back(std::move(a.result));
        return results;
    }

private:
    using Due = std::pair<Clock::time_point, std::pair<std::size_t, unsigned>>;
    static constexpr std::size_t kStartBatch = 64;

    /// Waits at most `timeout` ms (-1: no limit) for ready sockets and takes each one's step.
    void serve(int timeout)
    {
        const int n = ::epoll_wait(m_epoll.get(), m_events.data(), static_cast<int>(m_events.size()), timeout);
        for (int i = 0; i < n; ++i)
            handle(m_attempts[m_events[i].data.u64], m_events[i].events);
    }

    std::size_t indexOf(const Attempt &a) const { return static_cast<std::size_t>(&a - m_attempts.data()); }

    void watch(Attempt &a, std::uint32_t events)
    {
        if (a.watched == events)
            return;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = indexOf(a);
        ::epoll_ctl(m_epoll.get(), a.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, a.sock.get(), &ev);
        a.watched = events;
    }

    void startTry(Attempt &a)
    {
        --a.triesLeft;
        ++a.generation;
        // One wait covers connecting and the login exchange of this try.
        a.deadline = Clock::now() + m_wait;
        m_due.push({a.deadline, {indexOf(a), a.generation}});
        a.in.clear();
        a.kept.clear();
        a.out.clear();
        a.outSent = 0;
        a.watched = 0;
        a.sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (a.sock.get() < 0)
            return connectFailed(a, false);
        const int one = 1;
        ::setsockopt(a.sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(a.sock.get(), reinterpret_cast<const sockaddr *>(&a.addr), sizeof a.addr) == 0)
            return connected(a);
        if (errno != EINPROGRESS)
            return connectFailed(a, false);
        a.phase = Attempt::Phase::Connecting;
        watch(a, EPOLLOUT);
    }

    void connected(Attempt &a)
    {
        a.everConnected = true;
        a.phase = Attempt::Phase::Challenge;
        watch(a, EPOLLIN);
    }

    void connectFailed(Attempt &a, bool timedOut)
    {
        a.connectTimedOut = a.connectTimedOut || timedOut;
        nextTry(a);
    }

    /// The exchange of this try ended without a login.
    void handshakeFailed(Attempt &a, LoginOutcome outcome)
    {
        // A handshake that ran out of its wait is a silent device, not a garbled one.
        if (outcome == LoginOutcome::ProtocolError && Clock::now() >= a.deadline)
            outcome = LoginOutcome::Timeout;
        a.result.outcome = outcome;
        if (outcome == LoginOutcome::Denied || outcome == LoginOutcome::Refused)
            return finish(a);
        nextTry(a);
    }

    void nextTry(Attempt &a)
    {
        a.sock.reset();
        if (a.triesLeft > 0)
            return startTry(a);
        if (!a.everConnected)
            a.result.outcome = a.connectTimedOut ? LoginOutcome::Timeout : LoginOutcome::Unreachable;
        finish(a);
    }

    void finish(Attempt &a)
    {
        if (a.result.outcome != LoginOutcome::Ok)
            a.sock.reset();
        a.phase = Attempt::Phase::Finished;
        a.in.clear();
        a.kept.clear();
        a.out.clear();
        --m_open;
    }

    /// Logged in: the socket and every byte not taken here go to the caller.
    void succeed(Attempt &a)
    {
        if (a.watched != 0)
            ::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, a.sock.get(), nullptr);
        a.result.outcome = LoginOutcome::Ok;
        a.result.fd = a.sock.release();
        a.kept.insert(a.kept.end(), a.in.begin(), a.in.end());
        a.result.leftover = std::move(a.kept);
        finish(a);
        if (m_loggedIn)
            m_loggedIn(indexOf(a), a.result);
    }

    /// After the login: asks for the device's configuration record on the same connection.
    void askConfig(Attempt &a)
    {
        a.phase = Attempt::Phase::Config;
        ++a.generation; // the login's wait is over; the request has a wait of its own
        a.deadline = Clock::now() + m_wait;
        m_due.push({a.deadline, {indexOf(a), a.generation}});
        a.result.lastSeq = kConfigSeq;
        a.out.clear();
        a.outSent = 0;
        wire::appendFrame(a.out, static_cast<std::uint8_t>(wire::MsgType::GetConfig), kConfigSeq, {});
        if (!flush(a))
            succeed(a); // the event thread finds the broken connection
    }

    /// Ends the tries whose wait ran out; returns the epoll wait until the next deadline.
    int expireDue()
    {
        for (;;) {
            while (!m_due.empty()) {
                const auto &[when, key] = m_due.top();
                const Attempt &a = m_attempts[key.first];
                if (a.phase != Attempt::Phase::Finished && a.generation == key.second)
                    break;
                m_due.pop(); // that try has ended already
            }
            if (m_due.empty())
                return -1;
            const Clock::time_point now = Clock::now();
            if (m_due.top().first > now)
                return std::max(1, remainingMs(m_due.top().first));
            Attempt &a = m_attempts[m_due.top().second.first];
            m_due.pop();
            if (a.phase == Attempt::Phase::Connecting)
                connectFailed(a, true);
            else if (a.phase == Attempt::Phase::Config)
                succeed(a); // logged in all the same; the record is not read
            else
                handshakeFailed(a, LoginOutcome::Timeout);
        }
    }

    void handle(Attempt &a, std::uint32_t events)
    {
        switch (a.phase) {
        case Attempt::Phase::Finished:
            return;
        case Attempt::Phase::Connecting: {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(a.sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                return connectFailed(a, false);
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                connected(a);
            return;
        }
        case Attempt::Phase::Challenge:
        case Attempt::Phase::Reply:
            if ((events & EPOLLOUT) && !flush(a))
                return handshakeFailed(a, LoginOutcome::ProtocolError);
            if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                receive(a);
            return;
        case Attempt::Phase::Config:
            if ((events & EPOLLOUT) && !flush(a))
                return succeed(a);
            if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                receive(a);
            return;
        }
    }

    /// Writes what is left of the login request; false when the connection broke.
    bool flush(Attempt &a)
    {
        while (a.outSent < a.out.size()) {
            const ssize_t n = ::send(a.sock.get(), a.out.data() + a.outSent, a.out.size() - a.outSent, MSG_NOSIGNAL);
            if (n > 0) {
                a.outSent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(a, EPOLLIN | EPOLLOUT);
                return true;
            }
            return false;
        }
        watch(a, EPOLLIN);
        return true;
    }

    void receive(Attempt &a)
    {
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(a.sock.get(), chunk, sizeof chunk, 0);
            if (n > 0) {
                a.in.insert(a.in.end(), chunk, chunk + n);
                if (static_cast<std::size_t>(n) < sizeof chunk)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // Closed or broken. Frames already read still count.
            const unsigned generation = a.generation;
            parse(a);
            if (a.generation != generation)
                return;
            if (a.phase == Attempt::Phase::Challenge || a.phase == Attempt::Phase::Reply)
                handshakeFailed(a, LoginOutcome::ProtocolError);
            else if (a.phase == Attempt::Phase::Config)
                succeed(a); // logged in; the event thread reports the lost connection
            return;
        }
        parse(a);
    }

    /// Takes the whole frames in `in`, as far as the exchange goes.
    void parse(Attempt &a)
    {
        while (a.phase == Attempt::Phase::Challenge || a.phase == Attempt::Phase::Reply ||
               a.phase == Attempt::Phase::Config) {
            wire::FrameView view;
            std::size_t consumed = 0;
            const wire::FrameStatus status = wire::parseFrame(a.in.data(), a.in.size(), view, consumed);
            if (status == wire::FrameStatus::NeedMore)
                return;
            if (a.phase == Attempt::Phase::Config) {
                // Garbage is the event thread's to find; an alarm or a pong before the record
                // is kept for it in order.
                if (status != wire::FrameStatus::Ok)
                    return succeed(a);
                const bool record = view.type == wire::replyType(wire::MsgType::GetConfig) && view.seq == kConfigSeq;
                if (record)
                    takeConfig(a, view);
                else
                    a.kept.insert(a.kept.end(), a.in.begin(), a.in.begin() + static_cast<std::ptrdiff_t>(consumed));
                a.in.erase(a.in.begin(), a.in.begin() + static_cast<std::ptrdiff_t>(consumed));
                if (record)
                    return succeed(a);
                continue;
            }
            if (status != wire::FrameStatus::Ok)
                return handshakeFailed(a, LoginOutcome::ProtocolError);
            const bool challenge = a.phase == Attempt::Phase::Challenge;
            const LoginOutcome outcome = challenge ? answerChallenge(a, view) : readReply(a, view);
            a.in.erase(a.in.begin(), a.in.begin() + static_cast<std::ptrdiff_t>(consumed));
            if (outcome != LoginOutcome::Ok)
                return handshakeFailed(a, outcome);
            if (!challenge) {
                if (!a.target->readConfig)
                    return succeed(a);
                askConfig(a);
            }
        }
    }

    /// The configuration reply's body when the device answered Ok.
    void takeConfig(Attempt &a, const wire::FrameView &frame)
    {
        wire::Reader reader(frame.payload, frame.length);
        const auto code = static_cast<wire::ResultCode>(reader.u16());
        if (reader.ok() && code == wire::ResultCode::Ok)
            a.result.config.emplace(frame.payload + 2, frame.payload + frame.length);
    }

    LoginOutcome answerChallenge(Attempt &a, const wire::FrameView &frame)
    {
        if (frame.type != static_cast<std::uint8_t>(wire::MsgType::Challenge) ||
            !wire::decodeNonce(frame.payload, frame.length, a.deviceNonce))
            return LoginOutcome::ProtocolError;
        wire::LoginRequest request;
        request.user = a.target->user;
        if (!auth::randomNonce(request.clientNonce))
            return LoginOutcome::ProtocolError;
        a.clientNonce = request.clientNonce;
        request.digest = auth::loginDigest(a.target->password, a.deviceNonce, request.clientNonce, request.user);
        wire::appendFrame(a.out, static_cast<std::uint8_t>(wire::MsgType::Login), 1, wire::encodeLoginRequest(request));
        a.phase = Attempt::Phase::Reply;
        return flush(a) ? LoginOutcome::Ok : LoginOutcome::ProtocolError;
    }

    LoginOutcome readReply(Attempt &a, const wire::FrameView &frame)
    {
        if (frame.type != wire::replyType(wire::MsgType::Login) || frame.seq != 1)
            return LoginOutcome::ProtocolError;
        wire::Reader reader(frame.payload, frame.length);
        const auto code = static_cast<wire::ResultCode>(reader.u16());
        if (!reader.ok())
            return LoginOutcome::ProtocolError;
        if (code == wire::ResultCode::Denied)
            return LoginOutcome::Denied;
        if (code != wire::ResultCode::Ok)
            return LoginOutcome::Refused;
        if (!wire::decodeLoginReply(reader, a.result.info))
            return LoginOutcome::ProtocolError;
        // A peer that accepted us without knowing the password is not the device we meant.
        if (!auth::digestEqual(a.result.info.proof, auth::deviceProof(a.target->password, a.deviceNonce, a.clientNonce)))
            return LoginOutcome::ProtocolError;
        return LoginOutcome::Ok;
    }

    static constexpr std::uint32_t kConfigSeq = 2;

    std::vector<Attempt> m_attempts;
    std::vector<epoll_event> m_events;
    const std::chrono::milliseconds m_wait;
    const unsigned m_tries;
    const LoggedIn &m_loggedIn;
    Socket m_epoll;
    std::size_t m_open = 0;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_due;
};

} // namespace

std::vector<LoginResult> connectAndLoginMany(const std::vector<LoginTarget> &targets, std::chrono::milliseconds wait,
                                             unsigned tries, const LoggedIn &loggedIn)
{
    return LoginRound(targets, wait, tries, loggedIn).run();
}

LoginResult connectAndLogin(const std::string &address, std::uint16_t port, const std::string &user,
                            const std::string &password, std::chrono::milliseconds wait, unsigned tries)
{
    const std::vector<LoginTarget> one{LoginTarget{address, port, user, password, false}};
    return std::move(connectAndLoginMany(one, wait, tries).front());
}

} // namespace vardasdk

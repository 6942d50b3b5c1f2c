#include "client.h"

#include "connector.h"
#include "records.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vardasdk {

namespace {
thread_local LoginOutcome t_lastLoginOutcome = LoginOutcome::Ok;
} // namespace

using Clock = std::chrono::steady_clock;

namespace {

/// True on the event thread while it runs the callback: calls made from inside the callback
/// must not wait for the callback lock their own thread holds.
thread_local bool t_inCallback = false;

/// A caller that wrote more than this without the device reading is failed rather than queued.
constexpr std::size_t kMaxPendingOutput = 256 * 1024;
/// At most this much is read from one socket per poll round, so one chatty device cannot starve the rest.
constexpr std::size_t kMaxReadPerRound = 64 * 1024;
/// Alarms of one login held while no callback is set; later ones merge into the newest.
constexpr std::size_t kMaxHeldAlarms = 32;

} // namespace

struct Pending {
    std::uint8_t replyType = 0;
    bool done = false;
    std::vector<std::uint8_t> payload;
};

/// One login's connection.
struct Session : std::enable_shared_from_this<Session> {
    explicit Session(std::int32_t h) : handle(h) {}

    const std::int32_t handle;
    // Where the login went and who answered; set before the session is published.
    std::string address;
    std::uint16_t port = 0;
    std::string serial;
    /// Set by logout() before it removes the session; no event is delivered for it afterwards.
    std::atomic<bool> loggedOut{false};
    /// Alarms of this login in Client::m_held; guarded by the client's callback lock.
    std::size_t heldAlarms = 0;

    std::mutex mutex; ///< guards the fields below
    std::condition_variable replied;
    enum class State { Open, Lost, Closed } state = State::Open;
    int fd = -1;          ///< closed only by the event thread (or by cleanup() after joining it)
    bool broken = false;  ///< a caller's write failed; the event thread ends the session
    std::vector<std::uint8_t> out;
    std::unordered_map<std::uint32_t, Pending> pending;
    std::uint32_t nextSeq = 2; ///< the login itself was request 1
    bool parsePending = false; ///< `in` holds bytes that came with the login reply
    Clock::time_point lastSend;
    Clock::time_point lastReceive;

    std::vector<std::uint8_t> in; ///< event thread only once published

    /// The next request number: counting up per connection, never 0 (which pings use).
    std::uint32_t takeSeq()
    {
        if (nextSeq == 0)
            nextSeq = 1;
        return nextSeq++;
    }

    /// Writes what the socket takes now; the event thread writes the rest when POLLOUT says so.
    void flush()
    {
        while (!out.empty() && fd >= 0) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out.erase(out.begin(), out.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            broken = true;
            return;
        }
    }
};

Client &Client::instance()
{
    // Never destroyed: a caller that skips cleanup() must not race static destructors at exit.
    static Client *client = new Client;
    return *client;
}

Client::Client()
{
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

std::int32_t Client::newHandle()
{
    const std::int64_t h = m_nextHandle.fetch_add(1);
    return h > INT32_MAX ? -1 : static_cast<std::int32_t>(h);
}

void Client::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

bool Client::init()
{
    std::lock_guard lifecycle(m_lifecycleMutex);
    if (m_wakeFd < 0)
        return false;
    {
        std::lock_guard lock(m_mutex);
        if (m_running)
            return true;
    }
    // Test hook: VARDASDK_KEEPALIVE_MS="<ping ms>,<silence limit ms>" shortens keep-alive so
    // tests can see a silent device counted as lost within milliseconds.
    m_pingInterval = std::chrono::milliseconds(5000);
    m_silenceLimit = std::chrono::milliseconds(15000);
    if (const char *env = std::getenv("VARDASDK_KEEPALIVE_MS")) {
        char *end = nullptr;
        const long ping = std::strtol(env, &end, 10);
        if (end && *end == ',') {
            const long limit = std::strtol(end + 1, nullptr, 10);
            if (ping > 0 && limit > ping) {
                m_pingInterval = std::chrono::milliseconds(ping);
                m_silenceLimit = std::chrono::milliseconds(limit);
            }
        }
    }
    std::lock_guard lock(m_mutex);
    m_stopping = false;
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void Client::cleanup()
{
    if (t_inCallback)
        return;
    std::lock_guard lifecycle(m_lifecycleMutex);
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        m_running = false;
        m_stopping = true;
        for (auto &entry : m_sessions)
            sessions.push_back(entry.second);
        for (auto &s : m_closing)
            sessions.push_back(s);
        m_sessions.clear();
        m_closing.clear();
        m_talks.clear();
        m_formats.clear();
    }
    wake();
    m_thread.join();
    {
        std::lock_guard lock(m_callbackMutex);
        m_held.clear();
    }
    m_heldDelivered.notify_all();
    for (auto &s : sessions) {
        s->loggedOut = true;
        std::lock_guard lock(s->mutex);
        if (s->fd >= 0)
            ::close(s->fd);
        s->fd = -1;
        s->state = Session::State::Closed;
        s->replied.notify_all();
    }
}

void Client::setCallback(QZ_SDVR_MessageCallback callback)
{
    if (t_inCallback) {
        m_callback = callback; // this thread already holds m_callbackMutex
        return;
    }
    std::unique_lock lock(m_callbackMutex);
    m_callback = callback;
    if (!callback || m_held.empty())
        return;
    // Held events go out on the event thread, as every event does; the caller gets them before
    // this returns, so what it does next already sees them.
    wake();
    m_heldDelivered.wait(lock, [&] { return m_held.empty() || m_callback != callback; });
}

bool Client::setConnectTime(std::uint32_t waitMs, std::uint32_t tries)
{
    if (waitMs == 0)
        return false;
    m_waitMs = waitMs;
    m_tries = std::clamp<std::uint32_t>(tries, 1, 100);
    return true;
}

std::shared_ptr<Session> Client::session(std::int32_t loginHandle)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(loginHandle);
    return it == m_sessions.end() ? nullptr : it->second;
}

LoginOutcome Client::lastLoginOutcome()
{
    return t_lastLoginOutcome;
}

std::int32_t Client::openSession(LoginResult &result, const char *address, std::uint16_t port)
{
    const std::int32_t handle = newHandle();
    if (handle <= 0) {
        ::close(result.fd);
        return -1;
    }
    auto s = std::make_shared<Session>(handle);
    s->address = address;
    s->port = port;
    s->serial = result.info.serial;
    s->fd = result.fd;
    s->in = std::move(result.leftover);
    s->parsePending = !s->in.empty();
    s->nextSeq = result.lastSeq + 1;
    s->lastSend = s->lastReceive = Clock::now();
    {
        std::lock_guard lock(m_mutex);
        if (!m_running) {
            ::close(result.fd);
            return -1;
        }
        m_sessions.emplace(handle, s);
    }
    return handle;
}

std::int32_t Client::login(const char *address, std::uint16_t port, const char *user, const char *password,
                           std::uint8_t *info)
{
    t_lastLoginOutcome = LoginOutcome::BadArgument;
    if (!address || !user || !password || !info)
        return -1;
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return -1;
    }
    std::string secret(password);
    LoginResult result = connectAndLogin(address, port, user, secret, std::chrono::milliseconds(m_waitMs.load()),
                                         m_tries.load());
    OPENSSL_cleanse(secret.data(), secret.size());
    t_lastLoginOutcome = result.outcome;
    if (result.outcome != LoginOutcome::Ok)
        return -1;

    // What fails from here on is this side's (no handle left, the library cleaned up).
    t_lastLoginOutcome = LoginOutcome::BadArgument;
    const std::int32_t handle = openSession(result, address, port);
    if (handle <= 0)
        return -1;
    wake();
    t_lastLoginOutcome = LoginOutcome::Ok;
    records::fillDeviceInfo(info, result.info);
    return handle;
}

std::vector<LoginOutcome> Client::loginMany(QZ_LOGIN_REQUEST *requests, std::uint32_t count)
{
    std::vector<LoginOutcome> outcomes(count, LoginOutcome::BadArgument);
    for (std::uint32_t i = 0; i < count; ++i) {
        requests[i].handle = -1;
        requests[i].configRead = 0;
    }
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return outcomes;
    }
    // A request with a missing argument gets an address no try can read: it ends as BadArgument.
    std::vector<LoginTarget> targets(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const QZ_LOGIN_REQUEST &r = requests[i];
        if (r.address && r.user && r.password && r.deviceInfo)
            targets[i] = LoginTarget{r.address, r.port, r.user, r.password, r.deviceConfig != nullptr};
    }
    // Each login is published as soon as it is made, as a login of its own would be: the event
    // thread serves it (keep-alive, a lost connection, events) while the others go on.
    const LoggedIn publish = [&](std::size_t i, LoginResult &result) {
        QZ_LOGIN_REQUEST &r = requests[i];
        r.handle = openSession(result, r.address, r.port);
        if (r.handle <= 0) {
            r.handle = -1;
            return;
        }
        wake();
        records::fillDeviceInfo(static_cast<std::uint8_t *>(r.deviceInfo), result.info);
        wire::DeviceConfig config;
        if (result.config) {
            wire::Reader reader(result.config->data(), result.config->size());
            if (wire::decodeDeviceConfig(reader, config)) {
                records::fillDeviceConfig(static_cast<std::uint8_t *>(r.deviceConfig), config);
                r.configRead = 1;
            }
        }
    };
    const std::vector<LoginResult> results =
        connectAndLoginMany(targets, std::chrono::milliseconds(m_waitMs.load()), m_tries.load(), publish);
    for (LoginTarget &target : targets)
        OPENSSL_cleanse(target.password.data(), target.password.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        outcomes[i] = results[i].outcome;
        // What fails after the login is this side's (no handle left, the library cleaned up).
        if (outcomes[i] == LoginOutcome::Ok && requests[i].handle <= 0)
            outcomes[i] = LoginOutcome::BadArgument;
    }
    return outcomes;
}

bool Client::logout(std::int32_t loginHandle)
{
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_sessions.find(loginHandle);
        if (it == m_sessions.end())
            return false;
        s = it->second;
        m_sessions.erase(it);
        // A talk ends with its connection; a format job runs on in the device, and its handle
        // stays usable through a later login to the same device.
        std::erase_if(m_talks, [&](const auto &e) { return e.second.login == loginHandle; });
        s->loggedOut = true;
        m_closing.push_back(s);
    }
    {
        // Tell the device; best effort, as the connection closes right after.
        std::lock_guard lock(s->mutex);
        if (s->state == Session::State::Open && s->fd >= 0) {
            wire::appendFrame(s->out, static_cast<std::uint8_t>(wire::MsgType::Logout), s->takeSeq(), {});
            s->flush();
        }
    }
    wake();
    // Wait out a callback call that may be reporting this handle right now, and forget what
    // was held for it.
    if (t_inCallback) {
        std::erase_if(m_held, [&](const Event &e) { return e.session == s; });
    } else {
        std::lock_guard barrier(m_callbackMutex);
        std::erase_if(m_held, [&](const Event &e) { return e.session == s; });
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> Client::call(std::int32_t loginHandle, wire::MsgType type,
                                                      const std::vector<std::uint8_t> &payload)
{
    const std::shared_ptr<Session> s = session(loginHandle);
    if (!s)
        return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_waitMs.load());
    std::unique_lock lock(s->mutex);
    if (s->state != Session::State::Open || s->fd < 0 || s->broken || s->out.size() > kMaxPendingOutput)
        return std::nullopt;
    const std::uint32_t seq = s->takeSeq();
    if (!wire::appendFrame(s->out, static_cast<std::uint8_t>(type), seq, payload))
        return std::nullopt;
    s->lastSend = Clock::now();
    s->flush();
    if (s->broken || !s->out.empty())
        wake(); // the event thread ends a broken session, or writes the rest when it can
    if (s->broken)
        return std::nullopt;
    Pending &slot = s->pending[seq];
    slot.replyType = wire::replyType(type);
    s->replied.wait_until(lock, deadline, [&] { return slot.done || s->state != Session::State::Open; });
    const bool done = slot.done;
    std::vector<std::uint8_t> reply = std::move(slot.payload);
    s->pending.erase(seq);
    lock.unlock();
    if (!done)
        return std::nullopt;
    wire::Reader reader(reply.data(), reply.size());
    const auto code = static_cast<wire::ResultCode>(reader.u16());
    if (!reader.ok() || code != wire::ResultCode::Ok)
        return std::nullopt;
    return std::vector<std::uint8_t>(reply.begin() + 2, reply.end());
}

std::int32_t Client::startTalk(std::int32_t loginHandle)
{
    const auto body = call(loginHandle, wire::MsgType::TalkStart);
    if (!body)
        return -1;
    wire::Reader reader(body->data(), body->size());
    const std::uint32_t id = reader.u32();
    if (!reader.ok())
        return -1;
    const std::int32_t handle = newHandle();
    if (handle <= 0)
        return -1;
    std::lock_guard lock(m_mutex);
    if (!m_sessions.count(loginHandle))
        return -1; // logged out meanwhile
    m_talks[handle] = SubHandle{loginHandle, id, 0xFFFF, {}};
    return handle;
}

bool Client::setTalkVolume(std::int32_t talkHandle, std::uint32_t volume)
{
    if (volume > 0xFFFF)
        return false;
    std::lock_guard lock(m_mutex);
    const auto it = m_talks.find(talkHandle);
    if (it == m_talks.end())
        return false;
    it->second.volume = volume;
    return true;
}

bool Client::stopTalk(std::int32_t talkHandle)
{
    SubHandle talk;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_talks.find(talkHandle);
        if (it == m_talks.end())
            return false;
        talk = it->second;
        m_talks.erase(it);
    }
    return call(talk.login, wire::MsgType::TalkStop, wire::encodeU32(talk.deviceId)).has_value();
}

std::int32_t Client::startFormat(std::int32_t loginHandle, std::uint32_t disk)
{
    const auto body = call(loginHandle, wire::MsgType::FormatStart, wire::encodeU32(disk));
    if (!body)
        return -1;
    wire::Reader reader(body->data(), body->size());
    const std::uint32_t id = reader.u32();
    if (!reader.ok())
        return -1;
    const std::int32_t handle = newHandle();
    if (handle <= 0)
        return -1;
    std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(loginHandle);
    if (it == m_sessions.end())
        return -1;
    const Session &s = *it->second;
    m_formats[handle] = SubHandle{loginHandle, id, 0, DeviceKey{s.address, s.port, s.serial}};
    return handle;
}

std::shared_ptr<Session> Client::formatSession(std::int32_t formatHandle, SubHandle &format)
{
    const auto isOpen = [](Session &s) {
        std::lock_guard lock(s.mutex);
        return s.state == Session::State::Open && !s.broken;
    };
    std::lock_guard lock(m_mutex);
    const auto it = m_formats.find(formatHandle);
    if (it == m_formats.end())
        return nullptr;
    SubHandle &job = it->second;
    const auto own = m_sessions.find(job.login);
    if (own != m_sessions.end() && isOpen(*own->second)) {
        format = job;
        return own->second;
    }
    // The job's login is lost or logged out: the device keeps the job, so any later open login
    // to the same device (same address, port and serial) can ask about it. Take the newest.
    std::shared_ptr<Session> best;
    for (const auto &entry : m_sessions) {
        Session &s = *entry.second;
        if (DeviceKey{s.address, s.port, s.serial} == job.device && (!best || s.handle > best->handle) && isOpen(s))
            best = entry.second;
    }
    if (best)
        job.login = best->handle;
    format = job;
    return best;
}

std::optional<wire::FormatStatus> Client::formatProgress(std::int32_t formatHandle)
{
    SubHandle format;
    if (!formatSession(formatHandle, format))
        return std::nullopt;
    const auto body = call(format.login, wire::MsgType::FormatProgress, wire::encodeU32(format.deviceId));
    if (!body)
        return std::nullopt;
    wire::Reader reader(body->data(), body->size());
    wire::FormatStatus status;
    if (!wire::decodeFormatStatus(reader, status))
        return std::nullopt;
    return status;
}

bool Client::closeFormat(std::int32_t formatHandle)
{
    SubHandle format;
    const bool reachable = formatSession(formatHandle, format) != nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_formats.erase(formatHandle))
            return false;
    }
    // The handle is released whatever the device says, and also when no login reaches it.
    if (reachable)
        call(format.login, wire::MsgType::FormatClose, wire::encodeU32(format.deviceId));
    return true;
}

void Client::run()
{
    pthread_setname_np(pthread_self(), "vardasdk-event");
    const auto tick = std::clamp(std::min(m_pingInterval, m_silenceLimit) / 4, std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(500));
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Session>> polled;
    std::vector<pollfd> fds;
    std::vector<Event> events;
    auto nextKeepAlive = Clock::now() + tick;
    for (;;) {
        std::vector<std::shared_ptr<Session>> closing;
        sessions.clear();
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            closing.swap(m_closing);
            sessions.reserve(m_sessions.size());
            for (auto &entry : m_sessions)
                sessions.push_back(entry.second);
        }
        for (auto &s : closing) {
            std::lock_guard lock(s->mutex);
            if (s->fd >= 0)
                ::close(s->fd);
            s->fd = -1;
            s->state = Session::State::Closed;
            s->replied.notify_all();
        }
        closing.clear();

        fds.clear();
        polled.clear();
        fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
        for (auto &s : sessions) {
            std::lock_guard lock(s->mutex);
            if (s->state != Session::State::Open)
                continue;
            if (s->broken) {
                markLost(*s, events);
                continue;
            }
            if (s->parsePending) {
                s->parsePending = false;
                if (!parseBuffered(*s, events))
                    continue;
            }
            const short mask = static_cast<short>(POLLIN | (s->out.empty() ? 0 : POLLOUT));
            fds.push_back(pollfd{s->fd, mask, 0});
            polled.push_back(s);
        }
        deliver(events);

        const auto untilTick = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive - Clock::now());
        const int timeoutMs = static_cast<int>(std::clamp(untilTick, std::chrono::milliseconds(0), tick).count());
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            // Out of memory or descriptors: nothing to serve this round; retry without spinning.
            std::this_thread::sleep_for(tick);
            continue;
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                Session &s = *polled[i - 1];
                std::lock_guard lock(s.mutex);
                if (s.state != Session::State::Open)
                    continue;
                if (fds[i].revents & POLLOUT)
                    s.flush();
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    readFrom(s, events);
                if (s.broken)
                    markLost(s, events);
            }
        }
        if (Clock::now() >= nextKeepAlive) {
            keepAlive(sessions, events);
            nextKeepAlive = Clock::now() + tick;
        }
        deliver(events);
    }
}

// Called with s.mutex held.
void Client::readFrom(Session &s, std::vector<Event> &events)
{
    std::uint8_t chunk[16 * 1024];
    std::size_t total = 0;
    while (total < kMaxReadPerRound) {
        const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            markLost(s, events); // closed or reset by the device
            return;
        }
        total += static_cast<std::size_t>(n);
        s.lastReceive = Clock::now();
        s.in.insert(s.in.end(), chunk, chunk + n);
        if (!parseBuffered(s, events))
            return;
    }
}

// Called with s.mutex held.
bool Client::parseBuffered(Session &s, std::vector<Event> &events)
{
    std::size_t offset = 0;
    for (;;) {
        wire::FrameView frame;
        std::size_t consumed = 0;
        const wire::FrameStatus status = wire::parseFrame(s.in.data() + offset, s.in.size() - offset, frame, consumed);
        if (status == wire::FrameStatus::NeedMore)
            break;
        if (status != wire::FrameStatus::Ok) {
            markLost(s, events); // not our protocol any more: nothing after this can be trusted
            return false;
        }
        handleFrame(s, frame, events);
        offset += consumed;
    }
    s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

// Called with s.mutex held.
void Client::handleFrame(Session &s, const wire::FrameView &frame, std::vector<Event> &events)
{
    if (frame.type & wire::kReplyBit) {
        const auto it = s.pending.find(frame.seq);
        if (it == s.pending.end() || it->second.done)
            return; // pong, or the reply to a call that has given up waiting
        it->second.done = true;
        if (frame.type == it->second.replyType)
            it->second.payload.assign(frame.payload, frame.payload + frame.length);
        // A reply of the wrong type stays empty, which the caller reads as a failure.
        s.replied.notify_all();
        return;
    }
    if (frame.type == static_cast<std::uint8_t>(wire::MsgType::AlarmEvent)) {
        wire::Reader reader(frame.payload, frame.length);
        wire::AlarmEvent alarm;
        if (!wire::decodeAlarmEvent(reader, alarm))
            return;
        Event event;
        event.code = SDK_EVENT_ALARM;
        event.buffer.assign(SDK_ALARM_BUFFER_SIZE, 0);
        std::copy(alarm.flags.begin(), alarm.flags.end(), event.buffer.begin());
        event.session = s.shared_from_this();
        events.push_back(std::move(event));
    }
    // Other device-initiated types are not defined for version 1; ignore them.
}

// Called with s.mutex held. The only way a session leaves Open other than logout/cleanup.
void Client::markLost(Session &s, std::vector<Event> &events)
{
    if (s.state != Session::State::Open)
        return;
    s.state = Session::State::Lost;
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    s.out.clear();
    s.in.clear();
    s.replied.notify_all();
    if (s.loggedOut)
        return;
    Event event;
    event.code = SDK_EVENT_DISCONNECTED;
    event.session = s.shared_from_this();
    events.push_back(std::move(event));
}

void Client::keepAlive(const std::vector<std::shared_ptr<Session>> &sessions, std::vector<Event> &events)
{
    const auto now = Clock::now();
    for (const auto &s : sessions) {
        std::lock_guard lock(s->mutex);
        if (s->state != Session::State::Open)
            continue;
        if (now - s->lastReceive > m_silenceLimit) {
            markLost(*s, events);
            continue;
        }
        if (now - s->lastSend >= m_pingInterval && s->out.size() <= kMaxPendingOutput) {
            wire::appendFrame(s->out, static_cast<std::uint8_t>(wire::MsgType::Ping), 0, {});
            s->lastSend = now;
            s->flush();
            if (s->broken)
                markLost(*s, events);
        }
    }
}

void Client::deliver(std::vector<Event> &events)
{
    std::lock_guard lock(m_callbackMutex);
    if (!m_callback) {
        for (Event &event : events) {
            if (!event.session->loggedOut)
                hold(std::move(event));
        }
        events.clear();
        return;
    }
    if (events.empty() && m_held.empty())
        return;
    // Held events go first, in arrival order.
    std::deque<Event> queue;
    queue.swap(m_held);
    for (Event &event : queue)
        event.session->heldAlarms = 0;
    for (Event &event : events)
        queue.push_back(std::move(event));
    events.clear();
    t_inCallback = true;
    while (!queue.empty()) {
        Event event = std::move(queue.front());
        queue.pop_front();
        if (event.session->loggedOut)
            continue;
        if (!m_callback) {
            hold(std::move(event)); // the callback cleared itself just now
            continue;
        }
        m_callback(event.code, event.session->handle, event.buffer.empty() ? nullptr : event.buffer.data(),
                   static_cast<std::uint32_t>(event.buffer.size()));
    }
    t_inCallback = false;
    m_heldDelivered.notify_all();
}

// m_callbackMutex held.
void Client::hold(Event &&event)
{
    if (event.code == SDK_EVENT_ALARM) {
        if (event.session->heldAlarms >= kMaxHeldAlarms) {
            // Keep every input that was reported: the newest held alarm takes these flags too.
            for (auto it = m_held.rbegin(); it != m_held.rend(); ++it) {
                if (it->code != SDK_EVENT_ALARM || it->session != event.session)
                    continue;
                for (std::size_t i = 0; i < it->buffer.size() && i < event.buffer.size(); ++i)
                    it->buffer[i] = static_cast<char>(it->buffer[i] | event.buffer[i]);
                return;
            }
        }
        ++event.session->heldAlarms;
    }
    m_held.push_back(std::move(event));
}

} // namespace vardasdk

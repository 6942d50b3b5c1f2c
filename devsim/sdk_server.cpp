/*
 * Serves the simulated devices over TCP from one thread that polls a wake pipe, the listening
 * sockets and the client connections. Incoming bytes pass through readFrom(), handleFrames() and
 * handleFrame() to the device logic, and answers leave through sendFrame(), which applies the
 * device's fault and delay before flush() writes them. Connections belong to that thread while it
 * runs, so other threads reach them through runOnLoop(). m_mutex guards the task list and the run
 * flags, while the fleet mutex guards the device state. closeConnection() only marks a connection
 * dead, and the loop erases it at the end of the round.
 */
#include "sdk_server.h"

#include "control_server.h"
#include "fleet.h"
#include "sdk_connection.h"
#include "sdk_device.h"

#include "vardasdk/src/auth.h"
#include "vardasdk/src/frame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>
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
/// A frame cut short by a reset is given this long to reach the peer before the reset.
constexpr auto kResetGrace = std::chrono::milliseconds(500);
/// How often the loop looks whether a cut frame has reached the peer.
constexpr auto kResetPoll = std::chrono::milliseconds(2);

/// Bytes that can never start a frame, sent in place of one by a "garbage" device.
const std::uint8_t kGarbage[] = {0xFF, 0x00, 0x13, 0x37, 0xC0, 0xDE, 0x00, 0xFF, 0x42, 0x42, 0x42, 0x42,
                                 0x7F, 0x7F, 0x7F, 0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

} // namespace

// Can outlive the server, because each control verb holds a share of it. A verb called after the
// server is destroyed finds a null pointer here instead of a dangling one.
struct SdkServer::Link {
    std::mutex mutex; ///< held while a verb runs, so the server cannot vanish under it
    SdkServer *server = nullptr;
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
    add("sdk-restart", &SdkServer::restartCommand);
    add("sdk-alarm", &SdkServer::alarmCommand);
    add("sdk-get", &SdkServer::getCommand);
    add("sdk-set", &SdkServer::setCommand);
}

// Detaches the verbs first, which waits for a running one to return. That verb may itself be
// waiting for the loop, so the thread must not be stopped before this.
SdkServer::~SdkServer()
{
    {
        std::lock_guard lock(m_link->mutex);
        m_link->server = nullptr;
    }
    stop();
}

// ---- start and stop ----------------------------------------------------------------------------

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
    // errno is read before the close calls, which could overwrite it. Sockets opened before the
    // failure are already in m_listenFds, so a failed start leaves none open.
    const auto fail = [&](const std::string &what) {
        error = "sdk server: " + what + ": " + std::strerror(errno);
        for (int fd : m_listenFds)
            ::close(fd);
        m_listenFds.clear();
        return false;
    };
    std::string failed;
    if (!listenOn(address, bindAddress, failed))
        return fail(failed);
    if (::pipe2(m_wakePipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail("pipe");
    // Set under m_mutex, which runTasks() takes too, so the loop's first round waits until start()
    // has finished. Clearing m_stopping lets a stopped server start again.
    m_running = true;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

// Opens one listening socket per distinct port in the fleet at this moment. Devices may share a
// port at different addresses, and a second bind to the same address and port would fail. On
// failure the sockets opened so far are left for the caller to close.
bool SdkServer::listenOn(const in_addr &address, const std::string &bindAddress, std::string &failed)
{
    std::set<std::uint16_t> ports;
    {
        std::lock_guard fleetLock(m_fleet.mutex);
        for (const SimDevice &d : m_fleet.devices) {
            if (d.family == Family::Sdk)
                ports.insert(d.port);
        }
    }
    for (std::uint16_t port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failed = "socket";
            return false;
        }
        m_listenFds.push_back(fd);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr = address;
        addr.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            failed = "bind " + bindAddress + ":" + std::to_string(port);
            return false;
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            failed = "listen";
            return false;
        }
    }
    return true;
}

// Ends the loop, then closes connections and sockets from the calling thread, which has to wait
// for the join because the loop uses them until then. Does nothing if the server is not running.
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
        // Verbs can queue tasks until m_running is cleared. Clearing it and taking the list under
        // one lock means that no task slips in between and leaves its caller waiting forever.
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

// Runs a task on the server thread and blocks until it is done; false means the server is not
// running and the task was not run. Calling it from the loop thread would wait for itself and
// never return.
bool SdkServer::runOnLoop(const Task &task)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the queued lambda, because the caller can wake and return while the loop is
    // still letting go of the mutex inside.
    auto done = std::make_shared<Done>();
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return false;
        // The task is captured by reference, which holds because this function does not return
        // before the task has run.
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

// ---- the server thread -------------------------------------------------------------------------

void SdkServer::run()
{
    pthread_setname_np(pthread_self(), "devsim-sdk");
    std::vector<pollfd> fds;
    std::vector<Connection *> polled;
    // Tasks run before the poll set is built, so connections they close or give output to are
    // polled in their new state.
    while (runTasks()) {
        collectPollSet(fds, polled);
        const int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs());
        if (ready > 0)
            serveReady(fds, polled);
        runTimers();
        // Erasing waits until the end of the round, so the pointers in polled and the walks over
        // m_connections stay valid while connections die during it.
        std::erase_if(m_connections, [](const auto &entry) { return entry.second->dead; });
    }
}

bool SdkServer::runTasks()
{
    std::vector<Task> tasks;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        tasks.swap(m_tasks);
    }
    for (Task &task : tasks)
        task();
    return true;
}

// Fills both lists in step: fds holds the wake pipe, the listening sockets, then the connections,
// whose pointers go to polled. With 2 listening sockets, polled[0] belongs to fds[3]. serveReady()
// depends on this order.
void SdkServer::collectPollSet(std::vector<pollfd> &fds, std::vector<Connection *> &polled)
{
    fds.clear();
    polled.clear();
    fds.push_back(pollfd{m_wakePipe[0], POLLIN, 0});
    for (int fd : m_listenFds)
        fds.push_back(pollfd{fd, POLLIN, 0});
    for (auto &entry : m_connections) {
        Connection &c = *entry.second;
        if (c.dead)
            continue;
        // A closing connection takes no more input, though poll still reports POLLHUP and POLLERR
        // unasked. POLLOUT is requested only while output waits, since an idle socket is usually
        // writable and would wake the loop at once.
        const short events = static_cast<short>((c.closing ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT));
        fds.push_back(pollfd{c.fd, events, 0});
        polled.push_back(&c);
    }
}

void SdkServer::serveReady(const std::vector<pollfd> &fds, const std::vector<Connection *> &polled)
{
    if (fds[0].revents & POLLIN) {
        char buffer[64];
        // Emptied completely, since bytes left behind would make the next poll return at once.
        // Several wake-ups may merge, as one round runs the whole task list.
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

// Sleeps until the nearest deadline, at most a second. The login and idle limits are not worked
// out here, so a silent client may be dropped about a second late.
int SdkServer::pollTimeoutMs() const
{
    auto timeout = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    const auto until = [&](Clock::time_point due) {
        // The cast rounds down, so a millisecond is added to avoid waking just before the
        // deadline: 2.7 ms left become 3 ms. A deadline 5 ms past gives -4, clamped to 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
        timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
    };
    for (const auto &entry : m_connections) {
        const Connection &c = *entry.second;
        if (c.dead)
            continue;
        if (c.delayed)
            until(c.due);
        if (!c.later.empty())
            until(c.later.front().due);
        if (c.resetWhenSent && c.out.empty())
            timeout = std::min<std::chrono::milliseconds>(timeout, kResetPoll);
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
            // Cleared before sending, because flush() does not close a connection while delayed is
            // set, and a denied client must be closed after its answer.
            c.delayed = false;
            sendLoginReply(c, c.delayedSeq, c.delayedReply, c.delayedWire);
            continue;
        }
        if (!c.later.empty()) {
            releaseDue(c, now);
            continue; // a slow device does not time out a client still waiting for it
        }
        if (c.resetWhenSent && c.out.empty()) {
            finishReset(c, now);
            continue;
        }
        // The limits count from the later of the event and the last held-back output.
        if (!c.loggedIn && !c.delayed && !c.closing && now - std::max(c.accepted, c.lastRelease) > kLoginLimit)
            closeConnection(c, false);
        else if (c.loggedIn && now - std::max(c.lastReceive, c.lastRelease) > kIdleLimit)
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
        // The local address the client connected to tells which device it wants, which matters
        // when the server is bound to the wildcard address.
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
        SdkWire how;
        bool down = false;
        {
            std::lock_guard lock(m_fleet.mutex);
            SimDevice *device = findSdkDevice(m_fleet, c->ip, c->port);
            if (!device) {
                ::close(fd);
                continue;
            }
            down = device->isDown(c->accepted);
            how = {device->sdk.fault, device->sdk.replyDelayMs};
        }
        if (down) {
            // A device being restarted has no service yet: the connection is refused.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(fd);
            continue;
        }
        if (!vardasdk::auth::randomNonce(c->nonce)) {
            ::close(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection &ref = *c;
        m_connections[ref.id] = std::move(c);
        // The server speaks first, because the client needs this nonce to compute its login
        // digest.
        sendFrame(ref, static_cast<std::uint8_t>(wire::MsgType::Challenge), 0, wire::encodeNonce(ref.nonce), how);
    }
}

// Reads until the socket is empty, the connection ends or the round's share is used up, so one
// busy client cannot hold up the others. Bytes left in the socket show up in the next poll.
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
        if (!handleFrames(c))
            return;
    }
}

// Handles the complete frames in c.in and keeps a partial one for the next read. False tells
// readFrom() that the connection is dead. A malformed frame ends it with a reset, since the start
// of the next frame is then unknown.
bool SdkServer::handleFrames(Connection &c)
{
    std::size_t offset = 0;
    while (!c.dead && !c.closing) {
        wire::FrameView frame;
        std::size_t consumed = 0;
        const wire::FrameStatus status = wire::parseFrame(c.in.data() + offset, c.in.size() - offset, frame, consumed);
        if (status == wire::FrameStatus::NeedMore)
            break;
        if (status != wire::FrameStatus::Ok) {
            closeConnection(c, true);
            return false;
        }
        handleFrame(c, frame.type, frame.seq, frame.payload, frame.length);
        offset += consumed;
    }
    if (c.dead)
        return false;
    // Erased only after the loop, so the payload handed to handleFrame() is not moved under it.
    // With 100 bytes buffered and frames of 30 and 40, offset ends at 70 and 30 bytes stay.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

// ---- messages ----------------------------------------------------------------------------------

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
    SdkWire how;
    bool deviceGone = false;
    {
        std::lock_guard lock(m_fleet.mutex);
        SimDevice *device = findSdkDevice(m_fleet, c.ip, c.port);
        deviceGone = device == nullptr || device->isDown(Clock::now());
        if (!deviceGone) {
            how = {device->sdk.fault, device->sdk.replyDelayMs};
            // Only the state change and the encoding happen under the fleet lock. Sending comes
            // after it, because sendFrame() can end in closeConnection(), which locks the fleet
            // again.
            reply = answerSdkRequest(*device, c.id, type, payload, length);
        }
    }
    if (deviceGone) {
        // The device changed its address, left the fleet or is restarting: its sessions end
        // with it. Closed unlocked, since closing a logged-in connection takes the fleet mutex
        // itself.
        closeConnection(c, true);
        return;
    }
    // This has to precede sendFrame(), whose flush() closes the connection once the reply is out.
    if (type == static_cast<std::uint8_t>(wire::MsgType::Logout))
        c.closing = true; // the reply is the last thing sent
    sendFrame(c, static_cast<std::uint8_t>(type | wire::kReplyBit), seq, reply, how);
}

void SdkServer::handleLogin(Connection &c, std::uint32_t seq, const std::uint8_t *payload, std::uint32_t length)
{
    wire::LoginRequest request;
    if (!wire::decodeLoginRequest(payload, length, request)) {
        refuseMalformedLogin(c, seq);
        return;
    }
    SdkLogin login;
    SdkWire how;
    int delayMs = 0;
    {
        std::lock_guard lock(m_fleet.mutex);
        SimDevice *device = findSdkDevice(m_fleet, c.ip, c.port);
        if (!device || device->isDown(Clock::now())) {
            // Closing under the lock works here because loggedIn is still false, so
            // closeConnection() does not take the fleet mutex a second time.
            closeConnection(c, true);
            return;
        }
        how = {device->sdk.fault, device->sdk.replyDelayMs};
        delayMs = device->sdk.loginDelayMs;
        login = sdkLogin(*device, c.nonce, request);
        // Set at once even when the reply is delayed, so that a connection lost in the meantime
        // still gives back the login just counted.
        c.loggedIn = login.code == wire::ResultCode::Ok;
        c.loginAlarm = std::move(login.alarm);
    }
    if (login.code != wire::ResultCode::Ok)
        c.closing = true; // a refused client gets its answer, then the connection ends
    if (delayMs > 0) {
        // runTimers() sends the reply when it is due. Until then this flag also keeps flush() from
        // closing a refused connection before its answer.
        c.delayed = true;
        c.due = Clock::now() + std::chrono::milliseconds(delayMs);
        c.delayedSeq = seq;
        c.delayedReply = login.reply;
        c.delayedWire = how;
    } else {
        sendLoginReply(c, seq, login.reply, how);
    }
}

void SdkServer::refuseMalformedLogin(Connection &c, std::uint32_t seq)
{
    // Answered like any malformed request; a client that cannot log in is then closed.
    c.closing = true;
    SdkWire how;
    {
        std::lock_guard lock(m_fleet.mutex);
        if (SimDevice *device = findSdkDevice(m_fleet, c.ip, c.port)) {
            // A malformed request does not reach sdkLogin(), so its denial is counted here.
            ++device->sdk.loginsDenied;
            how = {device->sdk.fault, device->sdk.replyDelayMs};
        }
    }
    sendFrame(c, wire::replyType(wire::MsgType::Login), seq, wire::makeReply(wire::ResultCode::BadRequest), how);
}

void SdkServer::sendLoginReply(Connection &c, std::uint32_t seq, const std::vector<std::uint8_t> &reply, const SdkWire &how)
{
    sendFrame(c, wire::replyType(wire::MsgType::Login), seq, reply, how);
    // The alarm follows the reply and goes out once. A refused login has none, since sdkLogin()
    // fills it only on Ok.
    if (!c.loginAlarm.empty()) {
        sendFrame(c, static_cast<std::uint8_t>(wire::MsgType::AlarmEvent), 0, c.loginAlarm, how);
        c.loginAlarm.clear();
    }
}

// ---- sending and closing -----------------------------------------------------------------------

void SdkServer::sendFrame(Connection &c, std::uint8_t type, std::uint32_t seq, const std::vector<std::uint8_t> &payload,
                          const SdkWire &how)
{
    // Shapes one frame to the fault mode, then queues it for later or appends it to c.out and
    // flushes. The call can close the connection, so callers must not count on it being open
    // afterwards.
    if (c.dead)
        return;
    Connection::Later item;
    if (c.muted || how.fault == SdkFault::NoAnswer) {
        // nothing goes out; a connection marked closing still closes
        flush(c);
        return;
    }
    if (how.fault == SdkFault::Garbage) {
        item.bytes.assign(std::begin(kGarbage), std::end(kGarbage));
    } else if (how.fault == SdkFault::Oversized) {
        // A well-formed header announcing far more than any frame may carry, a few KB of it,
        // then silence on a connection that stays open.
        wire::appendFrame(item.bytes, type, seq, {});
        // The length field takes bytes 8 to 11, low byte first: a value of 0x01020304 would be
        // stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            item.bytes[8 + i] = static_cast<std::uint8_t>(kOversizedLength >> (8 * i));
        item.bytes.resize(item.bytes.size() + kOversizedFiller, 0xA5);
        c.muted = true;
    } else {
        wire::appendFrame(item.bytes, type, seq, payload);
        if (how.fault == SdkFault::CloseMidFrame || how.fault == SdkFault::ResetMidFrame) {
            // Half the frame, rounded down, but at least one byte: 25 bytes are cut to 12.
            item.bytes.resize(std::max<std::size_t>(1, item.bytes.size() / 2));
            item.after = how.fault == SdkFault::CloseMidFrame ? Connection::After::Close : Connection::After::Reset;
            c.muted = true; // nothing can follow a cut frame
        }
    }
    if (how.replyDelayMs > 0 || !c.later.empty()) {
        // Queued behind anything still held back, so frames keep their order.
        item.due = Clock::now() + std::chrono::milliseconds(how.replyDelayMs);
        // The after action travels with the frame and takes effect when releaseDue() lets it out,
        // so frames queued earlier are still sent.
        c.later.push_back(std::move(item));
        return;
    }
    c.out.insert(c.out.end(), item.bytes.begin(), item.bytes.end());
    if (item.after == Connection::After::Close)
        c.closing = true;
    else if (item.after == Connection::After::Reset)
        c.resetWhenSent = true;
    if (c.resetWhenSent)
        c.resetDeadline = Clock::now() + kResetGrace;
    flush(c);
}

// Moves due frames to c.out, looking only at the front of the queue. Behind a frame due in 500 ms,
// one queued without a delay waits and goes out together with it.
void SdkServer::releaseDue(Connection &c, Clock::time_point now)
{
    bool released = false;
    while (!c.later.empty() && c.later.front().due <= now) {
        Connection::Later &item = c.later.front();
        c.out.insert(c.out.end(), item.bytes.begin(), item.bytes.end());
        if (item.after == Connection::After::Close)
            c.closing = true;
        else if (item.after == Connection::After::Reset) {
            c.resetWhenSent = true;
            c.resetDeadline = now + kResetGrace;
        }
        c.later.pop_front();
        released = true;
    }
    if (released) {
        // Restarts the login and idle limits, so a client is not dropped for silence while the
        // device held its answers back.
        c.lastRelease = now;
        flush(c);
    }
}

// Writes what the socket takes and, once nothing is waiting, carries out a pending reset or close.
// That second part is why sendFrame() calls it even for a muted connection.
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
            // Tested only when the socket is full, so a large reply does not by itself drop a
            // client that keeps reading.
            if (c.out.size() > kMaxOutput)
                closeConnection(c, true);
            return;
        }
        closeConnection(c, true);
        return;
    }
    if (c.dead || c.delayed || !c.later.empty())
        return;
    // Tested before closing because both can be set, as when a logout is answered with a cut
    // frame.
    if (c.resetWhenSent)
        finishReset(c, Clock::now());
    else if (c.closing)
        closeConnection(c, false);
}

void SdkServer::finishReset(Connection &c, Clock::time_point now)
{
    // A reset throws away what the peer has not acknowledged; wait (briefly) until it has the
    // cut frame, so what it sees is half a frame and then the reset.
    int unacknowledged = 0;
    // SIOCOUTQ gives the bytes the peer has not yet acknowledged. After the deadline, or if the
    // call fails, the reset goes ahead anyway.
    if (now < c.resetDeadline && ::ioctl(c.fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0)
        return;
    closeConnection(c, true);
}

// Closes the socket and gives back the login and talk held on the device. The caller must not hold
// the fleet mutex when loggedIn is set. A second call does nothing, so loginsActive is not lowered
// twice for one connection.
void SdkServer::closeConnection(Connection &c, bool reset)
{
    if (c.dead)
        return;
    c.dead = true;
    if (c.loggedIn) {
        std::lock_guard lock(m_fleet.mutex);
        if (SimDevice *device = findSdkDevice(m_fleet, c.ip, c.port)) {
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
        // Linger switched on with a time of 0 makes close() discard unsent data and send a reset
        // instead of an orderly end.
        const linger abort{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(c.fd);
    c.fd = -1;
}

} // namespace devsim

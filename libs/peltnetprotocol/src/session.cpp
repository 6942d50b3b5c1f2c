/*
 * Logs in to a device on the calling thread, then carries framed requests, replies and events over
 * that one connection. call() numbers a request, puts it in m_out, wakes the reactor and sleeps on
 * m_replied; onWritable() sends the bytes, onReadable() cuts the input into frames, and dispatch()
 * fills the matching m_pending entry. Events go to the callback under m_notifyMutex instead. An
 * ending connection sets m_lost or m_closing, either of which releases the waiting callers.
 */
#include "session.h"

#include "auth.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelt {

namespace {

/// Requests queued but not yet written; past this the device is not reading and calls fail.
constexpr std::size_t kMaxQueued = 64 * 1024;

// The byte comes from the device, so it may match no enumerator; such a value falls out of the
// switch and counts as a protocol error.
std::int32_t resultOfStatus(std::uint8_t status)
{
    switch (static_cast<wire::Status>(status)) {
    case wire::Status::Ok: return ResultOk;
    case wire::Status::Refused:
    case wire::Status::Unsupported:
    case wire::Status::Conflict: return ResultRefused;
    case wire::Status::Denied: return ResultDenied;
    case wire::Status::BadRequest: return ResultInvalidArgument;
    }
    return ResultProtocol;
}

std::int32_t resultOfIo(IoResult io)
{
    switch (io) {
    case IoResult::Ok: return ResultOk;
    case IoResult::Timeout: return ResultTimeout;
    case IoResult::Malformed: return ResultProtocol;
    case IoResult::Closed:
    case IoResult::Failed: break;
    }
    return ResultConnectFailed;
}

/// One handshake step: send `frame`, read the reply that must carry `type` | reply bit and `seq`.
std::int32_t exchange(int fd, wire::Bytes &buffer, const wire::Bytes &frame, wire::MessageType type,
                      std::uint32_t seq, Clock::time_point deadline, wire::Bytes &payload)
{
    if (const IoResult io = sendAll(fd, frame, deadline); io != IoResult::Ok)
        return resultOfIo(io);
    wire::FrameHeader header;
    if (const IoResult io = readFrame(fd, buffer, deadline, header, payload); io != IoResult::Ok)
        return resultOfIo(io);
    if (header.type != wire::replyType(type) || header.seq != seq)
        return ResultProtocol;
    return resultOfStatus(header.status);
}

} // namespace

Waker::Waker() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Waker::wake() const
{
    const std::uint64_t one = 1;
    // The write fails with EAGAIN only when the counter is full, and then the descriptor is
    // readable already, so the wake-up is not lost.
    [[maybe_unused]] const ssize_t n = ::write(m_fd.get(), &one, sizeof one);
}

void Waker::drain() const
{
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_fd.get(), &value, sizeof value);
}

Session::Session(UniqueFd socket, wire::Bytes surplus, std::shared_ptr<const Waker> waker, Timing timing)
    : m_timing(timing), m_waker(std::move(waker)), m_socket(std::move(socket)), m_in(std::move(surplus)),
      m_lastReceived(Clock::now()), m_lastSent(Clock::now())
{
}

Session::~Session() = default;

std::int32_t Session::login(std::uint32_t ip, std::uint16_t port, const wire::LoginStart &start,
                            const char *password, std::shared_ptr<const Waker> waker, const Timing &timing,
                            std::shared_ptr<Session> &out)
{
    wire::LoginStart hello = start;
    if (!auth::randomNonce(hello.clientNonce))
        return ResultResource;
    const wire::Bytes helloPayload = wire::encodeLoginStart(hello);
    if (helloPayload.empty())
        return ResultInvalidArgument;

    UniqueFd fd;
    if (const IoResult io = connectTcp(ip, port, Clock::now() + timing.connect, fd); io != IoResult::Ok)
        return io == IoResult::Timeout ? ResultTimeout : ResultConnectFailed;

    // Both exchanges share this deadline, so a slow challenge leaves less waiting time for the
    // proof; connecting had its own limit.
    const auto deadline = Clock::now() + timing.reply;
    wire::Bytes buffer;
    wire::Bytes payload;
    std::int32_t result = exchange(fd.get(), buffer, wire::encodeFrame(wire::MessageType::LoginStart, wire::Status::Ok, 1, helloPayload),
                                   wire::MessageType::LoginStart, 1, deadline, payload);
    if (result != ResultOk)
        return result;
    wire::Nonce deviceNonce;
    if (wire::decodeChallenge(payload, deviceNonce) != wire::DecodeError::None)
        return ResultProtocol;

    const auto mine = auth::proof(auth::Role::Client, password, hello.user, hello.clientNonce, deviceNonce);
    const auto theirs = auth::proof(auth::Role::Device, password, hello.user, hello.clientNonce, deviceNonce);
    if (!mine || !theirs)
        return ResultResource;
    result = exchange(fd.get(), buffer,
                      wire::encodeFrame(wire::MessageType::LoginProof, wire::Status::Ok, 2, wire::encodeProof(*mine)),
                      wire::MessageType::LoginProof, 2, deadline, payload);
    if (result != ResultOk)
        return result;
    // The device proves it holds the same password; anything else is not the device we meant.
    wire::Proof deviceProof;
    if (wire::decodeProof(payload, deviceProof) != wire::DecodeError::None)
        return ResultProtocol;
    if (!auth::proofsEqual(deviceProof, *theirs))
        return ResultDenied;

    // Set only on full success; earlier returns leave out untouched and close the socket through
    // fd. Bytes read past the last handshake frame move along, or the session would start in
    // mid-frame.
    out = std::make_shared<Session>(std::move(fd), std::move(buffer), std::move(waker), timing);
    return ResultOk;
}

// ---- caller side -----------------------------------------------------------------------------

bool Session::queue(const wire::Bytes &frame)
{
    // Needs m_mutex held. A frame is taken whole or not at all: with 65000 bytes waiting, 600 more
    // would pass 65536 and are refused.
    if (frame.empty() || m_out.size() + frame.size() > kMaxQueued)
        return false;
    m_out.insert(m_out.end(), frame.begin(), frame.end());
    return true;
}

std::int32_t Session::call(wire::MessageType type, wire::ByteView payload, Reply *reply)
{
    std::unique_lock lock(m_mutex);
    // Checked under the same lock that logout() holds while queuing Bye, so no request can be
    // queued behind it.
    if (m_lost.load() || m_closing)
        return ResultConnectionLost;
    const std::uint32_t seq = m_nextSeq;
    m_nextSeq = m_nextSeq == 0xFFFFFFFFu ? 1 : m_nextSeq + 1; // 0 is the keep-alive's
    if (!queue(wire::encodeFrame(type, wire::Status::Ok, seq, payload)))
        return ResultResource;
    // The entry must exist before the lock is released, because dispatch() discards a reply whose
    // number is not in m_pending.
    m_pending[seq];
    lock.unlock();
    m_waker->wake();
    lock.lock();

    const auto deadline = Clock::now() + m_timing.reply;
    // The condition is tested before sleeping, so a reply that came in while the lock was free is
    // not missed. A notify wakes all waiting callers, and each looks only at its own entry.
    m_replied.wait_until(lock, deadline, [&] { return m_pending[seq].arrived || m_lost.load() || m_closing; });
    Reply answer = std::move(m_pending[seq]);
    m_pending.erase(seq);
    const bool gone = m_lost.load() || m_closing;
    lock.unlock();

    if (!answer.arrived)
        return gone ? ResultConnectionLost : ResultTimeout;
    if (answer.header.type != wire::replyType(type))
        return ResultProtocol;
    const std::int32_t result = resultOfStatus(answer.header.status);
    if (reply != nullptr)
        *reply = std::move(answer);
    return result;
}

// close() sets m_lost before onLost() takes m_notifyMutex, so either this call sees the flag or
// onLost() sees the new window; m_lostPosted stops both from posting.
void Session::setNotify(PeltWindow window, std::uint32_t message)
{
    std::lock_guard lock(m_notifyMutex);
    m_notifyWindow = window;
    m_notifyMessage = message;
    // A connection already lost is reported at once, so a late registration still hears of it.
    if (m_lost.load())
        postLostLocked();
}

// From another thread this returns only after a running callback has ended, so the previous user
// pointer is then no longer in use.
void Session::setEventCallback(PeltEventCallback callback, void *user)
{
    std::lock_guard lock(m_notifyMutex);
    m_eventCallback = callback;
    m_eventUser = user;
}

// Deliveries are cut off first, and the two locks are taken one after the other, never nested. Bye
// is a best effort: a full queue drops it and closing goes on. A second call finds m_closing set
// and queues no other Bye.
void Session::logout()
{
    {
        std::lock_guard lock(m_notifyMutex);
        m_loggedOut = true;
        m_eventCallback = nullptr;
        m_notifyWindow = nullptr;
    }
    {
        std::lock_guard lock(m_mutex);
        if (!m_lost.load() && !m_closing)
            queue(wire::encodeFrame(wire::MessageType::Bye, wire::Status::Ok, 0, {}));
        m_closing = true;
    }
    m_replied.notify_all();
    m_waker->wake();
}

// ---- reactor side ----------------------------------------------------------------------------

bool Session::wantsWrite()
{
    std::lock_guard lock(m_mutex);
    return !m_out.empty();
}

bool Session::isClosing()
{
    std::lock_guard lock(m_mutex);
    return m_closing;
}

bool Session::onReadable(Clock::time_point now)
{
    std::uint8_t chunk[8192];
    // A bounded number of reads per wake keeps one chatty device from starving the others.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(m_socket.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        m_lastReceived = now;
        m_in.insert(m_in.end(), chunk, chunk + n);
        // One read may bring several frames or the tail of an earlier one, so scanning repeats
        // until m_in holds no whole frame.
        for (;;) {
            wire::FrameHeader header;
            wire::DecodeError error = wire::DecodeError::None;
            const wire::FrameScan scan = wire::scanFrame(m_in, header, error);
            if (scan == wire::FrameScan::Malformed)
                return false;
            if (scan == wire::FrameScan::NeedMore)
                break;
            const auto begin = m_in.begin() + static_cast<std::ptrdiff_t>(wire::kFrameHeaderSize);
            const auto end = begin + static_cast<std::ptrdiff_t>(header.length);
            wire::Bytes payload(begin, end);
            m_in.erase(m_in.begin(), end);
            dispatch(header, std::move(payload));
        }
    }
    return true;
}

void Session::dispatch(const wire::FrameHeader &header, wire::Bytes payload)
{
    if ((header.type & wire::kReplyBit) != 0) {
        if (header.seq == 0)
            return; // keep-alive answer: receiving it was the point
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_pending.find(header.seq);
            // The second test keeps a duplicate reply from overwriting one the caller has not
            // collected yet.
            if (it == m_pending.end() || it->second.arrived)
                return; // late answer to a call that gave up
            it->second = Reply{true, header, std::move(payload)};
        }
        m_replied.notify_all();
        return;
    }
    if (header.type == static_cast<std::uint8_t>(wire::MessageType::Event)) {
        wire::Event event;
        if (wire::decodeEvent(payload, event) == wire::DecodeError::None)
            deliverEvent(event);
    }
    // Requests from the device side are not part of the protocol and are ignored.
}

// Runs on the reactor thread with m_notifyMutex held. A callback that used call() on this session
// would block the very thread that must read the reply, and would wait until the timeout.
void Session::deliverEvent(const wire::Event &event)
{
    std::lock_guard lock(m_notifyMutex);
    if (m_loggedOut || m_eventCallback == nullptr)
        return;
    m_eventCallback(event.value1, event.code, event.value3, event.value4, m_eventUser);
}

bool Session::onWritable(Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    while (!m_out.empty()) {
        // A partial send is normal: if 60 of 100 bytes are taken, those 60 are erased and the loop
        // offers the other 40. MSG_NOSIGNAL turns a broken connection into an error instead of
        // SIGPIPE.
        const ssize_t n = ::send(m_socket.get(), m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_out.erase(m_out.begin(), m_out.begin() + n);
            m_lastSent = now;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// With a keep-alive of 30 s, sending nothing for 10 s queues a ping, and receiving nothing for
// over 30 s ends the connection. Frames already waiting in m_out make a ping needless.
bool Session::onTick(Clock::time_point now)
{
    if (now - m_lastReceived > m_timing.keepAlive)
        return false;
    if (now - m_lastSent >= m_timing.keepAlive / 3) {
        std::lock_guard lock(m_mutex);
        if (m_out.empty())
            queue(wire::encodeFrame(wire::MessageType::Ping, wire::Status::Ok, 0, {}));
        m_lastSent = now; // one ping per period even while the socket is backed up
    }
    return true;
}

void Session::onLost()
{
    close();
    std::lock_guard lock(m_notifyMutex);
    postLostLocked();
}

// Pending entries stay, since each waiting caller erases its own after waking. A repeated call
// finds no valid socket and skips the shutdown.
void Session::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_lost.store(true);
        m_out.clear();
    }
    m_replied.notify_all();
    if (m_socket.valid()) {
        ::shutdown(m_socket.get(), SHUT_RDWR);
        m_socket.reset();
    }
}

// Needs m_notifyMutex held. Without a window m_lostPosted stays false, so a later setNotify() can
// still post the notice.
void Session::postLostLocked()
{
    if (m_loggedOut || m_lostPosted || m_notifyWindow == nullptr)
        return;
    m_lostPosted = true;
    m_notifyWindow->post(m_notifyWindow->context, m_notifyMessage, reinterpret_cast<std::uintptr_t>(m_handle), 0);
}

} // namespace pelt

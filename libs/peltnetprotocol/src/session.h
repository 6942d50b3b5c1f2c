#pragma once
// One logged-in connection to a device.
//
// Threads and locks:
//  - Callers (any application thread) queue request frames and wait for the matching reply.
//  - The reactor thread (reactor.h) owns the socket after login: it alone reads, writes and
//    closes it, answers keep-alive, delivers replies, events and the connection-lost notice.
//  - m_mutex guards the outgoing queue, pending replies and the lost/closing flags; callers wait
//    on m_replied.
//  - m_notifyMutex guards the notify target, the event callback and the logged-out flag. Events
//    and the lost notice are delivered while holding it, so once logout() has taken it and set
//    the flag, no callback is running and none will start. It is recursive so that a callback
//    which logs its own session out does not deadlock.
//  - Never hold m_mutex while taking m_notifyMutex or the reverse.

#include "config.h"
#include "socket_util.h"
#include "wire.h"

#include <peltnetprotocol.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace pelt {

/// Wakes the reactor's poll; shared so a session may outlive the reactor safely.
class Waker {
public:
    Waker();
    bool valid() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    void wake() const;
    void drain() const;

private:
    UniqueFd m_fd;
};

/// Library status codes (also in peltnetprotocol.h).
enum Result : std::int32_t {
    ResultOk = 0,
    ResultNotInitialised = -1,
    ResultInvalidArgument = -2,
    ResultUnknownSession = -3,
    ResultConnectFailed = -4,
    ResultTimeout = -5,
    ResultRefused = -6,
    ResultDenied = -7,
    ResultProtocol = -8,
    ResultConnectionLost = -9,
    ResultResource = -10,
};

struct Reply {
    bool arrived = false;
    wire::FrameHeader header;
    wire::Bytes payload;
};

class Session {
public:
    Session(UniqueFd socket, wire::Bytes surplus, std::shared_ptr<const Waker> waker, Timing timing);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// Connects and runs the challenge login on the calling thread; the session is not yet known
    /// to the reactor.
    static std::int32_t login(std::uint32_t ip, std::uint16_t port, const wire::LoginStart &start,
                              const char *password, std::shared_ptr<const Waker> waker, const Timing &timing,
                              std::shared_ptr<Session> &out);

    void setHandle(PeltSession handle) { m_handle = handle; }

    // ---- caller side ----
    /// Sends one request and waits for its reply; ResultOk only for a reply with status Ok.
    std::int32_t call(wire::MessageType type, wire::ByteView payload, Reply *reply = nullptr);
    void setNotify(PeltWindow window, std::uint32_t message);
    void setEventCallback(PeltEventCallback callback, void *user);
    /// Stops every delivery for this session, then asks the reactor to close it.
    void logout();

    // ---- reactor side ----
    int fd() const { return m_socket.get(); }
    bool wantsWrite();
    bool isClosing();
    /// Reads what is there and dispatches complete frames; false when the connection is gone or
    /// the device sent something that breaks the framing.
    bool onReadable(Clock::time_point now);
    bool onWritable(Clock::time_point now);
    /// Pings when the line has been quiet; false when nothing arrived within the keep-alive limit.
    bool onTick(Clock::time_point now);
    /// Marks the connection dead, closes the socket and, unless logged out, posts the lost notice
    /// once.
    void onLost();
    /// Closes without a notice (logout or library shutdown).
    void close();

private:
    bool queue(const wire::Bytes &frame);
    void dispatch(const wire::FrameHeader &header, wire::Bytes payload);
    void deliverEvent(const wire::Event &event);
    void postLostLocked();

    const Timing m_timing;
    const std::shared_ptr<const Waker> m_waker;
    PeltSession m_handle = nullptr;

    UniqueFd m_socket;           // reactor only after login
    wire::Bytes m_in;            // reactor only
    Clock::time_point m_lastReceived; // reactor only
    Clock::time_point m_lastSent;     // reactor only

    std::mutex m_mutex;
    std::condition_variable m_replied;
    wire::Bytes m_out;
    std::map<std::uint32_t, Reply> m_pending; // by seq, until the caller takes it
    std::uint32_t m_nextSeq = 1;
    bool m_closing = false;
    std::atomic<bool> m_lost{false};

    std::recursive_mutex m_notifyMutex;
    bool m_loggedOut = false;
    bool m_lostPosted = false;
    PeltWindow m_notifyWindow = nullptr;
    std::uint32_t m_notifyMessage = 0;
    PeltEventCallback m_eventCallback = nullptr;
    void *m_eventUser = nullptr;
};

} // namespace pelt

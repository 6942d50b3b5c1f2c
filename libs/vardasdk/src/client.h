#pragma once
// The library's process-wide state behind the C interface: logins, talk and format handles,
// the message callback and the one event thread that serves every connection.
//
// Threads: callers' threads run the API calls; each call writes its request itself and waits
// for the event thread to hand it the reply. The event thread (named "vardasdk-event") polls
// every login's socket, routes replies, sends keep-alive pings, detects lost connections and
// calls the message callback. Started by init(), stopped and joined by cleanup().
//
// Locks, in this order only: m_lifecycleMutex, then m_callbackMutex, then m_mutex, then one
// Session::mutex. The callback runs with m_callbackMutex held, which is how replacing the
// callback or logging out waits for a running call of it.
//
// Events found while no callback is set wait in m_held (bounded) and go to the next callback
// set, on the event thread; setting one waits until they have. A format handle outlives its
// login: the job runs on in the device, and a later login to the same device serves it.

#include "connector.h"
#include "frame.h"
#include "vardasdk.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vardasdk {

struct Session;

class Client {
public:
    static Client &instance();

    bool init();
    void cleanup();
    void setCallback(QZ_SDVR_MessageCallback callback);
    bool setConnectTime(std::uint32_t waitMs, std::uint32_t tries);

    /// Handle > 0, or -1; `info` (QZ_DEVICE_INFO_SIZE bytes) is filled on success.
    std::int32_t login(const char *address, std::uint16_t port, const char *user, const char *password,
                       std::uint8_t *info);
    /// Logs in to every request at once on the calling thread, each login followed on its own
    /// connection by the read of the device's configuration record where the request asks for
    /// it (connector.h). Each login is published to the event thread as soon as it is made.
    /// Fills handle, deviceInfo, deviceConfig and configRead; one outcome per request. Leaves
    /// the thread's lastLoginOutcome() as it was.
    std::vector<LoginOutcome> loginMany(QZ_LOGIN_REQUEST *requests, std::uint32_t count);
    /// How the calling thread's last login() ended (Ok before any).
    static LoginOutcome lastLoginOutcome();
    bool logout(std::int32_t loginHandle);

    /// Sends one request on the login's connection and waits (at most the connect wait) for
    /// its reply. Returns the reply body when the device answered Ok.
    std::optional<std::vector<std::uint8_t>> call(std::int32_t loginHandle, wire::MsgType type,
                                                  const std::vector<std::uint8_t> &payload = {});

    std::int32_t startTalk(std::int32_t loginHandle);
    bool setTalkVolume(std::int32_t talkHandle, std::uint32_t volume);
    bool stopTalk(std::int32_t talkHandle);
    std::int32_t startFormat(std::int32_t loginHandle, std::uint32_t disk);
    std::optional<wire::FormatStatus> formatProgress(std::int32_t formatHandle);
    bool closeFormat(std::int32_t formatHandle);

private:
    /// One callback call: event code, the login it is about, and the buffer.
    struct Event {
        std::int32_t code = 0;
        std::shared_ptr<Session> session;
        std::vector<char> buffer;
    };
    /// What a login was made to; a later login with the same key reaches the same device.
    struct DeviceKey {
        std::string address;
        std::uint16_t port = 0;
        std::string serial;
        bool operator==(const DeviceKey &) const = default;
    };
    struct SubHandle {
        std::int32_t login = 0;
        std::uint32_t deviceId = 0;
        std::uint32_t volume = 0xFFFF;
        DeviceKey device; ///< formats only: the device the job runs in
    };

    Client();
    std::int32_t newHandle();
    /// Publishes a logged-in connection as a new login; its handle, or -1 (socket closed).
    std::int32_t openSession(LoginResult &result, const char *address, std::uint16_t port);
    std::shared_ptr<Session> session(std::int32_t loginHandle);
    /// The open login that serves a format job: its own, or a later login to the same device.
    /// Rebinds the job to that login. Null when the device has no open login.
    std::shared_ptr<Session> formatSession(std::int32_t formatHandle, SubHandle &format);
    void wake();
    void run();
    void readFrom(Session &s, std::vector<Event> &events);
    /// Handles every whole frame in s.in; false when the stream broke and the session was lost.
    bool parseBuffered(Session &s, std::vector<Event> &events);
    void handleFrame(Session &s, const wire::FrameView &frame, std::vector<Event> &events);
    void markLost(Session &s, std::vector<Event> &events);
    void keepAlive(const std::vector<std::shared_ptr<Session>> &sessions, std::vector<Event> &events);
    void deliver(std::vector<Event> &events);
    /// Keeps an event for a callback set later; m_callbackMutex held.
    void hold(Event &&event);

    std::mutex m_lifecycleMutex; ///< serialises init() and cleanup()

    std::mutex m_callbackMutex; ///< guards m_callback; held while it runs
    QZ_SDVR_MessageCallback m_callback = nullptr;
    /// Events that found no callback, in arrival order, delivered once one is set. Bounded:
    /// at most one loss per login, and past kMaxHeldAlarms alarms of one login the newest
    /// held alarm takes the flags of the next ones too.
    std::deque<Event> m_held;
    std::condition_variable m_heldDelivered; ///< with m_callbackMutex: m_held was handed out

    std::mutex m_mutex; ///< guards everything below up to m_thread
    bool m_running = false;
    bool m_stopping = false;
    std::unordered_map<std::int32_t, std::shared_ptr<Session>> m_sessions;
    std::vector<std::shared_ptr<Session>> m_closing; ///< logged out; the event thread closes them
    std::unordered_map<std::int32_t, SubHandle> m_talks;
    std::unordered_map<std::int32_t, SubHandle> m_formats;
    std::thread m_thread;

    std::atomic<std::int64_t> m_nextHandle{1};
    std::atomic<std::uint32_t> m_waitMs{3000};
    std::atomic<std::uint32_t> m_tries{3};
    std::chrono::milliseconds m_pingInterval{5000}; ///< set by init(), read by the event thread
    std::chrono::milliseconds m_silenceLimit{15000};
    int m_wakeFd = -1; ///< eventfd, lives as long as the process
};

} // namespace vardasdk

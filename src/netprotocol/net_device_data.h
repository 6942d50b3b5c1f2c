#pragma once
// Device object of the net-protocol family: the 19 description values (NetDescription,
// description.h), the credentials of the last successful login, the library session and the
// reconnect timer.
//
// Session serialisation: the reconnect timer's thread replaces m_hSession while the
// user-interface thread may use it for a batch operation. m_sessionLock is held by every
// operation that calls the library with the session or replaces it, so no call ever uses a
// handle another thread is closing. m_hSession itself is atomic so that the status refresh and
// the connection-lost routing can test it without the lock. Never cancel the reconnect timer
// while holding m_sessionLock (the callback takes it).

#include "device/device.h"
#include "netprotocol/description.h"
#include "platform/login_failure.h"
#include "platform/timer_queue.h"

#include <peltnetprotocol.h>

#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>

struct NetAddressParams {
    QString user;
    QString password;
    QByteArray address;               ///< dotted IPv4
    std::optional<QByteArray> mask;    ///< absent = unchanged
    std::optional<QByteArray> gateway; ///< absent = unchanged
};

struct NetDhcpParams {
    QString user;
    QString password;
    std::int32_t dhcp = 0;
};

namespace kestrel {

/// A second-family device as the library's search found it: its description.
class NetFoundDevice : public Device, public NetDescription {
public:
    QString familyName() const override;
    /// The parsed description's texts (parsed here); a device whose description was lost is
    /// not listed.
    Sighting sighting() override;
    QString macText() const override { return m_strValue[KeyMac]; }
    /// The login address (user-interface thread, its only writer).
    QString address() const override { return m_strValue[KeyIp]; }
    unsigned arrivalInterface() const override { return m_interfaceIndex; }
    QString describedValue(const QString &key) const override;

    unsigned m_interfaceIndex = 0; ///< the network interface its description came in on, 0 unknown
};

} // namespace kestrel

class CNetDeviceData : public kestrel::NetFoundDevice {
public:
    CNetDeviceData();
    ~CNetDeviceData() override;
    CNetDeviceData(const CNetDeviceData &) = delete;
    CNetDeviceData &operator=(const CNetDeviceData &) = delete;

    // Description: the text, its values and their parsing are NetDescription's.
    /// Replaces the login address (user-interface thread). Taken under the session lock: the
    /// reconnect timer logs in with it on its own thread.
    void SetIp(const QString &ip);
    void SetPreviousIp(const QString &ip) { m_strPreviousIp = ip; }

    // Connection.
    bool Login(const QString &user, const QString &password);
    void logIn(const QString &user, const QString &password) override { Login(user, password); }
    void Logout();
    /// Cancels the reconnect timer (waiting for a running reconnect), then logs out: after it
    /// no session of this object is left to call back into it.
    void Close() override;
    /// A session the library has reported lost does not count: the row shows the loss at the
    /// next status refresh, not only once the reconnect timer has logged it out.
    bool isLoggedIn() const override
    {
        const PeltSession session = m_hSession.load(std::memory_order_acquire);
        return session != nullptr && session != m_lostSession.load(std::memory_order_acquire);
    }
    std::int64_t sessionNumber() const override
    {
        return isLoggedIn() ? std::int64_t(reinterpret_cast<std::intptr_t>(session())) : 0;
    }
    /// The library reported `session` lost (user-interface thread).
    void markSessionLost(PeltSession session) { m_lostSession.store(session, std::memory_order_release); }
    /// Why the last login failed; None after a successful one.
    kestrel::LoginFailure loginFailure() const override { return m_loginFailure.load(std::memory_order_acquire); }
    PeltSession session() const { return m_hSession.load(std::memory_order_acquire); }

    // The family's operations, virtual so that tests hand the operations fake devices.
    virtual bool ModifyIp(const NetAddressParams *params);
    virtual bool SetDhcp(const NetDhcpParams *params);
    bool SyncTime() override;
    bool SetTalk(bool on) override;
    bool talkOn() const override { return m_bTalkOn != 0; }
    /// The library keeps no talk state a new process could read: the next SetTalk(false) is sent.
    void assumeTalkMayRun() override { m_bTalkOn = 1; }

    /// State, the version the description gave, and whether an alarm came since the last reading.
    void readSession(kestrel::SessionReading &out) override;
    /// Factory restore on the session: true when the library returned 0; false when not logged in.
    bool RestoreFactory() override;
    /// The family's library has no alarm output call and reads no storage.
    bool hasAlarmOutputs() const override { return false; }
    bool SetAlarmOut(bool) override { return false; }

    /// A number no other device object of this process has had: reconnect notices name the
    /// device by it, so a notice for an object deleted meanwhile finds nothing.
    std::uint64_t serial() const { return m_serial; }

    /// Reconnection: armed by the view on a lost connection, ended once the reconnect is noticed.
    void StartReconnectTimer();
    void StopReconnectTimer();
    bool hasReconnectTimer() const { return m_hReconnectTimer.load(std::memory_order_acquire) != 0; }
    void ReconnectTimerProc();

    QString m_strUser;
    QString m_strPassword;
    PeltWindow m_hNotifyWnd = nullptr;
    QString m_strPreviousIp;
    std::atomic<PeltSession> m_hSession{nullptr};
    std::atomic<PeltSession> m_lostSession{nullptr}; ///< compared only, never used
    std::atomic<kestrel::LoginFailure> m_loginFailure{kestrel::LoginFailure::None};
    std::atomic<kestrel::TimerHandle> m_hReconnectTimer{0};
    std::int32_t m_nDhcp = 0;
    std::int32_t m_bTalkOn = 0;
    std::atomic<std::int32_t> m_bAlarm{0};

private:
    bool loginLocked(const QString &user, const QString &password);
    void logoutLocked();

    mutable std::mutex m_sessionLock;
    const std::uint64_t m_serial;
};

namespace kestrel {
/// Starts (on) or ends the library's search; each device found is posted to `target`.
void runNetSearch(PeltWindow target, bool on);
/// The library's own notification reached the user-interface thread.
void handleNetLibraryNotify();
} // namespace kestrel

/// Handed to NetSetEventCallback: codes 1125, 1126, 1129 and 1132 set the object's alarm flag.
std::int32_t NetEventCallback(std::intptr_t value1, std::intptr_t eventCode, std::intptr_t value3,
                              std::intptr_t value4, void *user);

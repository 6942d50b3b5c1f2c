#pragma once
// Device object of the SDK family: the broadcast reply that announced the device, the records
// vardasdk fills at login, the credentials of the last login and the connection's handles.
// From its first successful login on, a timer tries every reloginPeriod (10 s) to log in again
// whenever the login handle has been cleared.
//
// Threads: Login runs on a connect worker, ReloginTimerProc on a timer-queue thread,
// SdkMessageCallback on vardasdk's event thread, everything else on the user-interface thread.
// m_lock serialises login attempts, relogin ticks and logouts; it is held across the library
// call, except in LoginMany, which marks its devices as in flight instead (a relogin tick then
// skips the device; a login, a logout or a new login address waits for the outcome: the gate in
// login_state.h). m_alarmInputs is guarded by sdkAlarmLock() (taken after the device table's
// lock, never before).
//
// The object is small until its first login: the records vardasdk fills at login are allocated
// then, so that a search of thousands of devices costs little more than their replies.

#include "codec/packet_codec.h"
#include "device/device.h"
#include "platform/login_failure.h"
#include "platform/timer_queue.h"
#include "sdk/login_state.h"

#include <vardasdk.h>

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrel {

/// Where the process-wide vardasdk callback reports (the device view). Called on vardasdk's
/// event thread; both calls must be short and must not call into the library.
class SdkEventSink {
public:
    virtual ~SdkEventSink() = default;
    /// 128 alarm flags for the devices logged in with `loginHandle`.
    virtual void sdkAlarmFlags(std::int32_t loginHandle, const std::uint8_t *flags) = 0;
    /// The connection of `loginHandle` was lost.
    virtual void sdkConnectionLost(std::int32_t loginHandle) = 0;
};

/// Guards the alarm flags of every first-family device (CQZDeviceData::m_alarmInputs): the event
/// thread copies flags in, the status refresh reads and clears them. Taken after the device
/// table's lock, never before it.
std::mutex &sdkAlarmLock();

/// Registers the sink the callback reports to (the last one set). A sink calls
/// clearSdkEventSink(this) before it is destroyed; that clears it only while it is still the
/// registered one, and returns once no call into it runs.
void setSdkEventSink(SdkEventSink *sink);
void clearSdkEventSink(SdkEventSink *sink);

/// What vardasdk fills at login: the device information and configuration records.
struct SdkLoginRecords {
    std::uint8_t deviceInfo[QZ_DEVICE_INFO_SIZE] = {};
    std::uint8_t deviceConfig[QZ_DEVICE_CONFIG_SIZE] = {};
    unsigned alarmInputCount() const { return deviceInfo[QZ_DEVICE_INFO_ALARM_INPUTS]; }
};

/// A first-family device as the broadcast search found it: the reply that announced it.
class SdkFoundDevice : public Device {
public:
    QString familyName() const override;
    /// The reply's texts; models that are not cameras are left out.
    Sighting sighting() override;
    QString macText() const override;
    unsigned arrivalInterface() const override { return m_reply.interfaceIndex; }
    /// A broadcast reply may arrive more than once.
    bool mayRepeat() const override { return true; }

    /// The search reply that announced the device (its address is the one found, never
    /// rewritten by an address change; a DHCP switch stores the reply's new address and state).
    DeviceReply m_reply;
};

} // namespace kestrel

class CQZDeviceData;

namespace kestrel {

/// The storage of a first-family device and its format job, whose handle serves every later
/// login of the device. User-interface thread.
class SdkStorage final : public DeviceStorage {
public:
    explicit SdkStorage(const CQZDeviceData &device) : m_device(device) {}
    ~SdkStorage() override;
    SdkStorage(const SdkStorage &) = delete;
    SdkStorage &operator=(const SdkStorage &) = delete;

    /// Disk state of the first disk with a capacity (0 ok, 1 disk error, 2 file system error,
    /// 3 no card); -1 when not logged in or the read failed (outputs then untouched).
    int GetDiskState(std::int32_t &capacityMb, std::int32_t &freeMb) override;
    /// Starts formatting the first disk; false when not logged in or the device refused.
    bool StartFormat() override;
    bool formatRunning() const override { return m_lFormatHandle > 0; }
    bool PollFormat(std::int32_t &percent, std::int32_t &status) override;
    /// Lets go of the format's handle.
    void CloseFormat() override;

private:
    const CQZDeviceData &m_device;
    std::int32_t m_lFormatHandle = 0;
};

} // namespace kestrel

class CQZDeviceData : public kestrel::SdkFoundDevice {
    // What a status refresh reads of every device comes first of this class's own members (after
    // the search reply of SdkFoundDevice), so that it shares one cache line: the login records
    // (versions, alarm inputs), the login handle and whether alarms wait to be shown.
    std::unique_ptr<kestrel::SdkLoginRecords> m_records;

public:
    /// 0 = not logged in. Written under m_lock; read without it on the UI thread.
    std::atomic<std::int32_t> m_lLoginHandle;
    /// Set (under sdkAlarmLock) when alarm flags were copied in and not yet shown.
    std::atomic<bool> m_alarmsPending{false};

    static constexpr std::size_t kUserFieldSize = kestrel::kSdkUserFieldSize;
    static constexpr std::size_t kPasswordFieldSize = kestrel::kSdkPasswordFieldSize;
    static constexpr std::size_t kAlarmInputCount = 128;

    CQZDeviceData();
    ~CQZDeviceData() override;
    CQZDeviceData(const CQZDeviceData &) = delete;
    CQZDeviceData &operator=(const CQZDeviceData &) = delete;

    /// Logs in with the given credentials unless already logged in. The outcome shows in
    /// m_lLoginHandle. A user name over 31 bytes or a password over 15 bytes in the code page
    /// is refused before any library call (it would not fit the fields the relogin reuses).
    void Login(const QString &user, const QString &password);
    void logIn(const QString &user, const QString &password) override { Login(user, password); }
    kestrel::LoginBatch loginBatch() const override;
    /// True when the user name and password fit the login fields (31 and 15 bytes in the code
    /// page); credentials that do not are refused by Login.
    bool credentialsFit(const QString &user, const QString &password) const override
    {
        return kestrel::sdkCredentialsFit(user, password);
    }
    /// Login() for many devices at once, without a thread each: the library runs every login
    /// and the configuration read that follows it side by side on the calling thread. Each
    /// device ends as its own Login() would have left it. Every device of `logins` is one of
    /// this family (the family's login batch).
    static void LoginMany(const std::vector<kestrel::DeviceLogin> &logins);
    /// One relogin tick: logs in again with the stored credentials when the handle is 0.
    void ReloginTimerProc();
    /// Stops a running voice talk and logs out. The relogin timer stays armed.
    void Logout();
    /// Cancels the relogin timer, waiting for a running tick. Never call with m_lock held.
    void StopReloginTimer();
    /// Cancels the relogin timer, then logs out.
    void Close() override;
    bool isLoggedIn() const override { return loginHandle() != 0; }
    std::int64_t sessionNumber() const override { return loginHandle(); }
    bool hasAlarmOutputs() const override { return true; }
    kestrel::DeviceStorage *storage() const override { return &m_storage; }
    /// The two version texts of the configuration record joined; false when not logged in.
    bool GetVersionText(QString &out) const;

    /// The login address as last set (user-interface thread, without the lock).
    QString address() const override { return m_address; }
    /// Logins go to the address the search found.
    void takenIn(const kestrel::Announcement &said) override { setLoginAddress(said.ip); }

    /// State, version and the alarm inputs flagged since the last reading (taken and cleared
    /// under sdkAlarmLock).
    void readSession(kestrel::SessionReading &out) override;
    /// The login handle, while no alarm waits to be shown: texts written for one login change
    /// only with alarms.
    std::uint64_t sessionStamp() const override;
    bool talkOn() const override { return m_lTalkHandle != 0; }

    // The batch commands (kestrel::Device). Each fails at once when not logged in.
    bool SyncTime() override;
    bool RestoreFactory() override;
    bool SetAlarmOut(bool on) override;
    bool SetTalk(bool on) override;
    /// Login address as text (m_szIp), for tests and the CLI.
    QString loginAddress() const;
    /// Stores a new login address (at most 15 characters), holding m_lock. User-interface thread.
    void setLoginAddress(const QString &address);
    std::int32_t loginHandle() const { return m_lLoginHandle.load(std::memory_order_acquire); }
    /// Why the last login failed; None after a successful one.
    kestrel::LoginFailure loginFailure() const override { return m_loginFailure.load(std::memory_order_acquire); }
    /// The login records, allocated on first use (a login, or a test that fills them).
    kestrel::SdkLoginRecords &records();

    std::uint8_t m_alarmInputs[kAlarmInputCount]; ///< guarded by sdkAlarmLock()
    char m_szUser[kUserFieldSize];
    char m_szPassword[kPasswordFieldSize];
    std::atomic<kestrel::LoginFailure> m_loginFailure{kestrel::LoginFailure::None};
    kestrel::TimerHandle m_hReloginTimer;
    std::int32_t m_lTalkHandle;
    mutable std::mutex m_lock;
    char m_szIp[16];

private:
    mutable kestrel::SdkStorage m_storage; ///< a part of its own, handed out by storage()
    QString m_address; ///< m_szIp as text, written and read on the user-interface thread only
    /// LoginMany has taken the device and not yet settled its login (guarded by m_lock).
    kestrel::SdkLoginGate m_loginGate;
};

namespace kestrel {
/// Whether vardasdk reports events (alarms, lost connections) to the registered sink. Off while
/// connecting, so that events of new logins wait in the library until every handle is stored.
void listenForSdkEvents(bool on);
} // namespace kestrel

/// The process-wide vardasdk message callback: hands alarm flags and lost connections to the
/// registered SdkEventSink. Returns 1.
std::int32_t SdkMessageCallback(std::int32_t eventCode, std::int32_t loginHandle, const char *buffer,
                                std::uint32_t length);

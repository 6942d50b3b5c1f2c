#include "sdk/qz_device_data.h"

#include "platform/codepage.h"
#include "platform/timing.h"

#include <algorithm>
#include <cstring>
#include <optional>

using namespace kestrel;

namespace {

LoginFailure loginFailureOf(std::int32_t error)
{
    switch (error) {
    case QZ_LOGIN_E_DENIED:
        return LoginFailure::WrongCredentials;
    case QZ_LOGIN_E_TIMEOUT:
        return LoginFailure::Timeout;
    case QZ_LOGIN_E_REFUSED:
        return LoginFailure::Refused;
    case QZ_LOGIN_E_UNREACHABLE:
        return LoginFailure::Unreachable;
    default:
        return LoginFailure::Other;
    }
}

// Records how a login ended; m_lock held. `handle` <= 0 is a failed login, `error` the
// library's reason.
void settleLoginLocked(CQZDeviceData &d, std::int32_t handle, std::int32_t error)
{
    if (handle <= 0) {
        d.m_loginFailure.store(loginFailureOf(error), std::memory_order_release);
        d.m_lLoginHandle.store(0, std::memory_order_release);
        return;
    }
    d.m_loginFailure.store(kestrel::LoginFailure::None, std::memory_order_release);
    d.m_lLoginHandle.store(handle, std::memory_order_release);
}

// Calls QZ_SDVR_Login_Ex_Nvs with the device's stored fields; m_lock held.
void loginLocked(CQZDeviceData &d)
{
    SdkLoginRecords &r = d.records();
    std::memset(r.deviceInfo, 0, sizeof r.deviceInfo);
    const std::uint16_t port = d.m_reply.port;
    const std::int32_t handle = QZ_SDVR_Login_Ex_Nvs(d.m_szIp, port, d.m_szUser, d.m_szPassword, r.deviceInfo);
    if (handle <= 0) {
        settleLoginLocked(d, handle, QZ_SDVR_GetLastLoginError());
        return;
    }
    // The handle is published once the configuration is read, so that no reader sees a login
    // without its configuration; an alarm that comes meanwhile waits in the view for the
    // device that will hold the handle (SdkEventSink::sdkAlarmFlags).
    std::memset(r.deviceConfig, 0, sizeof r.deviceConfig);
    std::uint32_t returned = 0;
    QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_CONFIG, 0, r.deviceConfig, sizeof r.deviceConfig, &returned, 0);
    settleLoginLocked(d, handle, QZ_LOGIN_OK);
}

// After the first successful login: starts the relogin timer; m_lock held.
void startReloginTimerLocked(CQZDeviceData &d)
{
    if (d.m_lLoginHandle.load(std::memory_order_relaxed) > 0 && d.m_hReloginTimer == 0) {
        const auto period = timing().reloginPeriod;
        d.m_hReloginTimer = TimerQueue::instance().create([&d] { d.ReloginTimerProc(); }, period, period);
    }
}

} // namespace

CQZDeviceData::CQZDeviceData()
    : m_lLoginHandle(0)
    , m_hReloginTimer(0)
    , m_lTalkHandle(0)
    , m_storage(*this)
{
    std::memset(m_alarmInputs, 0, sizeof m_alarmInputs);
    std::memset(m_szUser, 0, sizeof m_szUser);
    std::memset(m_szPassword, 0, sizeof m_szPassword);
    std::memset(m_szIp, 0, sizeof m_szIp);
}

CQZDeviceData::~CQZDeviceData()
{
    // Owners stop the timer first; this keeps a forgotten timer from ticking on freed memory.
    StopReloginTimer();
}

SdkLoginRecords &CQZDeviceData::records()
{
    if (!m_records)
        m_records = std::make_unique<SdkLoginRecords>();
    return *m_records;
}

void CQZDeviceData::Login(const QString &user, const QString &password)
{
    const std::unique_lock lock = m_loginGate.lockSettled(m_lock);
    if (m_lLoginHandle.load(std::memory_order_acquire) != 0)
        return;
    const SdkCredentialFields fields(user, password);
    if (!fields.usable)
        return;
    fields.storeInto(m_szUser, m_szPassword);
    loginLocked(*this);
    startReloginTimerLocked(*this);
}

void CQZDeviceData::LoginMany(const std::vector<DeviceLogin> &logins)
{
    // Each device is marked as logging in under its lock, and the lock is let go for the library
    // call: a relogin tick skips the device meanwhile, and a logout or a new login address waits
    // for the outcome (lockSettled), as they would wait for a Login() holding the lock.
    std::vector<CQZDeviceData *> devices;
    std::vector<QZ_LOGIN_REQUEST> requests;
    devices.reserve(logins.size());
    requests.reserve(logins.size());
    // Most devices share one user and password: their fields are made once.
    const DeviceLogin *last = nullptr;
    std::optional<SdkCredentialFields> fields;
    for (const DeviceLogin &login : logins) {
        CQZDeviceData &d = static_cast<CQZDeviceData &>(*login.device);
        if (!last || login.user != last->user || login.password != last->password) {
            last = &login;
            fields.emplace(login.user, login.password);
        }
        if (!fields->usable)
            continue;
        std::unique_lock lock = d.m_loginGate.lockSettled(d.m_lock);
        if (d.m_lLoginHandle.load(std::memory_order_acquire) != 0)
            continue;
        fields->storeInto(d.m_szUser, d.m_szPassword);
        SdkLoginRecords &r = d.records();
        std::memset(r.deviceInfo, 0, sizeof r.deviceInfo);
        std::memset(r.deviceConfig, 0, sizeof r.deviceConfig);
        QZ_LOGIN_REQUEST request{};
        request.address = d.m_szIp;
        request.port = d.m_reply.port;
        request.user = d.m_szUser;
        request.password = d.m_szPassword;
        request.deviceInfo = r.deviceInfo;
        request.deviceConfig = r.deviceConfig;
        requests.push_back(request);
        devices.push_back(&d);
        d.m_loginGate.setInFlight(true);
    }
    if (requests.empty())
        return;
    QZ_SDVR_Login_Many(requests.data(), static_cast<std::uint32_t>(requests.size()));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        CQZDeviceData &d = *devices[i];
        {
            std::lock_guard lock(d.m_lock);
            settleLoginLocked(d, requests[i].handle, requests[i].error);
            startReloginTimerLocked(d);
            d.m_loginGate.setInFlight(false);
        }
        d.m_loginGate.notifySettled();
    }
}

void CQZDeviceData::ReloginTimerProc()
{
    if (m_lLoginHandle.load(std::memory_order_acquire) != 0)
        return;
    std::lock_guard lock(m_lock);
    // A login of many devices that includes this one is under way: it settles the handle.
    if (m_lLoginHandle.load(std::memory_order_relaxed) != 0 || m_loginGate.inFlight())
        return;
    loginLocked(*this);
}

void CQZDeviceData::Logout()
{
    const std::unique_lock lock = m_loginGate.lockSettled(m_lock);
    if (m_lTalkHandle != 0) {
        QZ_SDVR_StopVoiceCom(m_lTalkHandle);
        m_lTalkHandle = 0;
    }
    const std::int32_t handle = m_lLoginHandle.load(std::memory_order_relaxed);
    if (handle != 0) {
        QZ_SDVR_Logout(handle);
        m_lLoginHandle.store(0, std::memory_order_release);
    }
}

void CQZDeviceData::StopReloginTimer()
{
    if (m_hReloginTimer != 0) {
        TimerQueue::instance().cancel(m_hReloginTimer);
        m_hReloginTimer = 0;
    }
}

void CQZDeviceData::Close()
{
    StopReloginTimer();
    Logout();
}

bool CQZDeviceData::GetVersionText(QString &out) const
{
    if (m_lLoginHandle.load(std::memory_order_acquire) == 0)
        return false;
    if (!m_records) { // no record read yet: both texts empty
        out.clear();
        return true;
    }
    const char *cfg = reinterpret_cast<const char *>(m_records->deviceConfig);
    out = fromCodePage(cfg + QZ_DEVICE_CONFIG_VERSION1, QZ_DEVICE_CONFIG_VERSION2 - QZ_DEVICE_CONFIG_VERSION1)
        + fromCodePage(cfg + QZ_DEVICE_CONFIG_VERSION2, QZ_DEVICE_CONFIG_SIZE - QZ_DEVICE_CONFIG_VERSION2);
    return true;
}

QString CQZDeviceData::loginAddress() const
{
    std::lock_guard lock(m_lock);
    return QString::fromLatin1(m_szIp, static_cast<qsizetype>(strnlen(m_szIp, sizeof m_szIp)));
}

void CQZDeviceData::setLoginAddress(const QString &address)
{
    const QByteArray bytes = address.toLatin1().left(sizeof m_szIp - 1);
    const std::unique_lock lock = m_loginGate.lockSettled(m_lock); // the library may be reading it
    std::memset(m_szIp, 0, sizeof m_szIp);
    std::memcpy(m_szIp, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    m_address = QString::fromLatin1(bytes);
}

namespace {
std::mutex g_sinkLock;
SdkEventSink *g_sink = nullptr;
} // namespace

void kestrel::setSdkEventSink(SdkEventSink *sink)
{
    std::lock_guard lock(g_sinkLock);
    g_sink = sink;
}

void kestrel::clearSdkEventSink(SdkEventSink *sink)
{
    std::lock_guard lock(g_sinkLock);
    if (g_sink == sink)
        g_sink = nullptr;
}

void kestrel::listenForSdkEvents(bool on)
{
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(on ? &SdkMessageCallback : nullptr);
}

std::int32_t SdkMessageCallback(std::int32_t eventCode, std::int32_t loginHandle, const char *buffer,
                                std::uint32_t length)
{
    // Held across the call, so that a sink is never called once clearSdkEventSink has returned.
    std::lock_guard lock(g_sinkLock);
    if (!g_sink)
        return 1;
    if (eventCode == SDK_EVENT_ALARM) {
        if (buffer && length >= SDK_ALARM_BUFFER_SIZE)
            g_sink->sdkAlarmFlags(loginHandle, reinterpret_cast<const std::uint8_t *>(buffer));
    } else if (eventCode == SDK_EVENT_DISCONNECTED) {
        g_sink->sdkConnectionLost(loginHandle);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// What the search found, and the status a row shows.

namespace kestrel {

std::mutex &sdkAlarmLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace kestrel

QString SdkFoundDevice::familyName() const
{
    return QStringLiteral("sdk");
}

Sighting SdkFoundDevice::sighting()
{
    // Other models answer the broadcast too; they are not listed.
    return {{m_reply.addressText(), m_reply.portText(), m_reply.macText(), m_reply.typeText, m_reply.name},
            m_reply.dhcpState == 1,
            isCameraType(m_reply.typeText) ? IntakeVerdict::Keep : IntakeVerdict::OtherModel};
}

QString SdkFoundDevice::macText() const
{
    return m_reply.macText();
}

void CQZDeviceData::readSession(SessionReading &out)
{
    out.loggedIn = loginHandle() != 0;
    if (!out.loggedIn)
        return;
    GetVersionText(out.version);
    // Most readings find no new alarm: the flags are looked at (under the lock the callback
    // writes them under) only when some came.
    if (!m_alarmsPending.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(sdkAlarmLock());
    const unsigned count = std::min<unsigned>(m_records ? m_records->alarmInputCount() : 0u, kAlarmInputCount);
    for (unsigned n = 1; n <= count; ++n)
        if (m_alarmInputs[n - 1])
            out.alarmInputs += QString::number(n) + QLatin1Char(' ');
    if (!out.alarmInputs.isEmpty())
        std::memset(m_alarmInputs, 0, sizeof m_alarmInputs);
    m_alarmsPending.store(false, std::memory_order_relaxed);
}

std::uint64_t CQZDeviceData::sessionStamp() const
{
    if (m_alarmsPending.load(std::memory_order_acquire))
        return 0;
    return (std::uint64_t(std::uint32_t(loginHandle())) << 1) | 1u;
}

LoginBatch CQZDeviceData::loginBatch() const
{
    return &CQZDeviceData::LoginMany;
}

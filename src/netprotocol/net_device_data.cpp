/*
 * Runs a device's library session: logging in and out, reconnecting on a timer, and the operations
 * sent over it. Login and the reconnect tick share loginLocked and logoutLocked, which expect
 * m_sessionLock to be held already; time, talk and factory restore take the same lock and fail
 * without a session. The address and DHCP changes instead open a temporary session with the
 * credentials passed in, read the current configuration, write it back with the change and log
 * out. Library events reach the object through an atomic alarm flag that the status reading
 * collects. The rest starts the search and turns a found description into the values a list row
 * shows.
 */
#include "netprotocol/net_device_data.h"

#include "codec/address_check.h"
#include "codec/packet_codec.h"
#include "netprotocol/net_messages.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "platform/timing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>

namespace {
// Starts at 1, so 0 is not handed out at the start. Relaxed order is enough, since only the
// uniqueness of each number matters and no other data is published with it.
std::atomic<std::uint64_t> g_nextSerial{1};

// Result 0 maps to None, so storing the outcome of a successful login also clears the failure of
// an earlier one.
kestrel::LoginFailure loginFailureOf(std::int32_t result)
{
    switch (result) {
    case 0:
        return kestrel::LoginFailure::None;
    case PELT_E_DENIED:
        return kestrel::LoginFailure::WrongCredentials;
    case PELT_E_TIMEOUT:
        return kestrel::LoginFailure::Timeout;
    case PELT_E_REFUSED:
        return kestrel::LoginFailure::Refused;
    case PELT_E_CONNECT:
        return kestrel::LoginFailure::Unreachable;
    default:
        return kestrel::LoginFailure::Other;
    }
}

// Logs in to the device's address and RTSP port; `slot` receives the session. Records how the
// login ended in the device's login failure.
bool openSession(CNetDeviceData &device, const QString &user, const QString &password, PeltSession *slot)
{
    // Returns before the library is called, so the device keeps the login failure recorded by the
    // last real attempt.
    if (user.isEmpty() || password.isEmpty())
        return false;
    // The port comes from the description's text: "554" gives 554, while a missing value gives 0
    // and is passed on as such.
    const int port = kestrel::parsePort(device.m_strValue[kestrel::KeyRtspPort]);
    // The byte arrays are named locals because the library gets bare pointers into them, which
    // must stay valid for the whole call.
    const QByteArray address = kestrel::toCodePage(device.m_strValue[kestrel::KeyIp]);
    const QByteArray userBytes = kestrel::toCodePage(user);
    const QByteArray passwordBytes = kestrel::toCodePage(password);
    const std::int32_t result = NetLogin(address.constData(), "1/cif", port, 1, userBytes.constData(),
                                         passwordBytes.constData(), device.m_hNotifyWnd, device.m_hNotifyWnd, slot);
    // Temporary sessions come through here too, so an address or DHCP change also replaces the
    // recorded login failure.
    device.m_loginFailure.store(loginFailureOf(result), std::memory_order_release);
    return result == 0;
}

// Seconds since 1970-01-01 UTC of the PC's local wall clock, read as local time.
std::uint32_t localNowAsUtcSeconds()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_isdst = -1; // let the platform decide daylight saving
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::mktime(&local)) & 0xFFFFFFFFu);
}
} // namespace

CNetDeviceData::CNetDeviceData()
    : m_serial(g_nextSerial.fetch_add(1, std::memory_order_relaxed))
{
}

CNetDeviceData::~CNetDeviceData()
{
    // Owners close the device first (DestroyDevice); this keeps a forgotten timer or session
    // from calling into freed memory.
    Close();
}

// The user-interface thread is the address's only writer and reads it without the lock; a
// reconnect reads it under the lock on a timer thread.
void CNetDeviceData::SetIp(const QString &ip)
{
    std::lock_guard lock(m_sessionLock);
    m_strValue[kestrel::KeyIp] = ip;
}

bool CNetDeviceData::loginLocked(const QString &user, const QString &password)
{
    // An open session counts as success whatever the credentials; changing the user needs a logout
    // first. The relaxed load suffices because the caller's lock orders it with other writers.
    if (m_hSession.load(std::memory_order_relaxed))
        return true;
    if (user.isEmpty() || password.isEmpty())
        return false;
    PeltSession session = nullptr;
    // A result of 0 with a null handle also counts as failure, since null is how this object
    // represents being logged out.
    if (!openSession(*this, user, password, &session) || !session)
        return false;
    // Stored only after success, so a mistyped password does not replace the credentials the
    // reconnect uses. On a reconnect the arguments are these same members, and the assignments
    // change nothing.
    m_strUser = user;
    m_strPassword = password;
    NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_hNotifyWnd, kestrel::kNetConnectionLostMessage, session);
    // The library receives the bare object pointer, so the session must be logged out before the
    // object is destroyed.
    NetSetEventCallback(&NetEventCallback, this, session);
    // Published last: a thread that sees the handle without taking the lock sees a session whose
    // notification and callback are already registered.
    m_hSession.store(session, std::memory_order_release);
    return true;
}

bool CNetDeviceData::Login(const QString &user, const QString &password)
{
    std::lock_guard lock(m_sessionLock);
    return loginLocked(user, password);
}

void CNetDeviceData::logoutLocked()
{
    PeltSession session = m_hSession.load(std::memory_order_relaxed);
    if (!session)
        return;
    // An alarm of the ending session must not show up as one of the next session.
    m_bAlarm.store(0);
    // Takes over what NetLogout returns, so the object counts as logged out only when that is
    // null.
    m_hSession.store(NetLogout(session), std::memory_order_release);
}

void CNetDeviceData::Logout()
{
    std::lock_guard lock(m_sessionLock);
    logoutLocked();
}

void CNetDeviceData::Close()
{
    // In this order: a reconnect tick between a logout and the cancel would log in again.
    StopReconnectTimer();
    Logout();
}

namespace {

// Five zeroed text buffers for the network configuration read.
struct NetConfigBuffers {
    std::array<std::array<char, PELT_NETCONFIG_TEXT_SIZE>, 5> text{};
    char *at(std::size_t i) { return text[i].data(); }
};

std::optional<std::uint32_t> addressOf(const QByteArray &text)
{
    return kestrel::parseIpv4(QString::fromLatin1(text));
}

// The address rules of the view's check (codec/address_check.h) that apply to one device:
// a unicast address, and with a new mask a host address of that subnet and a gateway inside
// it or none.
bool usableAddressParams(const NetAddressParams &params)
{
    // Checked first because the mask rules below need the parsed address.
    const auto address = addressOf(params.address);
    if (!address || !kestrel::isUnicastAddress(*address))
        return false;
    // Without a new mask the device's own mask applies and is not compared here, so a new gateway
    // only has to be a readable address.
    if (!params.mask)
        return !params.gateway || addressOf(*params.gateway).has_value();
    const auto mask = addressOf(*params.mask);
    if (!mask || !kestrel::isContiguousMask(*mask) || !kestrel::isHostAddress(*address, *mask))
        return false;
    if (!params.gateway)
        return true;
    const auto gateway = addressOf(*params.gateway);
    return gateway && kestrel::isUsableGateway(*gateway, *address, *mask);
}

// Opens a temporary session with the given credentials and reads the network configuration
// into `buffers` and the device's m_nDhcp. On success the caller owns `temporary` and closes it.
bool readNetworkConfig(CNetDeviceData &device, const QString &user, const QString &password, PeltSession &temporary,
                       NetConfigBuffers &buffers, const std::function<bool()> &check)
{
    temporary = nullptr;
    if (!openSession(device, user, password, &temporary))
        return false;
    // The check runs after the login but before the first configuration call, so a wrong password
    // is still recorded as the login failure even when the parameters would be refused. Both kinds
    // of failure share the logout below, which leaves the caller nothing to close.
    if ((check && !check())
        || NetGetNetworkConfig(buffers.at(0), buffers.at(1), buffers.at(2), buffers.at(3), buffers.at(4),
                               &device.m_nDhcp, temporary)
            != 0) {
        NetLogout(temporary);
        return false;
    }
    return true;
}

} // namespace

bool CNetDeviceData::ModifyIp(const NetAddressParams *params)
{
    if (!params)
        return false;
    PeltSession temporary = nullptr;
    // Zeroed at construction, so a text the library leaves unfilled is passed on as an empty
    // string.
    NetConfigBuffers buffers;
    // Captures only the pointer, which stays valid because the check is called within
    // readNetworkConfig.
    const auto valid = [params] { return usableAddressParams(*params); };
    if (!readNetworkConfig(*this, params->user, params->password, temporary, buffers, valid))
        return false;
    // Texts 1 and 4 and the DHCP state go back exactly as read, because the call writes the whole
    // configuration. An absent mask or gateway is passed as null and not as the text just read.
    const int rc = NetSetNetworkConfig(params->address.constData(), buffers.at(1),
                                       params->mask ? params->mask->constData() : nullptr,
                                       params->gateway ? params->gateway->constData() : nullptr, buffers.at(4),
                                       m_nDhcp, temporary);
    // The result is taken before the logout, which runs whether or not the write succeeded.
    NetLogout(temporary);
    return rc == 0;
}

bool CNetDeviceData::SetDhcp(const NetDhcpParams *params)
{
    if (!params)
        return false;
    PeltSession temporary = nullptr;
    NetConfigBuffers buffers;
    if (!readNetworkConfig(*this, params->user, params->password, temporary, buffers, {}))
        return false;
    // Must follow the read, which fills m_nDhcp with the device's current state and would
    // overwrite the requested one.
    m_nDhcp = params->dhcp;
    const int rc = NetSetNetworkConfig(buffers.at(0), buffers.at(1), buffers.at(2), buffers.at(3), buffers.at(4),
                                       m_nDhcp, temporary);
    NetLogout(temporary);
    return rc == 0;
}

bool CNetDeviceData::SyncTime()
{
    // Held across the library call, so a reconnect tick cannot close the handle while it is in
    // use.
    std::lock_guard lock(m_sessionLock);
    PeltSession session = m_hSession.load(std::memory_order_relaxed);
    if (!session)
        return false;
    return NetSetTime(localNowAsUtcSeconds(), session) == 0;
}

bool CNetDeviceData::RestoreFactory()
{
    std::lock_guard lock(m_sessionLock);
    PeltSession session = m_hSession.load(std::memory_order_relaxed);
    if (!session)
        return false;
    return NetRestoreFactory(session) == 0;
}

bool CNetDeviceData::SetTalk(bool on)
{
    std::lock_guard lock(m_sessionLock);
    PeltSession session = m_hSession.load(std::memory_order_relaxed);
    if (!session)
        return false;
    bool result = false;
    // A running talk is switched off first even when the request is to switch it on, so
    // SetTalk(true) restarts it. SetTalk(false) with no talk running sends nothing and returns
    // false.
    if (m_bTalkOn) {
        const int a = NetTalkWindowSwitch(m_hNotifyWnd, 0, session);
        // Sent even if the window switch failed; the flag changes only when both return 0, so
        // after a partial failure another SetTalk(false) tries again.
        const int b = NetTalkSwitch(0, session);
        if (a == 0 && b == 0) {
            m_bTalkOn = 0;
            result = true;
        }
    }
    if (on) {
        // Drops the success of the switch-off above: for an on request only the switch-on decides
        // the result.
        result = false;
        const int a = NetTalkWindowSwitch(m_hNotifyWnd, 1, session);
        const int b = NetTalkSwitch(1, session);
        if (a == 0 && b == 0) {
            m_bTalkOn = 1;
            result = true;
        }
    }
    return result;
}

void CNetDeviceData::StartReconnectTimer()
{
    // A timer already armed is kept, so repeated loss reports do not add further timers or restart
    // the period.
    if (m_hReconnectTimer.load() != 0)
        return;
    const auto period = kestrel::timing().reconnectPeriod;
    // The period is also the first delay, so the first attempt comes one full period after the
    // loss. The timer repeats until StopReconnectTimer cancels it.
    m_hReconnectTimer.store(kestrel::TimerQueue::instance().create([this] { ReconnectTimerProc(); }, period, period));
}

void CNetDeviceData::StopReconnectTimer()
{
    // The exchange hands the handle to one caller only, so two concurrent stops cannot both cancel
    // it. Call this without the session lock, because the cancel waits for a running tick that
    // needs that lock.
    const kestrel::TimerHandle handle = m_hReconnectTimer.exchange(0);
    if (handle != 0)
        kestrel::TimerQueue::instance().cancel(handle);
}

void CNetDeviceData::ReconnectTimerProc()
{
    bool reconnected = false;
    {
        std::lock_guard lock(m_sessionLock);
        // The old handle is dropped first, because loginLocked would take it for an open session
        // and return true without logging in.
        logoutLocked();
        reconnected = loginLocked(m_strUser, m_strPassword);
    }
    // Posted after the lock is released. The notice carries the serial number and not a pointer,
    // as the object may be gone by the time it is handled.
    if (reconnected && m_hNotifyWnd && m_hNotifyWnd->post)
        m_hNotifyWnd->post(m_hNotifyWnd->context, kestrel::kNetReconnectedMessage, static_cast<std::uintptr_t>(m_serial),
                           0);
}

std::int32_t NetEventCallback(std::intptr_t, std::intptr_t eventCode, std::intptr_t, std::intptr_t, void *user)
{
    auto *device = static_cast<CNetDeviceData *>(user);
    // Touches nothing but the atomic flag, so it needs no lock. Other event codes are ignored, and
    // 0 is returned in every case.
    if (device && (eventCode == 1125 || eventCode == 1126 || eventCode == 1129 || eventCode == 1132))
        device->m_bAlarm.store(1);
    return 0;
}

void kestrel::runNetSearch(PeltWindow target, bool on)
{
    if (on) {
        // The same interfaces as the first family's search.
        std::string names;
        // Builds a comma-separated list without a leading comma: "eth0" and "eth1" give
        // "eth0,eth1", and no interfaces give an empty text.
        for (const std::string &name : Settings::searchInterfaces())
            names += (names.empty() ? "" : ",") + name;
        NetSetSearchInterfaces(names.c_str());
    }
    NetSearch(on ? 1 : 0, target, kNetSearchResultMessage);
}

void kestrel::handleNetLibraryNotify()
{
    NetHandleNotify();
}

// ---------------------------------------------------------------------------------------------
// What the search found, and the status a row shows.

QString kestrel::NetFoundDevice::familyName() const
{
    return QStringLiteral("net");
}

kestrel::Sighting kestrel::NetFoundDevice::sighting()
{
    // An empty text would make the parse fail and leave earlier values in place, so the device is
    // reported unreadable instead.
    if (m_strDescription.isEmpty())
        return {{}, std::nullopt, IntakeVerdict::Unreadable};
    // Has to run before the values are read below. Keys it cannot extract keep what they held from
    // an earlier parse.
    ParseDescription();
    return {{m_strValue[KeyIp], m_strValue[KeyRtspPort], m_strValue[KeyMac], m_strValue[KeyDevType], m_strValue[KeyName]},
            describedDhcp(),
            IntakeVerdict::Keep};
}

QString kestrel::NetFoundDevice::describedValue(const QString &key) const
{
    // The position in the key table is also the index of the value: "DEVICE-IP:" is found at 14
    // and yields value 14. The key must match exactly, colon included; an unknown one gives an
    // empty text.
    const auto it = std::find(kestrel::g_DescriptionKeys.begin(), kestrel::g_DescriptionKeys.end(), key);
    return it == kestrel::g_DescriptionKeys.end() ? QString() : value(int(it - kestrel::g_DescriptionKeys.begin()));
}

void CNetDeviceData::readSession(kestrel::SessionReading &out)
{
    out.loggedIn = isLoggedIn();
    // The version and alarm fields of `out` stay as the caller set them, and a pending alarm flag
    // is not consumed.
    if (!out.loggedIn)
        return;
    out.version = m_strValue[kestrel::KeyJcpVer];
    // Reads and clears in one step, so an alarm arriving at the same moment is reported either now
    // or at the next reading, not lost between the two.
    out.alarmPresent = m_bAlarm.exchange(0) != 0;
}

// Batch operations of an SDK device. Each fails at once, without a library call, when the
// device is not logged in.

#include "sdk/qz_device_data.h"

#include "platform/timing.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Writes the low byte first whatever the byte order of the host: 2024 (0x7E8) becomes E8 07 00 00.
void putLe32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v & 0xFF);
    p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    p[2] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
    p[3] = static_cast<std::uint8_t>((v >> 24) & 0xFF);
}

// Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a top
// byte of 0x80 or more would not fit after shifting by 24.
std::uint32_t getLe32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
        | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint32_t kConnectTries = 3;

// A zero or negative wait becomes 1, so the library is never handed 0 from such a setting.
std::uint32_t waitMs(std::chrono::milliseconds wait)
{
    return static_cast<std::uint32_t>(wait.count() > 0 ? wait.count() : 1);
}

} // namespace

// Sends this computer's local time, not UTC, as six 32-bit fields from year to second.
bool CQZDeviceData::SyncTime()
{
    const std::int32_t handle = loginHandle();
    if (handle == 0)
        return false;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::uint8_t record[QZ_TIME_CONFIG_SIZE] = {};
    // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2 and is sent
    // as 2024 and 3.
    putLe32(record + 0, static_cast<std::uint32_t>(local.tm_year + 1900));
    putLe32(record + 4, static_cast<std::uint32_t>(local.tm_mon + 1));
    putLe32(record + 8, static_cast<std::uint32_t>(local.tm_mday));
    putLe32(record + 12, static_cast<std::uint32_t>(local.tm_hour));
    putLe32(record + 16, static_cast<std::uint32_t>(local.tm_min));
    putLe32(record + 20, static_cast<std::uint32_t>(local.tm_sec));
    return QZ_SDVR_SetDVRConfig(handle, CFG_DEVICE_TIME, 0, record, sizeof record) != 0;
}

bool CQZDeviceData::RestoreFactory()
{
    const std::int32_t handle = loginHandle();
    if (handle == 0)
        return false;
    // The connect time is set without a handle, so it is not tied to this device. The result is
    // kept in a variable so that the normal call wait is set again after a failure too.
    QZ_SDVR_SetConnectTime(waitMs(kestrel::timing().sdkRestoreWait), kConnectTries);
    const std::int32_t result = QZ_SDVR_RestoreConfig(handle);
    QZ_SDVR_SetConnectTime(waitMs(kestrel::timing().sdkCallWait), kConnectTries);
    return result != 0;
}

bool CQZDeviceData::SetAlarmOut(bool on)
{
    const std::int32_t handle = loginHandle();
    if (handle == 0)
        return false;
    // The number of outputs comes from the stored device configuration; without records it counts
    // as 0 and the call fails.
    const unsigned outputs = m_records ? m_records->deviceConfig[QZ_DEVICE_CONFIG_ALARM_OUTPUTS] : 0u;
    if (outputs == 0)
        return false;
    std::int32_t last = 0;
    for (unsigned k = 0; k < outputs; ++k) {
        last = QZ_SDVR_SetAlarmOut(handle, static_cast<std::int32_t>(k), on ? 1 : 0);
        if (last == 0)
            break; // outputs after a refused one are left as they are
    }
    // True only if every output accepted the command. With four outputs and output 2 refusing, 0
    // and 1 are switched, 3 is not tried and the result is false.
    return last != 0;
}

bool CQZDeviceData::SetTalk(bool on)
{
    const std::int32_t handle = loginHandle();
    if (handle == 0)
        return false;
    // A running talk session is ended for both on and off, so switching on again replaces it, and
    // switching off succeeds even when none was running.
    if (m_lTalkHandle != 0) {
        QZ_SDVR_StopVoiceCom(m_lTalkHandle);
        m_lTalkHandle = 0;
    }
    if (!on)
        return true;
    QZ_SDVR_SetVoiceEncode(handle, 0);
    m_lTalkHandle = QZ_SDVR_StartVoiceCom(handle, nullptr, nullptr);
    if (m_lTalkHandle <= 0) {
        // A failed start is stored as 0, since the next call would take any other value for a
        // session to stop.
        m_lTalkHandle = 0;
        return false;
    }
    QZ_SDVR_SetVoiceComClientVolume(m_lTalkHandle, 0xFFFF);
    return true;
}

bool kestrel::SdkStorage::StartFormat()
{
    const std::int32_t handle = m_device.loginHandle();
    if (handle == 0)
        return false;
    m_lFormatHandle = QZ_SDVR_FormatDisk(handle, 0);
    if (m_lFormatHandle <= 0) {
        m_lFormatHandle = 0;
        return false;
    }
    return true;
}

// Without a format handle or a login the library is not asked and both outputs keep their values.
// The handle is kept, so polling can go on after a new login.
bool kestrel::SdkStorage::PollFormat(std::int32_t &percent, std::int32_t &status)
{
    std::int32_t current = 0;
    return m_lFormatHandle > 0 && m_device.loginHandle() > 0
        && QZ_SDVR_GetFormatProgress(m_lFormatHandle, &current, &percent, &status) != 0;
}

// Clearing the handle makes a second call, or the destructor, skip the library call.
void kestrel::SdkStorage::CloseFormat()
{
    if (m_lFormatHandle > 0)
        QZ_SDVR_CloseFormatHandle(m_lFormatHandle);
    m_lFormatHandle = 0;
}

// Reports the first disk with a nonzero capacity and ignores the later ones. A result of -1 means
// not logged in or a failed read, and leaves both sizes untouched.
int kestrel::SdkStorage::GetDiskState(std::int32_t &capacityMb, std::int32_t &freeMb)
{
    const std::int32_t handle = m_device.loginHandle();
    if (handle == 0)
        return -1;
    std::vector<std::uint8_t> workState(QZ_WORK_STATE_SIZE, 0);
    if (QZ_SDVR_GetDVRWorkState_Nvs(handle, workState.data()) == 0)
        return -1;
    for (int i = 0; i < QZ_WORK_STATE_DISK_COUNT; ++i) {
        // Each disk record takes 12 bytes: capacity at 0, free space at 4, state at 8.
        const std::uint8_t *disk = workState.data() + QZ_WORK_STATE_DISKS + i * 12;
        const std::uint32_t capacity = getLe32(disk);
        if (capacity != 0) {
            capacityMb = static_cast<std::int32_t>(capacity);
            freeMb = static_cast<std::int32_t>(getLe32(disk + 4));
            return static_cast<int>(getLe32(disk + 8));
        }
    }
    // No disk has a capacity: both sizes are cleared, and 3 is the state that diskStateText shows
    // as a missing SD card.
    capacityMb = 0;
    freeMb = 0;
    return 3;
}

kestrel::SdkStorage::~SdkStorage()
{
    // A format still followed when the device leaves the table: the library lets go of its
    // handle (the job itself runs on in the device).
    if (m_lFormatHandle > 0)
        QZ_SDVR_CloseFormatHandle(m_lFormatHandle);
}

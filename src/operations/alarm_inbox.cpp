/*
 * Routes alarm flags to devices by login handle and parks those that come before a device holds
 * the handle. deliver() takes the table lock itself, while claimAll() expects its caller to hold
 * it, so the two cannot interleave. The flag bytes have their own lock, taken second in both; keep
 * that order.
 */
#include "operations/alarm_inbox.h"

#include <cstring>

namespace kestrel {

void AlarmInbox::deliver(std::int32_t loginHandle, const std::uint8_t *flags)
{
    std::lock_guard lock(m_table.lock());
    bool claimed = false;
    for (DeviceEntry &entry : m_table) {
        CQZDeviceData *device = entry.sdk();
        if (device && device->loginHandle() == loginHandle) {
            std::lock_guard flagsLock(sdkAlarmLock());
            std::memcpy(device->m_alarmInputs, flags, sizeof device->m_alarmInputs);
            // Set after the copy with release order, so a reader that acquires true also sees the
            // new flags.
            device->m_alarmsPending.store(true, std::memory_order_release);
            claimed = true;
        }
    }
    if (claimed || loginHandle <= 0)
        return;
    // Flags for a handle already kept merge without evicting, so the map stays at 64 entries or
    // fewer.
    if (m_early.size() >= kMaxKept && m_early.find(loginHandle) == m_early.end())
        m_early.erase(m_early.begin()); // the oldest login's
    // A new handle starts with zeros. Merging with OR keeps earlier alarms: input 3 in one call
    // and input 5 in the next leave both set.
    auto &kept = m_early[loginHandle];
    for (std::size_t i = 0; i < kept.size(); ++i)
        kept[i] |= flags[i];
    m_earlyCount.store(m_early.size(), std::memory_order_release);
}

void AlarmInbox::claimAll()
{
    if (m_early.empty())
        return;
    for (DeviceEntry &entry : m_table) {
        CQZDeviceData *device = entry.sdk();
        if (!device || device->loginHandle() == 0)
            continue;
        const auto it = m_early.find(device->loginHandle());
        if (it == m_early.end())
            continue;
        {
            std::lock_guard flagsLock(sdkAlarmLock());
            // OR again, because a delivery may have reached the device directly since it got its
            // handle, and those flags must survive.
            for (std::size_t i = 0; i < it->second.size(); ++i)
                device->m_alarmInputs[i] |= it->second[i];
            device->m_alarmsPending.store(true, std::memory_order_release);
        }
        m_early.erase(it);
        if (m_early.empty())
            break;
    }
    m_earlyCount.store(m_early.size(), std::memory_order_release);
}

} // namespace kestrel

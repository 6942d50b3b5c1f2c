#pragma once
// Alarm flags of first-family devices as vardasdk's callback hands them over. Flags for a login
// handle no device holds yet (an alarm sent with the login or relogin reply, before the login
// call has stored its handle) are kept until that device claims them.

#include "registry/device_table.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

namespace kestrel {

class AlarmInbox {
public:
    explicit AlarmInbox(DeviceTable &table) : m_table(table) {}

    /// Copies 128 alarm flags into every device with that login handle (callback thread; takes
    /// the table lock). Flags for a handle no device holds yet are kept.
    void deliver(std::int32_t loginHandle, const std::uint8_t *flags);
    /// Moves kept flags into the devices that now hold their login handles. The table lock is
    /// held.
    void claimAll();
    /// Flags are kept for a handle no device held when they came (any thread, no lock).
    bool holdsEarlyFlags() const { return m_earlyCount.load(std::memory_order_acquire) != 0; }

private:
    static constexpr std::size_t kMaxKept = 64; ///< a few logins at most
    DeviceTable &m_table;
    std::map<std::int32_t, std::array<std::uint8_t, 128>> m_early; ///< under the table lock
    std::atomic<std::size_t> m_earlyCount{0};                        ///< m_early.size()
};

} // namespace kestrel

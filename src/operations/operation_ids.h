#pragma once
// Identifiers the operations share with the view core: view timers, batch operations, the
// outcomes of a configuration step and the broadcast cycle's modes.

#include <cstdint>

namespace kestrel {

enum : int {
    TIMER_STATUS_REFRESH = 110,
    TIMER_FORMAT_PROGRESS = 130,
    TIMER_NET_SEARCH = 140,
};

/// The operation a batch command runs on each chosen row.
enum BatchOperation : int {
    OpNone = 0,
    OpSyncTime = 1,
    OpRestoreFactory = 3,
    OpAlarmOutOn = 4,
    OpAlarmOutOff = 5,
    OpTalkOn = 6,
    OpTalkOff = 7,
    OpDiskState = 8,
    OpFormat = 9,
    OpDhcpOn = 10,
    OpDhcpOff = 11,
    // Operations that leave a result in a row without being batch operations of their own.
    OpAddressChange = 12,
    OpDhcpSwitch = 13, ///< the result of a DHCP switch, on or off
    OpConnect = 14,    ///< why a login failed, or credentials that cannot be sent
};

/// Outcome of one configuration step for one device.
enum ConfigResult : int {
    AddressChangeFailed = 0,
    AddressChanged = 1,
    NoAddressLeft = 2,
    ResultCleared = 3,
    DhcpSwitchFailed = 4,
    DhcpSwitched = 5,
};

enum class ReceiveMode : std::int32_t { Search = 0, AddressChange = 1, DhcpSwitch = 2 };

} // namespace kestrel

#pragma once
// Identifiers of the view's posted messages, timers, commands and batch operations.

#include <cstdint>

namespace kestrel {

enum : std::uint32_t {
    WM_NET_LIBRARY_NOTIFY = 0x46B,
    WM_SDK_DEVICE_EVENT = 0x52C,
    WM_CONFIG_REPLY = 0x52E,
    WM_NET_RECONNECTED = 0x530,
    WM_NET_SEARCH_RESULT = 0x591,
    WM_NET_CONNECTION_LOST = 0x592,
    WM_SEARCH_DONE = 0x593,
};

enum : int {
    TIMER_STATUS_REFRESH = 110,
    TIMER_FORMAT_PROGRESS = 130,
    TIMER_NET_SEARCH = 140,
};

enum CommandId : int {
    ID_REFRESH_DEVICES = 32771,
    ID_MODIFY_IP = 32772,
    ID_CONNECT_ALL = 32773,
    ID_CONNECT_SELECTED = 32774,
    ID_DELETE_DEVICE = 32775,
    ID_SYNC_TIME = 32776,
    ID_DISK_STATE = 32777,
    ID_FORMAT_DISK = 32778,
    ID_RESTORE_FACTORY = 32779,
    ID_ALARM_OUT_ON = 32781,
    ID_ALARM_OUT_OFF = 32782,
    ID_TALK_ON = 32783,
    ID_TALK_OFF = 32784,
    ID_DHCP_ON = 32785,
    ID_DHCP_OFF = 32786,
};

/// The fifteen toolbar commands in toolbar order.
inline constexpr int kToolbarCommands[15] = {
    ID_REFRESH_DEVICES, ID_MODIFY_IP,  ID_CONNECT_ALL,      ID_CONNECT_SELECTED, ID_DELETE_DEVICE,
    ID_SYNC_TIME,       ID_DISK_STATE, ID_FORMAT_DISK,      ID_RESTORE_FACTORY,  ID_ALARM_OUT_ON,
    ID_ALARM_OUT_OFF,   ID_TALK_ON,    ID_TALK_OFF,         ID_DHCP_ON,          ID_DHCP_OFF,
};

/// Value of m_batchCommand.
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

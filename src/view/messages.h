#pragma once
// Identifiers of the view's commands (the toolbar's and the menu's), and those the operations
// share with it (timers, batch operations, configuration results).

#include "operations/operation_ids.h"

#include <cstdint>

namespace kestrel {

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

/// The toolbar commands in toolbar order (the batch commands as in view/batch_commands.cpp).
inline constexpr int kToolbarCommands[] = {
    ID_REFRESH_DEVICES, ID_MODIFY_IP,  ID_CONNECT_ALL,      ID_CONNECT_SELECTED, ID_DELETE_DEVICE,
    ID_SYNC_TIME,       ID_DISK_STATE, ID_FORMAT_DISK,      ID_RESTORE_FACTORY,  ID_ALARM_OUT_ON,
    ID_ALARM_OUT_OFF,   ID_TALK_ON,    ID_TALK_OFF,         ID_DHCP_ON,          ID_DHCP_OFF,
};

/// The object name of a command's action (tests and accessibility tools find it by it), or
/// nullptr for an unknown id.
constexpr const char *actionObjectName(int id)
{
    switch (id) {
    case ID_REFRESH_DEVICES: return "actionRefresh";
    case ID_MODIFY_IP: return "actionSetIp";
    case ID_CONNECT_ALL: return "actionConnectAll";
    case ID_CONNECT_SELECTED: return "actionConnectSelected";
    case ID_DELETE_DEVICE: return "actionDelete";
    case ID_SYNC_TIME: return "actionSyncTime";
    case ID_DISK_STATE: return "actionDiskState";
    case ID_FORMAT_DISK: return "actionFormatDisk";
    case ID_RESTORE_FACTORY: return "actionRestoreFactory";
    case ID_ALARM_OUT_ON: return "actionAlarmOutOn";
    case ID_ALARM_OUT_OFF: return "actionAlarmOutOff";
    case ID_TALK_ON: return "actionTalkOn";
    case ID_TALK_OFF: return "actionTalkOff";
    case ID_DHCP_ON: return "actionDhcpOn";
    case ID_DHCP_OFF: return "actionDhcpOff";
    default: return nullptr;
    }
}

} // namespace kestrel

#include "view/command_outcome.h"

#include "operations/operation_ids.h"
#include "view/messages.h"


namespace kestrel {

int resultColumn(int commandId)
{
    return commandId == ID_DISK_STATE ? ColDisk : ColStatus;
}

DeviceOutcome commandOutcome(int commandId, const DeviceEntry &entry)
{
    return commandOutcome(commandId, entry.result(DeviceColumn(resultColumn(commandId))));
}

DeviceOutcome commandOutcome(int commandId, const ResultValue &result)
{
    // A result another command wrote, or none at all: this command has no answer to show here.
    if (result.operation == OpNone || result.operation != resultOperationOf(commandId))
        return DeviceOutcome::Failed;
    switch (result.kind) {
    case ResultKind::Succeeded:
        return DeviceOutcome::Succeeded;
    case ResultKind::NotSupported:
        return DeviceOutcome::NotSupported;
    case ResultKind::None:
    case ResultKind::Running:
    case ResultKind::Failed:
        break;
    }
    return DeviceOutcome::Failed;
}

int resultOperationOf(int commandId)
{
    switch (commandId) {
    case ID_MODIFY_IP:
        return OpAddressChange;
    case ID_DHCP_ON:
    case ID_DHCP_OFF:
        return OpDhcpSwitch;
    default:
        return batchOperationOf(commandId);
    }
}

int batchOperationOf(int commandId)
{
    static constexpr struct {
        int id;
        int operation;
    } kBatch[] = {
        {ID_SYNC_TIME, OpSyncTime},     {ID_DISK_STATE, OpDiskState},   {ID_FORMAT_DISK, OpFormat},
        {ID_RESTORE_FACTORY, OpRestoreFactory}, {ID_ALARM_OUT_ON, OpAlarmOutOn}, {ID_ALARM_OUT_OFF, OpAlarmOutOff},
        {ID_TALK_ON, OpTalkOn},         {ID_TALK_OFF, OpTalkOff},       {ID_DHCP_ON, OpDhcpOn},
        {ID_DHCP_OFF, OpDhcpOff},
    };
    for (const auto &b : kBatch)
        if (b.id == commandId)
            return b.operation;
    return OpNone;
}

bool isBatchCommand(int commandId)
{
    return batchOperationOf(commandId) != OpNone;
}

bool commandEnabled(int commandId, const CommandConditions &c)
{
    switch (commandId) {
    case ID_REFRESH_DEVICES:
    case ID_CONNECT_ALL:
        return !c.cycleOpen;
    case ID_MODIFY_IP:
    case ID_CONNECT_SELECTED:
        return !c.cycleOpen && c.selection;
    case ID_DELETE_DEVICE:
        return c.selection;
    default:
        return isBatchCommand(commandId) && c.selection && !c.formatBusy;
    }
}

} // namespace kestrel

/*
 * Turns a command id into the column and operation its result is found under, then judges the
 * stored value against that operation. Nearly everything is looked up in the batch command table;
 * an id without a line there falls back to ColStatus and OpNone.
 */
#include "view/command_outcome.h"

#include "operations/operation_ids.h"
#include "view/batch_commands.h"
#include "view/messages.h"


namespace kestrel {

int resultColumn(int commandId)
{
    const BatchCommand *batch = findBatchCommand(commandId);
    return batch ? batch->action.column : ColStatus;
}

DeviceOutcome commandOutcome(int commandId, const DeviceEntry &entry)
{
    return commandOutcome(commandId, entry.result(DeviceColumn(resultColumn(commandId))));
}

DeviceOutcome commandOutcome(int commandId, const ResultValue &result)
{
    return resultOutcome(resultOperationOf(commandId), result);
}

int resultOperationOf(int commandId)
{
    // Changing addresses is no batch command but does leave a result, so it is answered before the
    // table lookup.
    if (commandId == ID_MODIFY_IP)
        return OpAddressChange;
    const BatchCommand *batch = findBatchCommand(commandId);
    return batch ? batch->action.resultOperation : OpNone;
}

int batchOperationOf(int commandId)
{
    const BatchCommand *batch = findBatchCommand(commandId);
    return batch ? batch->action.operation : OpNone;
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
    default: {
        const BatchCommand *batch = findBatchCommand(commandId);
        // An id that is neither listed above nor in the table stays disabled.
        return batch && batch->enabled(c);
    }
    }
}

} // namespace kestrel

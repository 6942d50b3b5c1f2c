#pragma once
// Whether a device command succeeded on a device, read from the result value the command left in
// the device's entry. The window's status bar and kestrel-cli both count results this way.

#include "operations/batch_request.h" // DeviceOutcome
#include "registry/device_table.h"

#include <QString>

namespace kestrel {

/// The column a command writes its result into (SD card state: the disk column).
int resultColumn(int commandId);

/// The outcome of command `commandId` (a toolbar id of view/messages.h) on a device, read from
/// the result value its entry holds in the command's result column (registry/device_table.h),
/// never from the text its row shows. A result that another command wrote since, or none, is a
/// failure: the device gave this command no answer that is still shown.
DeviceOutcome commandOutcome(int commandId, const ResultValue &result);
DeviceOutcome commandOutcome(int commandId, const DeviceEntry &entry);

/// The operation (operations/operation_ids.h) whose result value stands for command
/// `commandId`'s outcome; OpNone for a command that leaves none.
int resultOperationOf(int commandId);

/// The batch operation (view/messages.h) of one of the ten commands that run on every
/// selected, connected device (time, disk, factory settings, alarm output, talk, DHCP), or
/// OpNone for any other command.
int batchOperationOf(int commandId);
/// True for those ten commands.
bool isBatchCommand(int commandId);

/// What a command's enable state depends on.
struct CommandConditions {
    bool cycleOpen = false;  ///< a broadcast cycle has its socket open
    bool selection = false;  ///< at least one row is selected
    bool formatBusy = false; ///< a format is being followed
};
/// The enable rule of command `commandId`: nothing that would open a second socket while a
/// cycle is open, nothing that needs rows without a selection, no batch command during a format.
bool commandEnabled(int commandId, const CommandConditions &conditions);

} // namespace kestrel

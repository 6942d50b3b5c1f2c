#pragma once
// Whether a device command succeeded on a device, read from the text the command left in the
// device's result column. The window's status bar and kestrel-cli both count results this way.

#include "registry/device_table.h"

#include <QString>

namespace kestrel {

/// The column a command writes its result into (SD card state: the disk column).
int resultColumn(int commandId);

/// True when `text` is string `id` with its placeholders filled by any texts.
bool matchesString(int id, const QString &text);

/// How a command ended on one device.
enum class DeviceOutcome { Succeeded, Failed, NotSupported };

/// The outcome of command `commandId` (a toolbar id of view/messages.h) on a device of family
/// `kind` that was left with `text` in the command's result column. A second-family device has
/// no alarm output and no SD card: those commands are not supported there, whatever the row says.
DeviceOutcome commandOutcome(int commandId, DeviceKind kind, const QString &text);

/// True when that outcome is Succeeded.
bool commandSucceeded(int commandId, DeviceKind kind, const QString &text);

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

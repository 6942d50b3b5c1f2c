#pragma once
// The commands of kestrel-cli that reach devices. Each takes a command line that passed the
// checks of runWithoutDevices() and returns the exit status.

#include <QString>

namespace kestrel::cli {

struct Options;

/// search: the raw results of both families' searches.
int commandSearch(const Options &opt);
/// refresh: the devices the list shows after a refresh.
int commandRefresh(const Options &opt);
/// status: connects every device and prints its state, version and alarms.
int commandStatus(const Options &opt);
/// set-ip: new addresses in sequence for the chosen devices.
int commandSetIp(const Options &opt);

/// A command run on the chosen devices as one of the toolbar's batch commands.
struct BatchCommand {
    const char *name;
    int onId;
    int offId;        ///< 0 when the command takes no on/off word
    int needsYesText; ///< the string said when --yes is missing; 0 when the command needs no --yes
};

/// The batch command called `name`; null for another one.
const BatchCommand *findBatchCommand(const QString &name);

/// sync-time, restore, alarm-out, talk, disk-state, format and dhcp.
int commandBatch(const BatchCommand &cmd, const Options &opt);

} // namespace kestrel::cli

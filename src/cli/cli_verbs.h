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

/// sync-time, restore, alarm-out, talk, disk-state, format and dhcp: the batch commands of the
/// table in view/batch_commands.cpp, by their name on the command line.
int commandBatch(const Options &opt);

} // namespace kestrel::cli

#pragma once
// The devices a command is for (--all, or the --mac list) and what became of each of them.

#include "cli/cli_output.h"
#include "cli/device_report.h"

#include <vector>

namespace kestrel::cli {

struct Options;
class Session;

/// The devices a command is for: --all, or the --mac list (comma-separated, any case, with or
/// without separators). A listed MAC that no row has comes back as a row of its own (row -1).
struct Choice {
    std::vector<DeviceRow> rows;
    bool usable = false;
};

/// The --all / --mac options alone, checked before any device is reached. False, after saying
/// why, when they choose nothing.
bool choiceOptionsUsable(const Options &opt);

/// Selects the chosen rows of the list on the session's screen and returns them.
Choice chooseRows(Session &s, const Options &opt);

/// A chosen MAC that no listed row has.
Reported reportedNotFound(const DeviceRow &chosen);

/// The outcome of command `id` on the chosen row, as the row is now.
Reported reportedResult(Session &s, int id, const DeviceRow &chosen);

} // namespace kestrel::cli

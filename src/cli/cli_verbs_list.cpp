// search, refresh and status: the commands that list devices.

#include "cli/cli_commands.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "cli/cli_verbs.h"
#include "platform/string_table.h"
#include "registry/announcement.h"
#include "view/messages.h"

namespace kestrel::cli {
namespace {

/// The columns search and refresh print.
const std::vector<int> kListColumns = {kFamilyColumn, ColIp, kInterfaceColumn, ColPort, ColMac, ColType, ColName};

} // namespace

// Raw search results: SDK replies as received, net-protocol descriptions as parsed.
int commandSearch(const Options &opt)
{
    Session s;
    // No credentials are applied first, unlike in the status command, so this runs without a
    // password.
    s.searchOnly();
    std::vector<PrintedRow> rows;
    // The rows come from what each entry announced, not from the cells of s.rows(), so they show
    // the reply itself.
    for (DeviceEntry &e : s.core.table()) {
        PrintedRow cells;
        const Announcement said = announcement(e);
        cells[ColIp] = said.ip;
        cells[ColPort] = said.port;
        cells[ColMac] = said.mac;
        cells[ColType] = said.type;
        cells[ColName] = said.name;
        cells[kFamilyColumn] = e.device().familyName();
        cells[kInterfaceColumn] = arrivalInterfaceName(e);
        rows.push_back(cells);
    }
    if (opt.has("--json"))
        printJsonRows(rows, false, ColIp, ColName);
    else
        printTable(rows, kListColumns);
    // Finding no device is no failure: with an empty table and no counted error the status is
    // kExitOk.
    return s.errors ? kExitFailed : kExitOk;
}

int commandRefresh(const Options &opt)
{
    Session s;
    s.refresh();
    printRows(s.rows(), opt.has("--json"), kListColumns);
    // The count goes to standard error, so that with --json the rows stay parseable on their own.
    printErr(formatString(str::DeviceCount, {QString::number(s.screen.deviceCount)}));
    return s.errors ? kExitFailed : kExitOk;
}

int commandStatus(const Options &opt)
{
    Session s;
    // Checked before the refresh, so unusable credentials end the run with nothing searched.
    if (!applyCredentials(s, opt, true))
        return kExitUsage;
    noteCredentialProblem(s);
    s.refresh();
    // Must follow the refresh, which fills the list that is to be connected.
    s.runCommand(ID_CONNECT_ALL);
    printRows(s.rows(), opt.has("--json"), {kFamilyColumn, ColIp, ColMac, ColState, ColVersion, ColAlarm, ColStatus});
    // The rows are read again after connecting. One disconnected row fails the run, while an empty
    // list passes this loop.
    for (const DeviceRow &row : s.rows())
        if (!row.connected)
            return kExitFailed;
    // Even with every row connected, a message box left on the screen makes the run fail.
    return s.screen.boxes.empty() ? kExitOk : kExitFailed;
}

} // namespace kestrel::cli

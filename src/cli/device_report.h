#pragma once
// What kestrel-cli reads from the view core, kept in one place: the rows as the list shows
// them with each entry's family and connection state, the outcome of a command on a device,
// and device texts made safe for a terminal.

#include "registry/device_table.h"
#include "view/command_outcome.h" // resultColumn, commandOutcome

#include <QString>

#include <array>
#include <vector>

namespace kestrel {
class HeadlessScreen;
class ViewCore;
} // namespace kestrel

namespace kestrel::cli {

/// NotSupported: the device's family has no such command (second family: alarm output, SD card);
/// it is reported apart and is no failure.
enum class Outcome { Ok, Failed, NotConnected, NotFound, NotSupported };

/// The outcome's key in JSON output ("ok", "failed", "not-connected", "not-found", "not-supported").
QString outcomeKey(Outcome outcome);
/// The outcome as the table output shows it.
QString outcomeText(Outcome outcome);

struct DeviceRow {
    int row = -1;                            ///< list row; -1 for a MAC named but not listed
    QString family;                          ///< "sdk" or "net"
    DeviceKind kind = SdkDevice;
    std::array<QString, ColumnCount> cells;  ///< the entry's texts: what the row shows
    ResultValue statusResult;                ///< the entry's result values (status, disk column)
    ResultValue diskResult;
    bool connected = false;                  ///< the entry's state is "connected"
    QString macKey;                          ///< the MAC the family reported, as credentialKey() gives it
    bool talkOn = false;                     ///< a voice talk of this process runs on the device
    QString interfaceName;                   ///< the network interface it was found on, if known
};

/// The name of the network interface `entry` was found on; empty when it is not known.
QString arrivalInterfaceName(const DeviceEntry &entry);

/// Every entry of the device table that the list shows, in list order.
std::vector<DeviceRow> readRows(ViewCore &core, const HeadlessScreen &screen);

/// Marks the net-protocol device of `row` as possibly talking, so that switching talk off
/// always reaches the device: a talk may have been started by another process.
void assumeTalkMayRun(ViewCore &core, int row);

struct CommandResult {
    Outcome outcome = Outcome::Failed;
    QString detail; ///< the device's result text, or why it has none
};

/// The outcome of command `commandId` (a toolbar id of view/messages.h) on the device of `row`
/// it was run for, from the result value the command left; the detail is the result column's
/// text.
CommandResult commandResult(int commandId, const DeviceRow &row);

/// True for the outcomes that leave the exit status at 0: succeeded, or not supported.
bool outcomeCountsAsDone(Outcome outcome);

/// A device text for a terminal: control characters and direction overrides as \xNN or
/// \u{NNNN}, a backslash doubled; everything else unchanged.
QString escapeControls(const QString &text);

/// One field of a JSON row: its key and the text it holds.
struct JsonField {
    const char *key;
    const QString *value;
};
/// Appends an array of objects to `out` in the layout of QJsonDocument's indented form (keys in
/// ascending order, four spaces per level, non-ASCII text as UTF-8), without building a JSON
/// tree: ten thousand rows take a few milliseconds. Each row's fields may come in any order.
void appendJsonRows(QByteArray &out, std::vector<std::vector<JsonField>> rows);

/// Why first-family devices cannot log in with these credentials (their fields hold 31 bytes
/// of user name and 15 of password in the code page); empty when they fit.
QString sdkCredentialProblem(const QString &user, const QString &password);

} // namespace kestrel::cli

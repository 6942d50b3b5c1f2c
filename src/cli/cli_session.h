#pragma once
// One run of kestrel-cli against the devices: the view's core on a headless screen, with the
// login the command line gives and the network interfaces it searches on.

#include "cli/device_report.h"
#include "view/batch_commands.h"
#include "view/headless_screen.h"
#include "view/view_core.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace kestrel::cli {

struct Options;

/// The longest a run waits for a search, a command or a format to end.
inline constexpr auto kLoopLimit = std::chrono::hours(1);

/// The view's core on a headless screen: message boxes go to standard error and are counted.
class Session {
public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// A full refresh: both searches and the intake.
    bool refresh();
    /// Both searches without the intake: the raw entries.
    bool searchOnly();
    /// Runs the toolbar command `id` on the selected rows.
    void runCommand(int id);
    /// Runs batch command `command` on the entries of `rows` (list rows; -1 for none), with the
    /// login given on the command line; `confirmed`: --yes was given. The report, or nothing when
    /// the command did not run (no device, or a format still followed).
    std::optional<BatchReport> runBatch(const BatchCommand &command, const std::vector<DeviceRow> &rows,
                                        bool confirmed);

    /// Says on standard error what the window would have asked before a command the command
    /// line confirmed.
    void noteQuestion(const QString &text);

    /// The rows the list shows now.
    std::vector<DeviceRow> rows();
    /// The row `r` of the list as it is now; an empty row (-1) when the list has none.
    DeviceRow row(int r);
    /// The `chosen` rows as they are now; one the list does not hold (a MAC not found) as it was.
    std::vector<DeviceRow> rowsNow(const std::vector<DeviceRow> &chosen);

    HeadlessScreen screen;
    ViewCore core{screen};
    int errors = 0;
    int questions = 0;
    QStringList messages; ///< texts of the message boxes (not questions), in order
};

/// The panel's credentials from the command line and the password sources (in the order the
/// help gives). `needPassword`: the command logs in. False, after saying why, when they are
/// unusable.
bool applyCredentials(Session &s, const Options &opt, bool needPassword);

/// Says on standard error why first-family devices stay disconnected with the session's
/// credentials, and returns it; empty when they fit.
QString noteCredentialProblem(Session &s);

/// --interface: the searches of this run go out of these interfaces only. Every name must be an
/// interface that is up and can broadcast; otherwise nothing is sent.
bool limitSearchInterfaces(const QString &list);

} // namespace kestrel::cli

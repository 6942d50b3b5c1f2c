/*
 * Runs the device view's core against a headless screen for the length of one command. Login data
 * and interface limits are settled first; then the session starts refreshes, searches or batches
 * and pumps the screen so that the core's work can go on. Message boxes become lines on standard
 * error and are counted, which lets a command tell afterwards whether errors or questions came up.
 * Rows are read afresh from the core on each request, so callers see the present state and not the
 * one at selection.
 */
#include "cli/cli_session.h"

#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/password_sources.h"
#include "platform/settings.h"
#include "platform/string_table.h"
#include "transport/datagram_transport.h"
#include "view/command_requests.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

namespace kestrel::cli {
namespace {

/// The password given without --password: the first line of --password-file, KESTREL_PASSWORD,
/// or a prompt on the terminal. Sets `failed` (after saying why) when a source is unusable.
std::optional<QString> passwordFromSources(const Options &opt, const QString &user, bool mayPrompt, bool &failed)
{
    failed = false;
    // A named file settles the matter: if it cannot be read, the command fails and does not fall
    // back on the environment or the prompt.
    if (opt.hasValue("--password-file")) {
        const QString path = opt.value("--password-file");
        QString error;
        std::optional<QString> password = readPasswordFile(path, &error);
        if (!password) {
            printErr(formatString(str::CliPasswordFileUnreadable, {escapeControls(path), error}));
            failed = true;
        }
        return password;
    }
    // An empty variable counts as unset, and the search goes on.
    if (const QByteArray env = qgetenv(kPasswordVariable); !env.isEmpty())
        return QString::fromLocal8Bit(env);
    // The prompt needs a terminal, so a script with redirected input does not hang or have its
    // input eaten as a password.
    if (mayPrompt && ::isatty(STDIN_FILENO)) {
        std::optional<QString> password = promptPassword(formatString(str::CliPasswordPrompt, {escapeControls(user)}));
        if (!password)
            failed = true; // end of input or an interrupt: the user gave none
        return password;
    }
    // No source at all is not yet a failure; applyCredentials() decides whether the command can do
    // without.
    return std::nullopt;
}

} // namespace

Session::Session()
{
    screen.attach(&core);
    // The handler keeps `this`, so a session must stay at its address as long as the screen may
    // call it.
    screen.onBox = [this](const HeadlessScreen::Box &box) {
        printErr(escapeControls(box.text));
        if (box.icon == MessageIcon::Error)
            ++errors;
        // Errors are counted whether or not the box asks something, but only plain notices are
        // kept in `messages`; a question raises its counter.
        if (!box.question)
            messages << box.text;
        else
            ++questions;
    };
}

Session::~Session()
{
    // Runs before the members are destroyed, so the core hears of the window's end while the
    // screen still exists.
    core.windowDestroyed();
}

bool Session::refresh()
{
    // The count is taken before the update starts. Read afterwards, it could already include the
    // new intake, and the wait would look for one more that never comes.
    const int before = core.refresh().intakeCount();
    core.initialUpdate();
    return screen.runUntil([&] { return core.refresh().intakeCount() > before; }, kLoopLimit);
}

bool Session::searchOnly()
{
    core.refresh().searchBothFamilies();
    return screen.runUntil([&] { return core.refresh().netSearchDoneFlag.load() != 0; }, kLoopLimit);
}

void Session::runCommand(int id)
{
    core.onCommand(id);
    // Handles what the command left in the queue, so its messages are counted before the caller
    // looks at them.
    screen.pump();
}

std::optional<BatchReport> Session::runBatch(const BatchCommand &command, const std::vector<DeviceRow> &rows,
                                            bool confirmed)
{
    // The entries in table order, each once, as the window's selection gives them.
    std::vector<int> listed;
    // Row -1 stands for a MAC that was not found; it has no entry to act on. Chosen rows 4, 1, 4,
    // -1 end up as 1, 4.
    for (const DeviceRow &row : rows)
        if (row.row >= 0)
            listed.push_back(row.row);
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    BatchRequest request;
    for (const int row : listed)
        if (DeviceEntry *entry = core.table().at(std::size_t(row)))
            request.targets.push_back(entry);
    // The login comes from the screen, so applyCredentials() has to run before a batch that logs
    // in.
    request.panel = {screen.user, screen.password};
    request.action = &command.action;
    request.confirmed = confirmed;
    // What the window would ask, said as it goes ahead on --yes.
    if (const QString question = batchQuestionText(request); confirmed && !question.isEmpty() && !request.targets.empty())
        noteQuestion(question);
    // The request is moved away here, so the question text had to be made from it beforehand.
    std::optional<BatchReport> report = core.commands().runBatch(command, std::move(request));
    screen.pump();
    return report;
}

void Session::noteQuestion(const QString &text)
{
    printErr(escapeControls(text));
    // Counted like a question box, so it makes no difference to the caller how the question was
    // raised.
    ++questions;
}

std::vector<DeviceRow> Session::rows()
{
    return readRows(core, screen);
}

DeviceRow Session::row(int r)
{
    const std::vector<DeviceRow> now = rows();
    // A row number outside the present list, -1 included, gives a default row.
    return r >= 0 && r < static_cast<int>(now.size()) ? now[static_cast<std::size_t>(r)] : DeviceRow{};
}

std::vector<DeviceRow> Session::rowsNow(const std::vector<DeviceRow> &chosen)
{
    const std::vector<DeviceRow> now = rows();
    std::vector<DeviceRow> current;
    current.reserve(chosen.size());
    // One reading serves all rows. A chosen row without a place in the present list is passed on
    // as it was, so the result keeps the length and order of `chosen`.
    for (const DeviceRow &row : chosen)
        current.push_back(row.row >= 0 && row.row < static_cast<int>(now.size()) ? now[static_cast<std::size_t>(row.row)]
                                                                                  : row);
    return current;
}

bool applyCredentials(Session &s, const Options &opt, bool needPassword)
{
    // Checked first, so that a conflict is refused before a file is read.
    if (opt.hasValue("--password") && opt.hasValue("--password-file")) {
        printErr(loadString(str::CliPasswordSourcesConflict));
        return false;
    }
    // The user has to be set before the password is sought, because the prompt shows the name.
    s.screen.user = opt.hasValue("--user") ? opt.value("--user") : QStringLiteral("admin");
    if (opt.hasValue("--password")) {
        s.screen.password = opt.value("--password");
    } else {
        bool failed = false;
        const std::optional<QString> password = passwordFromSources(opt, s.screen.user, needPassword, failed);
        if (failed)
            return false;
        // Reached without a password only if no source had one; the check for `needPassword` below
        // turns that into a refusal where it matters.
        s.screen.password = password.value_or(QString());
    }
    // Applies to each source of the password alike: 30 characters pass, 31 are refused.
    if (s.screen.user.size() > 30 || s.screen.password.size() > 30) {
        printErr(QStringLiteral("user name and password are limited to 30 characters"));
        return false;
    }
    if (needPassword && (s.screen.user.isEmpty() || s.screen.password.isEmpty())) {
        printErr(loadString(str::CliPasswordMissing));
        return false;
    }
    return true;
}

QString noteCredentialProblem(Session &s)
{
    const QString problem = sdkCredentialProblem(s.screen.user, s.screen.password);
    // Printed and also returned, so that the caller can put the same text into its results.
    if (!problem.isEmpty())
        printErr(problem);
    return problem;
}

bool limitSearchInterfaces(const QString &list)
{
    std::vector<std::string> names;
    // Blank parts are dropped and spaces trimmed: "a, ,b" gives a and b.
    for (const QString &part : list.split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names.push_back(name.toStdString());
    }
    const std::vector<BroadcastInterface> usable = broadcastInterfaces();
    QStringList usableNames;
    for (const BroadcastInterface &i : usable)
        usableNames << QString::fromStdString(i.name);
    for (const std::string &name : names) {
        // The first name that is not usable refuses the whole list. The override comes after the
        // loop, so a refused list changes no setting.
        if (!usableNames.contains(QString::fromStdString(name))) {
            printErr(QStringLiteral("--interface: no interface %1 that is up and can broadcast (there are: %2)")
                         .arg(escapeControls(QString::fromStdString(name)),
                              usableNames.isEmpty() ? QStringLiteral("none") : usableNames.join(QStringLiteral(", "))));
            return false;
        }
    }
    // A list such as "," names nothing and passes the loop above unchecked, so it is refused here
    // and no empty override is set.
    if (names.empty()) {
        printErr(QStringLiteral("--interface: no interface named"));
        return false;
    }
    Settings::overrideSearchInterfaces(names);
    return true;
}

} // namespace kestrel::cli

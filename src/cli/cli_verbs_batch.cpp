// The batch commands on the chosen devices: sync-time, restore, alarm-out, talk, disk-state,
// format and dhcp. A format is followed to its end; a talk switched on is held until an
// interrupt or its time is up, then switched off.

#include "cli/cli_choice.h"
#include "cli/cli_commands.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "cli/cli_verbs.h"
#include "platform/string_table.h"
#include "view/batch_commands.h"
#include "view/messages.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

namespace kestrel::cli {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxTalkSeconds = 24 * 3600;

// Set by SIGINT, SIGTERM and SIGHUP while a talk is held.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int)
{
    g_interrupted = 1;
}

/// Catches SIGINT, SIGTERM and SIGHUP for its lifetime, so that a held talk is ended properly.
class InterruptGuard {
public:
    InterruptGuard()
    {
        g_interrupted = 0;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &m_saved[i]);
    }
    ~InterruptGuard()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &m_saved[i], nullptr);
    }
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_saved[std::size(kSignals)] {};
};

/// The outcome of command `id` on every chosen device, from the dispatcher's report read again
/// now: those that were not connected when it ran were passed over. Without a report (the
/// command did not run) each row says what it holds.
std::vector<Reported> batchOutcomes(Session &s, int id, const std::vector<DeviceRow> &chosen,
                                    const std::optional<BatchReport> &ran, const QString &credentialProblem)
{
    const std::optional<BatchReport> now =
        ran ? std::optional<BatchReport>(ran->readAgain(s.core.table())) : std::nullopt;
    std::vector<Reported> devices;
    for (const DeviceRow &before : chosen) {
        if (before.row < 0) {
            devices.push_back(reportedNotFound(before));
            continue;
        }
        const DeviceEntry *entry = s.core.table().at(std::size_t(before.row));
        const BatchReport::Line *line = now && entry ? now->lineOf(entry->id) : nullptr;
        const bool passedOver = line ? line->outcome == BatchOutcome::NotConnected : !before.connected;
        if (passedOver) {
            Reported d;
            d.row = s.row(before.row);
            d.outcome = Outcome::NotConnected;
            d.detail = before.kind == SdkDevice && !credentialProblem.isEmpty() ? credentialProblem
                                                                                : before.cells[ColState];
            devices.push_back(d);
            continue;
        }
        Reported d = reportedResult(s, id, before); // the row now, and its result text
        if (line) {
            switch (line->outcome) {
            case BatchOutcome::Succeeded:
                d.outcome = Outcome::Ok;
                break;
            case BatchOutcome::NotSupported:
                d.outcome = Outcome::NotSupported;
                break;
            case BatchOutcome::Failed:
            case BatchOutcome::NotConnected:
                d.outcome = Outcome::Failed;
                break;
            }
        }
        devices.push_back(d);
    }
    return devices;
}

/// Follows a running format until the last one has ended; each change of a row's status goes
/// to standard error.
void followFormat(Session &s)
{
    std::map<std::uint64_t, QString> last;
    auto progress = [&] {
        for (const DeviceEntry &entry : s.core.table()) {
            const QString &text = entry.texts[ColStatus];
            QString &seen = last[entry.id];
            if (text != seen) {
                seen = text;
                printDeviceLine(entry.texts[ColMac], text);
            }
        }
    };
    progress();
    s.screen.runUntil([&] {
        progress();
        return !s.core.format().busy();
    }, kLoopLimit);
}

/// Keeps the talks of `devices` until interrupted or `seconds` (0: no limit), then switches
/// them off. Returns false when a talk ended early or could not be switched off.
bool holdTalk(Session &s, const std::vector<Reported> &devices, int seconds, const InterruptGuard &)
{
    std::vector<DeviceRow> talking;
    for (const Reported &d : devices)
        if (d.outcome == Outcome::Ok)
            talking.push_back(d.row);
    if (talking.empty())
        return true;
    printErr(seconds > 0 ? formatString(str::CliTalkOnFor, {QString::number(seconds)})
                         : loadString(str::CliTalkOnUntilInterrupted));
    const auto deadline = seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(seconds)
                                      : std::chrono::steady_clock::time_point::max();
    while (!g_interrupted && std::chrono::steady_clock::now() < deadline)
        s.screen.runUntil([] { return g_interrupted != 0; }, 100ms);

    // A first-family talk lives only as long as its connection: say so when one was lost.
    bool allHeld = true;
    {
        const std::vector<DeviceRow> now = s.rowsNow(talking);
        for (std::size_t i = 0; i < talking.size(); ++i) {
            if (!now[i].talkOn) {
                printDeviceLine(talking[i].cells[ColMac], loadString(str::CliTalkLost));
                allHeld = false;
            }
        }
    }

    s.screen.clearSelection();
    for (const DeviceRow &row : talking) {
        s.screen.select(row.row);
        assumeTalkMayRun(s.core, row.row);
    }
    const std::vector<DeviceRow> chosen = s.rowsNow(talking);
    const std::optional<BatchReport> ran = s.runBatch(*findBatchCommand(ID_TALK_OFF), chosen, true);
    bool allOff = true;
    for (const Reported &d : batchOutcomes(s, ID_TALK_OFF, chosen, ran, QString())) {
        printDeviceLine(d.row.cells[ColMac], outcomeText(d.outcome) + QStringLiteral("  ") + d.detail);
        allOff = allOff && d.outcome == Outcome::Ok;
    }
    printErr(loadString(str::CliTalkEnded));
    return allOff && allHeld;
}

} // namespace

int commandBatch(const Options &opt)
{
    const BatchCommand *named = findBatchCommand(opt.command, QString());
    const BatchCommand *cmd = named ? named : findBatchCommand(opt.command, opt.positional.value(0));
    if (!cmd) {
        printErr(QStringLiteral("%1 takes on or off").arg(opt.command));
        return kExitUsage;
    }
    const int id = cmd->id;
    int seconds = 0;
    if (opt.hasValue("--seconds")) {
        bool ok = false;
        seconds = opt.value("--seconds").toInt(&ok);
        if (id != ID_TALK_ON || !ok || seconds < 1 || seconds > kMaxTalkSeconds) {
            printErr(QStringLiteral("--seconds takes a whole number of seconds from 1 to %1, with talk on")
                         .arg(kMaxTalkSeconds));
            return kExitUsage;
        }
    }
    if (cmd->cli.needsYesText && !opt.has("--yes")) {
        printErr(loadString(cmd->cli.needsYesText));
        return kExitUsage;
    }
    Session s;
    if (!applyCredentials(s, opt, true))
        return kExitUsage;
    const QString credentialProblem = noteCredentialProblem(s);
    s.refresh();
    s.runCommand(ID_CONNECT_ALL);
    const Choice choice = chooseRows(s, opt);
    if (!choice.usable)
        return kExitUsage;
    if (id == ID_TALK_OFF) {
        // A talk started by an earlier run is not known to this process: always send the off.
        for (const DeviceRow &row : choice.rows)
            if (row.row >= 0 && row.connected)
                assumeTalkMayRun(s.core, row.row);
    }
    // The state the command goes by is the one at the moment it runs.
    const std::vector<DeviceRow> chosen = s.rowsNow(choice.rows);
    std::optional<InterruptGuard> interrupts;
    if (id == ID_TALK_ON)
        interrupts.emplace();
    // The request goes confirmed only with --yes (those that need none go as they are).
    const std::optional<BatchReport> ran = s.runBatch(*cmd, chosen, !cmd->cli.needsYesText || opt.has("--yes"));
    if (cmd->action.hook == BatchHook::Format)
        followFormat(s);
    const std::vector<Reported> devices = batchOutcomes(s, id, chosen, ran, credentialProblem);
    int rc = report(devices, opt.has("--json"), {kFamilyColumn, ColIp, ColMac, ColState, kOutcomeColumn, kDetailColumn});
    if (id == ID_TALK_ON && !holdTalk(s, devices, seconds, *interrupts))
        rc = kExitFailed;
    return s.errors ? kExitFailed : rc;
}

} // namespace kestrel::cli

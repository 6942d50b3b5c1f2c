/*
 * Holds the table of batch commands and the lookups on it. Small builders make each line's action:
 * action() for a plain call on the device, hooked() for work named by a BatchHook, with needs()
 * and asking() wrapped around either to add a capability check or a question. The window side
 * finds a line by toolbar id, the command line by name and word. Lookups return pointers into the
 * constant table, so they stay valid while the program runs and callers never free them.
 */
#include "view/batch_commands.h"

#include "operations/operation_ids.h"
#include "platform/string_table.h"
#include "view/messages.h"

#include <QString>

#include <algorithm>
#include <iterator>

namespace kestrel {
namespace {

// A plain function, because `supported` is an ordinary function pointer and a pointer to a member
// function does not convert to one.
bool hasAlarmOutputs(const Device &device)
{
    return device.hasAlarmOutputs();
}

// The flag `on` is stored beside the call instead of inside it, so the two lines of an on/off pair
// can use the same lambda body and differ only in this value. The lambdas must capture nothing, or
// they would not convert to the function pointer.
BatchAction action(int operation, int okText, int failText, bool (*call)(Device &, bool), bool on = true)
{
    BatchAction a;
    a.operation = operation;
    a.resultOperation = operation;
    a.on = on;
    a.okText = okText;
    a.failText = failText;
    a.call = call;
    return a;
}

// Leaves `call` and the result texts at their defaults; the hook stands in for them. The column
// matters only where the result does not belong in ColStatus, as with the disk state.
BatchAction hooked(int operation, BatchHook hook, DeviceColumn column = ColStatus, bool on = true)
{
    BatchAction a;
    a.operation = operation;
    // Both DHCP commands write their results as OpDhcpSwitch, so OpDhcpOn and OpDhcpOff differ as
    // operations but share one result operation. Every other hook keeps its own operation.
    a.resultOperation = hook == BatchHook::Dhcp ? OpDhcpSwitch : operation;
    a.hook = hook;
    a.column = column;
    a.on = on;
    return a;
}

// Takes the action by value and returns the changed copy, which lets builders be nested within one
// table line.
BatchAction needs(BatchAction a, bool (*supported)(const Device &), int notSupportedText)
{
    a.supported = supported;
    a.notSupportedText = notSupportedText;
    return a;
}

// With `namesCount` the text is formatted with the number of connected devices, so it needs a
// place for that number; otherwise it is loaded as it stands.
BatchAction asking(BatchAction a, int text, MessageIcon icon, bool namesCount)
{
    a.question = BatchQuestion{text, icon, namesCount};
    return a;
}

// The options of every batch command on the command line.
#define KESTREL_BATCH_OPTIONS "mac", "all", "user", "password", "codepage", "interface", "json"

// The order here is the order batchCommands() gives; the help order comes from helpRank instead.
// In an on/off pair only the first line has a synopsis, and it carries the options and help for
// both words; the second needs just name and word, so its rank of 0 is never used.
const BatchCommand kBatchCommands[] = {
    {ID_SYNC_TIME,
     action(OpSyncTime, str::TimeSyncOk, str::TimeSyncFailed, [](Device &d, bool) { return d.SyncTime(); }),
     true, batchCommandEnabled,
     {"sync-time", nullptr, 0, "sync-time --password P (--mac LIST | --all) [options]",
      "Sets the chosen devices' clocks to this computer's time.", {KESTREL_BATCH_OPTIONS}, nullptr, 0}},
    {ID_DISK_STATE, hooked(OpDiskState, BatchHook::DiskState, ColDisk), false, batchCommandEnabled,
     {"disk-state", nullptr, 0, "disk-state --password P (--mac LIST | --all) [options]",
      "Reads the state of the chosen devices' SD cards.", {KESTREL_BATCH_OPTIONS}, nullptr, 1}},
    {ID_FORMAT_DISK,
     asking(hooked(OpFormat, BatchHook::Format), str::FormatQuestion, MessageIcon::Warning, true),
     false, batchCommandEnabled,
     {"format", nullptr, str::CliFormatNeedsYes, "format --yes --password P (--mac LIST | --all) [options]",
      "Erases the chosen devices' SD cards (--yes confirms) and follows the progress to the end.",
      {"yes", KESTREL_BATCH_OPTIONS},
      "  format --yes                erases the SD cards; follows the progress to the end\n", 4}},
    {ID_RESTORE_FACTORY,
     asking(action(OpRestoreFactory, str::RestoreOk, str::RestoreFailed,
                   [](Device &d, bool) { return d.RestoreFactory(); }),
            str::RestoreQuestion, MessageIcon::Question, false),
     false, batchCommandEnabled,
     {"restore", nullptr, str::CliRestoreNeedsYes, "restore --yes --password P (--mac LIST | --all) [options]",
      "Restores the chosen devices' factory settings (--yes confirms).", {"yes", KESTREL_BATCH_OPTIONS},
      "  restore --yes               factory settings\n", 5}},
    {ID_ALARM_OUT_ON,
     needs(action(OpAlarmOutOn, str::AlarmOutOk, str::AlarmOutFailed,
                  [](Device &d, bool on) { return d.SetAlarmOut(on); }),
           hasAlarmOutputs, str::AlarmOutNotSupported),
     true, batchCommandEnabled,
     {"alarm-out", "on", 0, "alarm-out on|off --password P (--mac LIST | --all) [options]",
      "Switches the chosen devices' alarm output on or off.", {KESTREL_BATCH_OPTIONS}, nullptr, 2}},
    {ID_ALARM_OUT_OFF,
     needs(action(OpAlarmOutOff, str::AlarmOutOk, str::AlarmOutFailed,
                  [](Device &d, bool on) { return d.SetAlarmOut(on); }, false),
           hasAlarmOutputs, str::AlarmOutNotSupported),
     false, batchCommandEnabled, {"alarm-out", "off", 0, nullptr, nullptr, {}, nullptr, 0}},
    {ID_TALK_ON, action(OpTalkOn, str::TalkOnOk, str::TalkFailed, [](Device &d, bool on) { return d.SetTalk(on); }),
     true, batchCommandEnabled,
     {"talk", "on", 0, "talk on|off --password P (--mac LIST | --all) [--seconds N] [options]",
      "talk on keeps the chosen devices' voice talk until Ctrl+C (or SIGTERM), or for N seconds,\n"
      "then switches it off. talk off switches a device's talk off, whoever started it.",
      {"seconds", KESTREL_BATCH_OPTIONS},
      "  talk on [--seconds N]       keeps the talk until Ctrl+C (or SIGTERM), or for N seconds,\n"
      "                              then switches it off\n"
      "  talk off                    switches a device's talk off, whoever started it\n",
      6}},
    {ID_TALK_OFF,
     action(OpTalkOff, str::TalkOff, str::TalkFailed, [](Device &d, bool on) { return d.SetTalk(on); }, false),
     false, batchCommandEnabled, {"talk", "off", 0, nullptr, nullptr, {}, nullptr, 0}},
    {ID_DHCP_ON, hooked(OpDhcpOn, BatchHook::Dhcp), true, batchCommandEnabled,
     {"dhcp", "on", 0, "dhcp on|off --password P (--mac LIST | --all) [options]",
      "Switches DHCP on or off on the chosen devices.", {KESTREL_BATCH_OPTIONS}, nullptr, 3}},
    {ID_DHCP_OFF, hooked(OpDhcpOff, BatchHook::Dhcp, ColStatus, false), false, batchCommandEnabled,
     {"dhcp", "off", 0, nullptr, nullptr, {}, nullptr, 0}},
};

#undef KESTREL_BATCH_OPTIONS

} // namespace

// An open broadcast cycle does not matter here: cycleOpen is not looked at, unlike in the rules
// for refreshing and connecting.
bool batchCommandEnabled(const CommandConditions &c)
{
    return c.selection && !c.formatBusy;
}

std::span<const BatchCommand> batchCommands()
{
    return kBatchCommands;
}

// Null is an ordinary answer: callers use it to tell the batch commands from the other toolbar
// commands.
const BatchCommand *findBatchCommand(int id)
{
    for (const BatchCommand &command : kBatchCommands)
        if (command.id == id)
            return &command;
    return nullptr;
}

const BatchCommand *findBatchCommand(const QString &name, const QString &word)
{
    for (const BatchCommand &command : kBatchCommands) {
        if (name != QLatin1String(command.cli.name))
            continue;
        // A wrong word moves on to the next line, since a name may have two: "talk" with "off"
        // passes the "on" line first. A word must match exactly and may not be left out, and a
        // command without one refuses any: "sync-time" with "on" gives null.
        if (command.cli.word ? word == QLatin1String(command.cli.word) : word.isEmpty())
            return &command;
    }
    return nullptr;
}

std::vector<const BatchCommand *> cliBatchCommands()
{
    std::vector<const BatchCommand *> named;
    // The "off" lines have no synopsis and drop out, so the ten lines give seven pointers.
    for (const BatchCommand &command : kBatchCommands)
        if (command.cli.synopsis)
            named.push_back(&command);
    // Ranks 0 to 6 put sync-time first, then disk-state, alarm-out, dhcp, format, restore and
    // talk. Lines of equal rank would keep their table order.
    std::stable_sort(named.begin(), named.end(),
                     [](const BatchCommand *a, const BatchCommand *b) { return a->cli.helpRank < b->cli.helpRank; });
    return named;
}

} // namespace kestrel

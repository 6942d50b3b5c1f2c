// Whether a command succeeded on a device, from the result value it left in the device's entry.

#include "view/command_outcome.h"

#include "operations/operation_ids.h"
#include "platform/string_table.h"
#include "view/messages.h"

#include <gtest/gtest.h>

using namespace kestrel;

// Uses the overload that takes a ResultValue directly, so no device entry or column is involved.
TEST(CommandOutcome, ReadFromTheValueTheCommandLeft)
{
    using K = ResultKind;
    // A value counts only if its operation is the one the command's results are written as. A
    // success of OpTalkOff is therefore a failure for ID_TALK_ON, while both DHCP commands accept
    // OpDhcpSwitch. A format still running counts as failed, because success is known only at its
    // end. Refreshing has no result operation, so even another command's success gives it nothing.
    const struct {
        const char *name;
        int command;
        ResultValue result;
        DeviceOutcome outcome;
    } cases[] = {
        {"sync_ok", ID_SYNC_TIME, {OpSyncTime, K::Succeeded}, DeviceOutcome::Succeeded},
        {"sync_failed", ID_SYNC_TIME, {OpSyncTime, K::Failed}, DeviceOutcome::Failed},
        {"another_commands_success", ID_SYNC_TIME, {OpRestoreFactory, K::Succeeded}, DeviceOutcome::Failed},
        {"talk_off_is_not_talk_on", ID_TALK_ON, {OpTalkOff, K::Succeeded}, DeviceOutcome::Failed},
        {"talk_on_ok", ID_TALK_ON, {OpTalkOn, K::Succeeded}, DeviceOutcome::Succeeded},
        {"no_result", ID_SYNC_TIME, {}, DeviceOutcome::Failed},
        {"cleared", ID_MODIFY_IP, {OpNone, K::None}, DeviceOutcome::Failed},
        {"format_still_running", ID_FORMAT_DISK, {OpFormat, K::Running}, DeviceOutcome::Failed},
        {"format_ok", ID_FORMAT_DISK, {OpFormat, K::Succeeded}, DeviceOutcome::Succeeded},
        {"alarm_not_supported", ID_ALARM_OUT_ON, {OpAlarmOutOn, K::NotSupported}, DeviceOutcome::NotSupported},
        {"disk_read", ID_DISK_STATE, {OpDiskState, K::Succeeded}, DeviceOutcome::Succeeded},
        {"dhcp_on", ID_DHCP_ON, {OpDhcpSwitch, K::Succeeded}, DeviceOutcome::Succeeded},
        {"dhcp_off", ID_DHCP_OFF, {OpDhcpSwitch, K::Succeeded}, DeviceOutcome::Succeeded},
        {"dhcp_failed", ID_DHCP_OFF, {OpDhcpSwitch, K::Failed}, DeviceOutcome::Failed},
        {"address_changed", ID_MODIFY_IP, {OpAddressChange, K::Succeeded}, DeviceOutcome::Succeeded},
        {"refresh_has_no_result", ID_REFRESH_DEVICES, {OpSyncTime, K::Succeeded}, DeviceOutcome::Failed},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run names every wrong row.
    for (const auto &c : cases)
        EXPECT_EQ(commandOutcome(c.command, c.result), c.outcome) << c.name;
}

// Text and value are set to disagree in both directions, so an outcome taken from the text would
// fail here.
TEST(CommandOutcome, TheRowsTextDecidesNothing)
{
    DeviceEntry entry;
    entry.texts[ColStatus] = loadString(str::TimeSyncOk);
    EXPECT_EQ(commandOutcome(ID_SYNC_TIME, entry), DeviceOutcome::Failed) << "a success text no command wrote";
    // Now the value reports success while the text says something that no command would write.
    entry.statusResult = ResultValue{OpSyncTime, ResultKind::Succeeded};
    entry.texts[ColStatus] = QStringLiteral("reworded");
    EXPECT_EQ(commandOutcome(ID_SYNC_TIME, entry), DeviceOutcome::Succeeded);
    // The entry now holds two results at once, one for each column; the earlier sync result stays
    // in place.
    entry.diskResult = ResultValue{OpDiskState, ResultKind::Failed};
    EXPECT_EQ(commandOutcome(ID_DISK_STATE, entry), DeviceOutcome::Failed) << "the disk column's own value";
}

TEST(CommandOutcome, ResultColumnAndBatchCommands)
{
    EXPECT_EQ(resultColumn(ID_DISK_STATE), int(ColDisk));
    EXPECT_EQ(resultColumn(ID_SYNC_TIME), int(ColStatus));
    int batch = 0;
    // Counts over the toolbar's ids, not over the table. The ten are time, disk state, format and
    // factory settings, plus on and off for alarm output, talk and DHCP. A new batch command on
    // the toolbar changes this number.
    for (const int id : kToolbarCommands)
        batch += isBatchCommand(id) ? 1 : 0;
    EXPECT_EQ(batch, 10);
    EXPECT_FALSE(isBatchCommand(ID_REFRESH_DEVICES));
    EXPECT_FALSE(isBatchCommand(ID_DELETE_DEVICE));
}

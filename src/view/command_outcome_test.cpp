// Whether a command succeeded on a device, from the text it left in the device's result column.

#include "view/command_outcome.h"

#include "platform/string_table.h"
#include "view/messages.h"

#include <gtest/gtest.h>

using namespace kestrel;

namespace {

struct Case {
    const char *name;
    int command;
    DeviceKind kind;
    QString text;
    bool succeeded;
};

} // namespace

TEST(CommandOutcome, SuccessTextsPerCommand)
{
    const Case cases[] = {
        {"sync_ok", ID_SYNC_TIME, SdkDevice, loadString(str::TimeSyncOk), true},
        {"sync_failed", ID_SYNC_TIME, NetProtocolDevice, loadString(str::TimeSyncFailed), false},
        {"sync_other_command_text", ID_SYNC_TIME, SdkDevice, loadString(str::RestoreOk), false},
        {"restore_ok", ID_RESTORE_FACTORY, SdkDevice, loadString(str::RestoreOk), true},
        {"alarm_sdk_ok", ID_ALARM_OUT_ON, SdkDevice, loadString(str::AlarmOutOk), true},
        {"alarm_net_never", ID_ALARM_OUT_OFF, NetProtocolDevice, loadString(str::AlarmOutOk), false},
        {"alarm_net_unsupported", ID_ALARM_OUT_ON, NetProtocolDevice, loadString(str::AlarmOutNotSupported), false},
        {"talk_on_ok", ID_TALK_ON, NetProtocolDevice, loadString(str::TalkOnOk), true},
        {"talk_on_failed", ID_TALK_ON, SdkDevice, loadString(str::TalkFailed), false},
        {"talk_off_ok", ID_TALK_OFF, SdkDevice, loadString(str::TalkOff), true},
        {"disk_size", ID_DISK_STATE, SdkDevice, formatString(str::DiskSize, {"100", "2000"}), true},
        {"disk_no_card", ID_DISK_STATE, SdkDevice, loadString(str::NoSdCard), true},
        {"disk_read_failed", ID_DISK_STATE, SdkDevice, loadString(10033), false},
        {"format_ok", ID_FORMAT_DISK, SdkDevice, loadString(str::FormatOk), true},
        {"format_only_started", ID_FORMAT_DISK, SdkDevice, loadString(str::FormatStarted), false},
        {"format_progress", ID_FORMAT_DISK, SdkDevice, formatString(10038, {"40"}), false},
        {"dhcp_ok", ID_DHCP_ON, SdkDevice, loadString(str::DhcpSwitched), true},
        {"modify_ip_sdk", ID_MODIFY_IP, SdkDevice,
         formatString(str::SdkAddressChanged, {"198", "18", "0", "2", "198", "18", "0", "9"}), true},
        {"modify_ip_net", ID_MODIFY_IP, NetProtocolDevice,
         formatString(str::NetAddressChanged, {"198.18.0.2", "198.18.0.9"}), true},
        {"empty", ID_SYNC_TIME, SdkDevice, QString(), false},
        {"refresh_has_no_result", ID_REFRESH_DEVICES, SdkDevice, loadString(str::TimeSyncOk), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(commandSucceeded(c.command, c.kind, c.text), c.succeeded) << c.name;
}

TEST(CommandOutcome, PlaceholdersMatchOnlyTheirKindOfText)
{
    EXPECT_TRUE(matchesString(str::DiskSize, formatString(str::DiskSize, {"0", "0"})));
    EXPECT_FALSE(matchesString(str::DiskSize, QStringLiteral("磁盘大小(剩余/总量)：xMB/1MB")));
    EXPECT_FALSE(matchesString(str::TimeSyncOk, loadString(str::TimeSyncOk) + QStringLiteral("!")));
}

TEST(CommandOutcome, ResultColumnAndBatchCommands)
{
    EXPECT_EQ(resultColumn(ID_DISK_STATE), int(ColDisk));
    EXPECT_EQ(resultColumn(ID_SYNC_TIME), int(ColStatus));
    int batch = 0;
    for (const int id : kToolbarCommands)
        batch += isBatchCommand(id) ? 1 : 0;
    EXPECT_EQ(batch, 10);
    EXPECT_FALSE(isBatchCommand(ID_REFRESH_DEVICES));
    EXPECT_FALSE(isBatchCommand(ID_DELETE_DEVICE));
}

TEST(CommandOutcome, SecondFamilyHasNoAlarmOutputOrSdCard)
{
    // What the second family cannot do is neither a success nor a failure of the device.
    const struct {
        const char *name;
        int command;
        DeviceKind kind;
        QString text;
        DeviceOutcome outcome;
    } cases[] = {
        {"alarm_on_net", ID_ALARM_OUT_ON, NetProtocolDevice, loadString(str::AlarmOutNotSupported),
         DeviceOutcome::NotSupported},
        {"alarm_off_net_even_if_ok_shown", ID_ALARM_OUT_OFF, NetProtocolDevice, loadString(str::AlarmOutOk),
         DeviceOutcome::NotSupported},
        {"disk_state_net", ID_DISK_STATE, NetProtocolDevice, loadString(str::DiskInfoFailed),
         DeviceOutcome::NotSupported},
        {"format_net", ID_FORMAT_DISK, NetProtocolDevice, loadString(str::FormatFailed), DeviceOutcome::NotSupported},
        {"alarm_on_sdk_ok", ID_ALARM_OUT_ON, SdkDevice, loadString(str::AlarmOutOk), DeviceOutcome::Succeeded},
        {"alarm_on_sdk_failed", ID_ALARM_OUT_ON, SdkDevice, loadString(str::AlarmOutFailed), DeviceOutcome::Failed},
        {"disk_state_sdk_failed", ID_DISK_STATE, SdkDevice, loadString(str::DiskInfoFailed), DeviceOutcome::Failed},
        {"format_sdk_failed", ID_FORMAT_DISK, SdkDevice, loadString(str::FormatFailed), DeviceOutcome::Failed},
        {"sync_net_failed", ID_SYNC_TIME, NetProtocolDevice, loadString(str::TimeSyncFailed), DeviceOutcome::Failed},
        {"talk_net_ok", ID_TALK_ON, NetProtocolDevice, loadString(str::TalkOnOk), DeviceOutcome::Succeeded},
    };
    for (const auto &c : cases)
        EXPECT_EQ(commandOutcome(c.command, c.kind, c.text), c.outcome) << c.name;
}

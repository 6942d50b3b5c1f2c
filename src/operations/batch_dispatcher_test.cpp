// The batch dispatcher over fake first-family devices: which devices an operation reaches, what
// each is asked, and what its row shows afterwards. No library and no socket.

#include "operations/batch_dispatcher.h"

#include "fake_devices.h"
#include "fake_screen.h"
#include "platform/string_table.h"
#include "view/batch_commands.h"
#include "view/command_outcome.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kestrel;
using namespace kestrel::test;

TEST(BatchWithFakeDevices, OnlySelectedConnectedDevicesAreAskedAndEachRowShowsItsAnswer)
{
    ViewHarness h;
    // Rows in address order: a answers yes, b answers no, c is not selected, d is not logged in.
    // The three with a login handle show "connected".
    const std::vector<FakeSdkDevice *> devices = listFakeSdkDevices(h, {{true, 11}, {false, 12}, {true, 13}, {true, 0}});
    for (const int row : {0, 1, 3})
        h.screen.select(row);

    const struct {
        int command;
        const char *call;
        DeviceColumn column;
        QString yes;
        QString no;
        DeviceOutcome noOutcome; ///< a file system fault is a disk state read, not a failed read
    } rows[] = {
        {ID_SYNC_TIME, "time", ColStatus, loadString(str::TimeSyncOk), loadString(str::TimeSyncFailed),
         DeviceOutcome::Failed},
        {ID_ALARM_OUT_ON, "alarm-on", ColStatus, loadString(str::AlarmOutOk), loadString(str::AlarmOutFailed),
         DeviceOutcome::Failed},
        {ID_TALK_OFF, "talk-off", ColStatus, loadString(str::TalkOff), loadString(str::TalkFailed),
         DeviceOutcome::Failed},
        {ID_DISK_STATE, "disk", ColDisk, formatString(str::DiskSize, {QStringLiteral("250"), QStringLiteral("1000")}),
         loadString(str::FileSystemError), DeviceOutcome::Succeeded},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.call);
        for (FakeSdkDevice *d : devices)
            d->calls.clear();
        h.core.onCommand(row.command);
        EXPECT_EQ(devices[0]->calls, std::vector<std::string>{row.call});
        EXPECT_EQ(devices[1]->calls, std::vector<std::string>{row.call});
        EXPECT_TRUE(devices[2]->calls.empty()) << "not selected";
        EXPECT_TRUE(devices[3]->calls.empty()) << "not connected";
        EXPECT_EQ(h.core.table().at(0)->texts[row.column], row.yes);
        EXPECT_EQ(h.core.table().at(1)->texts[row.column], row.no);
        EXPECT_TRUE(h.core.table().at(2)->texts[row.column].isEmpty());
        EXPECT_TRUE(h.core.table().at(3)->texts[row.column].isEmpty());
        // The outcome is the value the command left, whatever the row's text says: a reworded
        // result string counts the same.
        for (const std::size_t i : {0u, 1u, 2u})
            h.core.table().at(i)->texts[row.column] = QStringLiteral("reworded");
        EXPECT_EQ(commandOutcome(row.command, *h.core.table().at(0)), DeviceOutcome::Succeeded);
        EXPECT_EQ(commandOutcome(row.command, *h.core.table().at(1)), row.noOutcome);
        EXPECT_EQ(commandOutcome(row.command, *h.core.table().at(2)), DeviceOutcome::Failed) << "no result";
        h.core.table().at(2)->texts[row.column].clear();
    }
    // Factory settings ask first; declined, nobody is asked.
    h.screen.answers.push_back(Answer::Cancel);
    for (FakeSdkDevice *d : devices)
        d->calls.clear();
    h.core.onCommand(ID_RESTORE_FACTORY);
    for (FakeSdkDevice *d : devices)
        EXPECT_TRUE(d->calls.empty());
    for (FakeSdkDevice *d : devices)
        d->m_lLoginHandle = 0; // nothing for the harness to log out
}

// A request names its targets and how it was confirmed; the dispatcher asks nothing. One that
// erases something and comes unconfirmed reaches nobody; confirmed, every connected target is
// reached and the report gives each target's outcome, the unconnected one passed over.
TEST(BatchWithFakeDevices, RequestsRunAsConfirmedAndReportEveryTarget)
{
    ViewHarness h;
    const std::vector<FakeSdkDevice *> devices = listFakeSdkDevices(h, {{true, 11}, {false, 12}, {true, 0}});

    const BatchCommand *restore = findBatchCommand(ID_RESTORE_FACTORY);
    ASSERT_NE(restore, nullptr);
    BatchRequest request;
    request.action = &restore->action;
    for (std::size_t i = 0; i < 3; ++i)
        request.targets.push_back(h.core.table().at(i));

    const struct {
        bool confirmed;
        std::size_t lines;
        BatchReport::Counts counts;
        std::vector<std::string> firstCalls;
    } cases[] = {
        {false, 0, {}, {}},
        {true, 3, {1, 1, 0, 1}, {"restore"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.confirmed);
        for (FakeSdkDevice *d : devices)
            d->calls.clear();
        request.confirmed = c.confirmed;
        const BatchReport report = h.core.batch().run(request);
        EXPECT_TRUE(h.screen.boxes.empty()) << "nothing is asked from inside";
        EXPECT_EQ(report.lines.size(), c.lines);
        EXPECT_EQ(report.counts(), c.counts);
        EXPECT_EQ(devices[0]->calls, c.firstCalls);
        EXPECT_TRUE(devices[2]->calls.empty()) << "not connected";
        if (c.confirmed) {
            EXPECT_EQ(report.lineOf(h.core.table().at(2)->id)->outcome, BatchOutcome::NotConnected);
            // Read again, the entries' result values decide, whatever their texts say.
            h.core.table().at(0)->texts[ColStatus] = QStringLiteral("reworded");
            EXPECT_EQ(report.readAgain(h.core.table()).counts(), c.counts);
        }
    }
    for (FakeSdkDevice *d : devices)
        d->m_lLoginHandle = 0; // nothing for the harness to log out
}

// Batch commands on selected, connected rows of both families, against the simulated fleet.

#include "integration.h"

#include "netprotocol/net_device_data.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include <ctime>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

// Runs the view's batch commands against a simulated fleet and checks the outcome on two sides:
// the texts in the device's row and, through fleet queries, what the device itself recorded. A
// test starts the fleet, builds the view and refreshes before it connects or selects, because
// those steps work on the rows the refresh found. Answers to message boxes are queued before the
// command that asks. Formats go on after their command returns, so their tests either run the loop
// until a condition holds or stop the progress timer and fire its ticks by hand. The last test
// drives the command-line program instead.
class BatchTest : public IntegrationTest {
protected:
    /// One SDK camera at 198.18.1.1 and one net-protocol camera at 198.18.1.101 (rows 0 and 1),
    /// both connected and selected.
    void startPair(const QJsonObject &sdkFields = {}, const QJsonObject &netFields = {})
    {
        ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1", sdkFields).addNet(1, "198.18.1.101", netFields)));
        makeView();
        ASSERT_TRUE(refresh());
        ASSERT_EQ(view->screen.listRowCount(), 2);
        command(ID_CONNECT_ALL);
        ASSERT_EQ(cell(0, ColState), QStringLiteral("已连接"));
        ASSERT_EQ(cell(1, ColState), QStringLiteral("已连接"));
        view->screen.listSelectAll();
    }

    /// Seconds between now and a "YYYY-MM-DD hh:mm:ss" local time as the SDK device recorded it.
    static long long secondsFromNow(const std::string &text)
    {
        // The pattern includes the "ok " that starts a fleet reply. A reply without all six
        // numbers gives 1000000, far outside the two seconds the caller allows, so a refused query
        // fails the test instead of passing as a small difference.
        std::tm t{};
        if (std::sscanf(text.c_str(), "ok %d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                        &t.tm_sec)
            != 6)
            return 1000000;
        // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        // A negative value lets mktime work out whether daylight saving applies. The zero left by
        // the initialiser would claim standard time and put summer dates an hour off.
        t.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&t)) - static_cast<long long>(std::time(nullptr));
    }
};

} // namespace

TEST_F(BatchTest, TimeSyncSendsThePcClockToBothFamilies)
{
    startPair();
    command(ID_SYNC_TIME);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("校时成功"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("校时成功"));
    EXPECT_LE(std::llabs(secondsFromNow(fleet.command("sdk-get 198.18.1.1 time"))), 2);
    const std::string net = fleet.command("net-get 198.18.1.101 time");
    // Skips the three characters of "ok ". The rest is compared with std::time directly, as this
    // family reports seconds since the epoch while the SDK device reports local calendar time.
    // Text that is not a number reads as 0 and fails the tolerance.
    const long long utc = std::atoll(net.c_str() + 3);
    EXPECT_LE(std::llabs(utc - static_cast<long long>(std::time(nullptr))), 2) << net;

    // The row still shows success from the first sync, so the failure text can only come from the
    // second run.
    fleet.command("net-set 198.18.1.101 refuseTime on");
    command(ID_SYNC_TIME);
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("校时失败"));
}

TEST_F(BatchTest, RestoreIsAskedOnceAndCancelTouchesNothing)
{
    startPair();
    // Queued before the command, which takes it when it asks. One box for two selected rows shows
    // that the question is put once per command and not once per device.
    view->screen.answers.push_back(Answer::Cancel);
    command(ID_RESTORE_FACTORY);
    EXPECT_EQ(view->screen.boxes.size(), 1u);
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 restore"), "ok count=0");
    EXPECT_TRUE(cell(0, ColStatus).isEmpty());

    view->screen.answers.push_back(Answer::Ok);
    command(ID_RESTORE_FACTORY);
    // The list of boxes keeps growing, so 2 means one further question. The device's restore count
    // goes from 0 to 1, which confirms that the cancelled run sent nothing.
    EXPECT_EQ(view->screen.boxes.size(), 2u);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("恢复出厂设置成功"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("恢复出厂设置成功"));
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 restore"), "ok count=1");
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 restore"), "ok 1");

    fleet.command("sdk-set 198.18.1.1 restore-fails 1");
    fleet.command("net-set 198.18.1.101 refuseRestore on");
    view->screen.answers.push_back(Answer::Ok);
    command(ID_RESTORE_FACTORY);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("恢复出厂设置失败"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("恢复出厂设置失败"));
}

TEST_F(BatchTest, AlarmOutputsStopAtTheFirstRefusal)
{
    startPair(QJsonObject{{"sdk", QJsonObject{{"alarmOutputs", 4}, {"refuseOutputs", QJsonArray{1}}}}});
    command(ID_ALARM_OUT_ON);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("设置报警输出失败"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("该设备不支持报警输出")) << "net devices have no alarm output call";
    // Output 0 switched, output 1 refused, 2 and 3 never asked.
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 alarmout"), "ok 0=1 1=0 2=0 3=0 switches=1");

    fleet.command("sdk-set 198.18.1.1 refuse-output none");
    command(ID_ALARM_OUT_ON);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("设置报警输出成功"));
    // The switches counter runs on across commands: 1 from the refused run plus 4 outputs now
    // gives 5, and switching all four off below gives 9. Output 0 was already on and is counted
    // again, so the command sends every output whatever its state.
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 alarmout"), "ok 0=1 1=1 2=1 3=1 switches=5");
    command(ID_ALARM_OUT_OFF);
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 alarmout"), "ok 0=0 1=0 2=0 3=0 switches=9");
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("该设备不支持报警输出"));
}

TEST_F(BatchTest, VoiceTalkRestartsAndStops)
{
    startPair();
    command(ID_TALK_ON);
    command(ID_TALK_ON); // the running talk is stopped before the new one starts
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("开启对讲成功"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("开启对讲成功"));
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 talk"), "ok active=1 starts=2 stops=1");
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 talk"), "ok on");
    command(ID_TALK_OFF);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("关闭语音对讲"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("关闭语音对讲"));
    // One stop belongs to the restart above and one to this command, while starts stays at 2.
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 talk"), "ok active=0 starts=2 stops=2");
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 talk"), "ok off");
    command(ID_TALK_OFF); // off while off: the SDK device succeeds, the net device fails
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("关闭语音对讲"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("设置对讲失败"));
}

TEST_F(BatchTest, DiskStateTexts)
{
    // The two disks without capacity leave no trace in the text. The third alone accounts for it:
    // 128 free of 512 in total reads 128MB/512MB.
    QJsonArray disks{QJsonObject{{"capacityMb", 0}, {"freeMb", 0}}, QJsonObject{{"capacityMb", 0}, {"freeMb", 0}},
                     QJsonObject{{"capacityMb", 512}, {"freeMb", 128}, {"state", 0}}};
    startPair(QJsonObject{{"sdk", QJsonObject{{"disks", disks}}}});
    command(ID_DISK_STATE);
    EXPECT_EQ(cell(0, ColDisk), QStringLiteral("磁盘大小(剩余/总量)：128MB/512MB"));
    EXPECT_EQ(cell(1, ColDisk), QStringLiteral("获取磁盘信息失败"));
    // The answer goes to the disk column, and a disk query leaves the status column untouched.
    EXPECT_TRUE(cell(0, ColStatus).isEmpty());
}

TEST_F(BatchTest, NotLoggedInDevicesFailWithoutACall)
{
    // There is no ID_CONNECT_ALL in this test, so neither device has a login. The connected mark
    // set by hand below gets the rows past the check for connected rows, and the commands then
    // have to fail on the missing login itself.
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1").addNet(1, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    view->screen.listSelectAll();
    // Rows that still show "connected" although their devices are logged out.
    for (int r = 0; r < 2; ++r)
        view->core.rows().setConnected(r, true);
    struct Row {
        int command;
        const char *failure;
        const char *netFailure; ///< the second family has no alarm output at all
    } rows[] = {{ID_SYNC_TIME, "校时失败", "校时失败"},
                {ID_ALARM_OUT_ON, "设置报警输出失败", "该设备不支持报警输出"},
                {ID_TALK_ON, "设置对讲失败", "设置对讲失败"},
                {ID_FORMAT_DISK, "格式化失败", "格式化失败"}};
    for (const Row &row : rows) {
        // Of the commands in this table only the format asks first. An answer queued for the
        // others would stay behind for a later question.
        if (row.command == ID_FORMAT_DISK)
            view->screen.answers.push_back(Answer::Ok); // the format question
        command(row.command);
        EXPECT_EQ(cell(0, ColStatus), QString::fromUtf8(row.failure)) << row.command;
        EXPECT_EQ(cell(1, ColStatus), QString::fromUtf8(row.netFailure)) << row.command;
    }
    view->screen.answers.push_back(Answer::Ok);
    command(ID_RESTORE_FACTORY);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("恢复出厂设置失败"));
    // A total of 0 shows that none of the commands tried to log in on its own account.
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 logins"), "ok active=0 total=0 denied=0 logouts=0");
}

TEST_F(BatchTest, FormatShowsProgressUntilEveryDeviceEnds)
{
    timing().formatPoll = 100ms;
    // Three formats with different ends: two complete at different speeds and the third is set to
    // fail at 30. The format as a whole has to stay busy until the last of them is over, whichever
    // that is.
    FleetConfig config = FleetConfig::sdkDevices(1, "198.18.1.1", {{"sdk", QJsonObject{{"formatSpeed", 50}}}});
    config.addSdk(1, "198.18.1.2", {{"sdk", QJsonObject{{"formatSpeed", 25}}}});
    config.addSdk(1, "198.18.1.3", {{"sdk", QJsonObject{{"formatFailStatus", 3}, {"formatFailAt", 30}}}});
    ASSERT_TRUE(fleet.start(config));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    view->screen.listSelectAll();
    view->screen.answers.push_back(Answer::Ok); // the format question
    command(ID_FORMAT_DISK);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(cell(r, ColStatus), QStringLiteral("开始格式化")) << r;
    EXPECT_TRUE(view->core.format().busy());
    // Another batch command is locked out as well, not just a second format.
    EXPECT_FALSE(view->core.commands().isCommandEnabled(ID_SYNC_TIME));

    // One list of texts per row, in the order they appeared.
    std::vector<QStringList> seen(3);
    auto record = [&] {
        // Stores a text only when it differs from the last one stored. For an empty list the index
        // is -1, for which QStringList::value returns an empty string, so the first text that is
        // not empty gets stored without a special case.
        for (int r = 0; r < 3; ++r)
            if (seen[static_cast<std::size_t>(r)].value(seen[static_cast<std::size_t>(r)].size() - 1) != cell(r, ColStatus))
                seen[static_cast<std::size_t>(r)] << cell(r, ColStatus);
    };
    // The last format ends; the commands come back on the next tick, not at once.
    ASSERT_TRUE(runUntil([&] {
        // Sampling happens inside the condition, so texts that show only briefly while the loop
        // runs are caught too.
        record();
        return !view->core.table().at(0)->sdk()->storage()->formatRunning()
            && !view->core.table().at(1)->sdk()->storage()->formatRunning()
            && !view->core.table().at(2)->sdk()->storage()->formatRunning();
    }, 20s));
    EXPECT_TRUE(view->core.format().busy());
    EXPECT_FALSE(view->core.commands().isCommandEnabled(ID_FORMAT_DISK));
    ASSERT_TRUE(runUntil([&] { return !view->core.format().busy(); }, 5s));
    EXPECT_TRUE(view->core.commands().isCommandEnabled(ID_FORMAT_DISK));

    for (int r : {0, 1}) {
        const QStringList &texts = seen[static_cast<std::size_t>(r)];
        EXPECT_EQ(texts.first(), QStringLiteral("开始格式化"));
        // At least one progress text must lie between start and end. How many are seen depends on
        // timing, so the exact number is left open.
        EXPECT_TRUE(texts.filter(QStringLiteral("格式化进度：")).size() >= 1) << texts.join('|').toStdString();
        EXPECT_EQ(texts.last(), QStringLiteral("格式化成功!")) << texts.join('|').toStdString();
    }
    EXPECT_EQ(seen[2].last(), QStringLiteral("格式化失败"));
}

TEST_F(BatchTest, StalledFormatTimesOutOnThe91stUnchangedPoll)
{
    timing().formatPoll = 20ms;
    // Progress is held at 0 from the start, so each poll reads the same value.
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1", {{"sdk", QJsonObject{{"formatStallAt", 0}}}})));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    view->screen.select(0);
    view->screen.answers.push_back(Answer::Ok); // the format question
    command(ID_FORMAT_DISK);
    CQZDeviceData *sdk = view->core.table().at(0)->sdk();
    // Poll the ticks by hand so the count is exact: 90 unchanged polls keep it running.
    view->screen.stopTimer(TIMER_FORMAT_PROGRESS);
    // The first poll already counts as unchanged: poll 1 gives a stall count of 1 and poll 90
    // gives 90, with the row still showing progress 0. The next tick is the 91st and ends the row.
    for (int poll = 1; poll <= 90; ++poll) {
        view->core.loop().timerFired(TIMER_FORMAT_PROGRESS);
        ASSERT_EQ(cell(0, ColStatus), QStringLiteral("格式化进度：0")) << poll;
        ASSERT_EQ(view->core.format().stalledPolls(*view->core.table().at(0)), static_cast<std::uint32_t>(poll));
    }
    view->core.loop().timerFired(TIMER_FORMAT_PROGRESS);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("超时，格式化失败"));
    // The timeout also ends the job on both sides: the SDK object no longer reports a running
    // format, and the device has none active.
    EXPECT_FALSE(sdk->storage()->formatRunning());
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 format"), "ok active=0");
    // One more tick before busy() is read, since a format that ends can hold the batch commands
    // until the following tick.
    view->core.loop().timerFired(TIMER_FORMAT_PROGRESS);
    EXPECT_FALSE(view->core.format().busy());
}

TEST_F(BatchTest, FormatEndsAtOnceWhenTheReloginFindsNoJob)
{
    // Two slow formats. The first device's connection is reset: the job runs on in the device
    // and its relogin finds it. The second device restarts: its relogin finds no job, and the
    // first poll after it ends the row with the reason. Once the first device restarts as well
    // no format is left, and the batch commands come back in that same poll.
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1", {{"sdk", QJsonObject{{"formatSpeed", 1}}}})));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    view->screen.listSelectAll();
    view->screen.answers.push_back(Answer::Ok); // the format question
    command(ID_FORMAT_DISK);
    // Poll the ticks by hand, so that each step below is one poll.
    view->screen.stopTimer(TIMER_FORMAT_PROGRESS);
    // Rows are looked up by address, so the test does not depend on the order in which the two
    // devices answered the search.
    const int first = rowOf(QStringLiteral("198.18.1.1"));
    const int second = rowOf(QStringLiteral("198.18.1.2"));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    CQZDeviceData *firstSdk = view->core.table().at(static_cast<std::size_t>(first))->sdk();
    CQZDeviceData *secondSdk = view->core.table().at(static_cast<std::size_t>(second))->sdk();
    // The first poll replaces the start text with a percentage, so both rows are known to be in
    // progress before any fault is set off.
    view->core.loop().timerFired(TIMER_FORMAT_PROGRESS);
    ASSERT_GE(formatPercentOf(cell(first, ColStatus)), 0) << cell(first, ColStatus).toStdString();
    ASSERT_GE(formatPercentOf(cell(second, ColStatus)), 0) << cell(second, ColStatus).toStdString();

    // The device's login is lost (the view logs it out) and made again by the relogin timer.
    auto loggedInAgain = [&](CQZDeviceData *sdk, std::int32_t before) {
        // The old handle is still positive until the loss is noticed, so a test for a positive
        // handle alone could succeed at once. Only a positive handle that differs from the one
        // before the fault proves a new login.
        return runUntil([&] { return sdk->loginHandle() > 0 && sdk->loginHandle() != before; }, 15s);
    };
    const QString jobGone = QStringLiteral("设备重新连接后格式化任务已不存在，格式化失败");
    struct Step {
        const char *fault;
        const char *device;
        CQZDeviceData *sdk;
        int row;
        // Whether the device still has the job after the relogin. It selects the checks below and
        // also the form of the fault command.
        bool jobKept;
        // Whether any of the two formats is still running after this step, which is what busy()
        // must report.
        bool formatsLeft;
    };
    // The order matters, as each step builds on the state the last one left. After the second step
    // the first device's format still runs, so busy() stays true; the third step ends that one too
    // and busy() must turn false.
    const Step steps[] = {{"sdk-drop", "198.18.1.1", firstSdk, first, true, true},
                          {"sdk-restart", "198.18.1.2", secondSdk, second, false, true},
                          {"sdk-restart", "198.18.1.1", firstSdk, first, false, false}};
    for (const Step &step : steps) {
        const std::string device = step.device;
        SCOPED_TRACE(std::string(step.fault) + " " + device);
        const std::int32_t before = step.sdk->loginHandle();
        const std::string fault = std::string(step.fault) + " " + device + (step.jobKept ? "" : " 0.5");
        // rfind with position 0 matches only at the start of the string, so this asks whether the
        // reply begins with "ok".
        ASSERT_EQ(fleet.command(fault).rfind("ok", 0), 0u);
        ASSERT_TRUE(loggedInAgain(step.sdk, before));
        view->core.loop().timerFired(TIMER_FORMAT_PROGRESS);
        const QString shown = cell(step.row, ColStatus);
        if (step.jobKept) {
            EXPECT_GE(formatPercentOf(shown), 0) << shown.toStdString();
            EXPECT_TRUE(step.sdk->storage()->formatRunning());
            EXPECT_EQ(fleet.command("sdk-get " + device + " format").rfind("ok active=1", 0), 0u);
        } else {
            EXPECT_EQ(shown, jobGone);
            EXPECT_FALSE(step.sdk->storage()->formatRunning());
        }
        // Read after a single poll. Here the end of the last format frees the commands in that
        // same tick, unlike a format that runs to completion, where busy() holds until the next
        // one.
        EXPECT_EQ(view->core.format().busy(), step.formatsLeft);
    }
    EXPECT_TRUE(view->core.commands().isCommandEnabled(ID_SYNC_TIME));
    EXPECT_TRUE(view->core.commands().isCommandEnabled(ID_FORMAT_DISK));
}

TEST_F(BatchTest, NetDevicesCannotBeFormatted)
{
    startPair();
    // startPair leaves both rows selected. Without this the SDK camera would be formatted as well,
    // and busy() would not be false at the end.
    view->screen.clearSelection();
    view->screen.select(1);
    view->screen.answers.push_back(Answer::Ok); // the format question
    command(ID_FORMAT_DISK);
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("格式化失败"));
    EXPECT_FALSE(view->core.format().busy());
}

TEST_F(BatchTest, DhcpOnAndOffReachBothFamilies)
{
    startPair();
    command(ID_DHCP_ON);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改DHCP状态成功"));
    EXPECT_EQ(cell(0, ColDhcp), QStringLiteral("已开启"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("修改DHCP状态成功"));
    EXPECT_EQ(cell(1, ColDhcp), QStringLiteral("已开启"));
    // The column shows what the view believes, so each device is asked for its own setting too.
    EXPECT_EQ(fleet.command("get sdk 198.18.1.1 dhcp"), "ok 1");
    EXPECT_EQ(fleet.command("get net 198.18.1.101 dhcp"), "ok 1");
    command(ID_DHCP_OFF);
    EXPECT_EQ(cell(0, ColDhcp), QStringLiteral("未开启"));
    EXPECT_EQ(cell(1, ColDhcp), QStringLiteral("未开启"));
    EXPECT_EQ(fleet.command("get sdk 198.18.1.1 dhcp"), "ok 0");
    EXPECT_EQ(fleet.command("get net 198.18.1.101 dhcp"), "ok 0");

    // DHCP was just switched off and the status read success, so both failure texts must come from
    // this refused attempt.
    fleet.command("set sdk 198.18.1.1 refuseConfig 1");
    fleet.command("net-set 198.18.1.101 refuseSet on");
    command(ID_DHCP_ON);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改DHCP状态失败"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("修改DHCP状态失败"));
}

// A first-family device that is selected but not connected is passed over by the DHCP switch:
// the broadcast goes to the connected rows only, so no device leaves its address unannounced.
TEST_F(BatchTest, DhcpSwitchSkipsSelectedDevicesThatAreNotConnected)
{
    FleetConfig config = FleetConfig::sdkDevices(1, "198.18.1.1");
    // The refused login keeps this device disconnected through ID_CONNECT_ALL, although the search
    // still lists it.
    config.addSdk(1, "198.18.1.2", {{"sdk", QJsonObject{{"refuseLogin", true}}}});
    ASSERT_TRUE(fleet.start(config));
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 2);
    command(ID_CONNECT_ALL);
    const int connected = rowOf(QStringLiteral("198.18.1.1"));
    const int passedOver = rowOf(QStringLiteral("198.18.1.2"));
    ASSERT_EQ(cell(connected, ColState), QStringLiteral("已连接"));
    ASSERT_EQ(cell(passedOver, ColState), QStringLiteral("断开"));
    view->screen.listSelectAll();

    command(ID_DHCP_ON);
    EXPECT_EQ(cell(connected, ColStatus), QStringLiteral("修改DHCP状态成功"));
    EXPECT_EQ(fleet.command("get sdk 198.18.1.1 dhcp"), "ok 1");
    // Only success is ruled out, which leaves open what the row of a passed-over device says. The
    // queries below settle that its setting is unchanged and that no broadcast change reached it.
    EXPECT_NE(cell(passedOver, ColStatus), QStringLiteral("修改DHCP状态成功"));
    EXPECT_EQ(fleet.command("get sdk 198.18.1.2 dhcp"), "ok 0");
    EXPECT_EQ(fleet.command("bcast-last 198.18.1.2"),
              "ok change=none address=- mask=- gateway=- dhcpSwitch=none dhcp=-");
    const std::string stats = fleet.command("bcast-stats");
    // The spaces on both sides make the match exact: without the trailing one, a count of 10 would
    // pass as 1.
    EXPECT_NE(stats.find(" dhcpSwitch=1 "), std::string::npos) << stats;
}

TEST_F(BatchTest, CliFormatFollowsProgress)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1", {{"sdk", QJsonObject{{"formatSpeed", 100}}}})));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set in the child's environment only, so the timing of the test process itself is unaffected.
    env.insert("KESTREL_TIME_SCALE", "0.1");
    QProcess cli;
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral(KESTREL_CLI_PATH), {"format", "--yes", "--password", "135790", "--all"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    // Standard error is read before this check so that a bad exit code is reported together with
    // what the program said.
    EXPECT_EQ(cli.exitCode(), 0) << err.toStdString();
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    EXPECT_TRUE(err.contains(QStringLiteral("开始格式化"))) << err.toStdString(); // progress
    // Progress is expected on standard error and the final result on standard output, so a script
    // can read the result by itself.
    EXPECT_TRUE(out.contains(QStringLiteral("格式化成功!"))) << out.toStdString();
}

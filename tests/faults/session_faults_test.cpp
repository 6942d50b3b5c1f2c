// Every operation on a connection while one device of each family misbehaves: the device
// vanishes, resets mid-frame, answers too late, sends garbage or an oversized frame, or
// restarts. For each operation the faulty row must name the failure (never a success for what
// was not done), the healthy rows of both families must succeed, the command must return within
// the waits the libraries document, and once the fault is gone the device must be logged in
// again by itself. After a last delete the process holds no socket, and no thread but those it
// held once the first devices were connected.

#include "fault_support.h"

#include <QStringList>

#include <chrono>
#include <cstdio>
#include <functional>
#include <tuple>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

const QStringList kLoginFailures{QStringLiteral("用户名或密码错误"), QStringLiteral("连接超时"),
                                 QStringLiteral("设备拒绝登录"), QStringLiteral("无法连接"),
                                 QStringLiteral("登录失败")};

/// A batch command and the texts it leaves in a row.
struct BatchOp {
    const char *name;
    int command;
    int column;
    const char *failure;
    const char *success;
    bool sdkOnly; ///< the second family has no such call; its rows are not chosen
};

const BatchOp kOps[] = {
    {"sync-time", ID_SYNC_TIME, ColStatus, "校时失败", "校时成功", false},
    {"restore", ID_RESTORE_FACTORY, ColStatus, "恢复出厂设置失败", "恢复出厂设置成功", false},
    {"talk-on", ID_TALK_ON, ColStatus, "设置对讲失败", "开启对讲成功", false},
    {"alarm-out-on", ID_ALARM_OUT_ON, ColStatus, "设置报警输出失败", "设置报警输出成功", true},
    {"disk-state", ID_DISK_STATE, ColDisk, "获取磁盘信息失败", "磁盘大小(剩余/总量)：12280MB/30436MB", true},
    {"format", ID_FORMAT_DISK, ColStatus, "格式化失败", "格式化成功!", true},
    {"dhcp-on", ID_DHCP_ON, ColStatus, "修改DHCP状态失败", "修改DHCP状态成功", false},
};

class SessionFaultsTest : public FaultSuiteTest, public ::testing::WithParamInterface<std::tuple<Fault, Family>> {
protected:
    Fault fault() const { return std::get<0>(GetParam()); }
    Family family() const { return std::get<1>(GetParam()); }
    bool sdk() const { return family() == Family::Sdk; }
    std::string faulty() const { return sdk() ? kSdkFaulty : kNetFaulty; }

    static std::vector<std::string> everyDevice() { return {kSdkHealthy, kSdkFaulty, kNetHealthy, kNetFaulty}; }
    static std::vector<std::string> healthy() { return {kSdkHealthy, kNetHealthy}; }

    /// The longest a batch command may keep the window's thread when one device fails: each
    /// library call it makes on that device waits at most its documented limit.
    static std::chrono::milliseconds commandLimit(const BatchOp &op)
    {
        const auto call = std::max<std::chrono::milliseconds>(timing().sdkCallWait, 1500ms);
        if (op.command == ID_RESTORE_FACTORY)
            return std::max<std::chrono::milliseconds>(timing().sdkRestoreWait, 1500ms) + 2s;
        // Talk stops a running talk first; alarm outputs are switched one by one until the
        // first refusal; a net DHCP switch reads the settings before it writes them.
        return 2 * call + 2s;
    }

    /// Runs the command on these rows; true once it (and a format it started) has ended.
    bool runOn(const BatchOp &op, const std::vector<std::string> &ips)
    {
        if (!selectOnly(ips))
            return false;
        if (op.command == ID_RESTORE_FACTORY || op.command == ID_FORMAT_DISK)
            view->screen.answers.push_back(Answer::Ok);
        command(op.command);
        view->screen.answers.clear();
        return op.command != ID_FORMAT_DISK || runUntil([&] { return !view->core.format().busy(); }, 30s);
    }

    /// Ends what the command left running (a talk), once its texts have been read.
    void tidyAfter(const BatchOp &op, const std::vector<std::string> &ips)
    {
        if (op.command != ID_TALK_ON)
            return;
        std::vector<std::string> talking;
        for (const std::string &ip : ips)
            if (status(ip) == QString::fromUtf8(op.success))
                talking.push_back(ip);
        if (!talking.empty() && selectOnly(talking))
            command(ID_TALK_OFF);
    }

    /// What the faulty row must show once the command has ended under the fault.
    QString expectedFailure(const BatchOp &op) const
    {
        // The first family switches DHCP by broadcast, which a broken session (or a device
        // gone from its own address) does not touch: its row tells the truth, that the device
        // did switch. A restarting device hears nothing.
        if (op.command == ID_DHCP_ON && sdk() && fault() != Fault::Restart)
            return QString::fromUtf8(op.success);
        return QString::fromUtf8(op.failure);
    }

    /// One command under the fault: every device connected, the fault put on, the command timed
    /// on the chosen rows, their texts checked, the fault taken off; then the same command on
    /// the faulty device alone, until it succeeds: the device has come back by itself.
    void underFault(const BatchOp &op)
    {
        SCOPED_TRACE(op.name);
        if (op.sdkOnly && !sdk())
            return;
        std::vector<std::string> rows = op.sdkOnly ? std::vector<std::string>{kSdkHealthy, kSdkFaulty} : everyDevice();
        for (const std::string &ip : rows)
            ASSERT_TRUE(waitConnected(ip)) << ip << ": " << state(ip).toStdString();
        ASSERT_TRUE(inject(fault(), family(), faulty()));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(runOn(op, rows));
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const QString shown = status(faulty(), op.column);
        // A format's time includes the healthy device's whole job.
        if (op.command != ID_FORMAT_DISK) {
            EXPECT_LE(elapsed, commandLimit(op)) << "the command kept the window's thread too long";
        }
        EXPECT_EQ(shown, expectedFailure(op));
        for (const std::string &ip : rows) {
            if (ip != faulty()) {
                EXPECT_EQ(status(ip, op.column), QString::fromUtf8(op.success)) << ip;
            }
        }
        tidyAfter(op, rows);
        ASSERT_TRUE(clear(fault(), family(), faulty()));

        const auto back = std::chrono::steady_clock::now();
        bool recovered = false;
        while (!recovered && std::chrono::steady_clock::now() - back < 20s) {
            runUntil([] { return false; }, 300ms);
            ASSERT_TRUE(runOn(op, {faulty()}));
            recovered = status(faulty(), op.column) == QString::fromUtf8(op.success);
            tidyAfter(op, {faulty()});
        }
        const auto backMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
        EXPECT_TRUE(recovered) << faulty() << " still shows " << status(faulty(), op.column).toStdString();
        if (sdk()) {
            EXPECT_TRUE(waitSdkLogins(faulty(), 1)) << "one session, not one per relogin: " << activeSdkLogins(faulty());
        }
        std::printf("fault-table %-15s %s %-13s elapsed=%5lldms back=%5lldms shown=\"%s\"\n", faultName(fault()),
                    familyName(family()), op.name, static_cast<long long>(elapsed.count()),
                    static_cast<long long>(backMs.count()), shown.toStdString().c_str());
    }
};

} // namespace

TEST_P(SessionFaultsTest, EveryOperationNamesTheFailureAndTheDeviceComesBack)
{
    ASSERT_TRUE(startFleet());
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 4);
    const ProcessHoldings before = ProcessHoldings::now();

    // Connect while the device is faulty: its row says why it is not connected; once the fault
    // is gone a connect of that row logs it in.
    {
        SCOPED_TRACE("connect");
        ASSERT_TRUE(inject(fault(), family(), faulty()));
        const auto start = std::chrono::steady_clock::now();
        command(ID_CONNECT_ALL);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Three tries of one call wait each (first family); the connect and the reply wait
        // (second family).
        EXPECT_LE(elapsed, 3 * std::max<std::chrono::milliseconds>(timing().sdkCallWait, 1500ms) + 2s);
        EXPECT_NE(state(faulty()), QStringLiteral("已连接"));
        EXPECT_TRUE(kLoginFailures.contains(status(faulty()))) << status(faulty()).toStdString();
        for (const std::string &ip : healthy())
            EXPECT_EQ(state(ip), QStringLiteral("已连接")) << ip;
        const QString shown = status(faulty());
        ASSERT_TRUE(clear(fault(), family(), faulty()));
        ASSERT_TRUE(selectOnly({faulty()}));
        command(ID_CONNECT_SELECTED);
        ASSERT_TRUE(waitConnected(faulty(), 5s)) << status(faulty()).toStdString();
        std::printf("fault-table %-15s %s %-13s elapsed=%5lldms shown=\"%s\"\n", faultName(fault()),
                    familyName(family()), "connect", static_cast<long long>(elapsed.count()),
                    shown.toStdString().c_str());
    }
    // The process-wide timer thread starts with the first login and stays; nothing else may
    // (but the timer queue's pool of workers, whose cap is checked).
    const ProcessHoldings connected = ProcessHoldings::now();

    for (const BatchOp &op : kOps)
        underFault(op);

    // Delete while the device is faulty: every row goes at once, and nothing of any device is
    // left in the process.
    {
        SCOPED_TRACE("delete");
        for (const std::string &ip : everyDevice())
            ASSERT_TRUE(waitConnected(ip)) << ip;
        ASSERT_TRUE(inject(fault(), family(), faulty()));
        ASSERT_TRUE(selectOnly(everyDevice()));
        view->screen.answers.push_back(Answer::Yes);
        const auto start = std::chrono::steady_clock::now();
        command(ID_DELETE_DEVICE);
        EXPECT_LE(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(view->screen.listRowCount(), 0);
        ASSERT_TRUE(clear(fault(), family(), faulty()));
        for (const char *ip : {kSdkHealthy, kSdkFaulty})
            EXPECT_TRUE(waitSdkLogins(ip, 0)) << ip << ": " << activeSdkLogins(ip) << " sessions";
        ProcessHoldings after;
        EXPECT_TRUE(runUntil([&] {
            after = ProcessHoldings::now();
            return after.threads <= connected.threads && after.sockets <= before.sockets;
        }, 10s)) << "threads " << connected.threadNames.join(',').toStdString() << " -> "
                 << after.threadNames.join(',').toStdString() << ", sockets " << before.sockets << " -> " << after.sockets;
        EXPECT_LE(after.timerWorkers, 64);
    }
}

INSTANTIATE_TEST_SUITE_P(, SessionFaultsTest,
                         ::testing::Combine(::testing::Values(Fault::Vanish, Fault::ResetMidFrame, Fault::Slow,
                                                              Fault::Garbage, Fault::Oversized, Fault::Restart),
                                            ::testing::Values(Family::Sdk, Family::Net)),
                         [](const ::testing::TestParamInfo<std::tuple<Fault, Family>> &info) {
                             return testNameOf(std::get<0>(info.param), familyName(std::get<1>(info.param)));
                         });

namespace {

class FormatFaultsTest : public FaultSuiteTest, public ::testing::WithParamInterface<Fault> {};

} // namespace

// The fault strikes while a format runs. The job runs on in the device whatever happens to the
// connection, so once the fault is gone the relogin finds it and the row ends in success; a
// restart ends the job in the device, and the row ends in failure as soon as the relogin finds
// no job. Either way the format ends, and progress never goes back.
TEST_P(FormatFaultsTest, FormatEndsTrueWhenTheFaultStrikesMidway)
{
    const Fault fault = GetParam();
    ASSERT_TRUE(startFleet());
    ASSERT_EQ(fleet.command(std::string("sdk-set ") + kSdkFaulty + " format-speed 10"), "ok format-speed 10");
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    ASSERT_TRUE(waitConnected(kSdkFaulty));
    ASSERT_TRUE(selectOnly({kSdkFaulty}));
    view->screen.answers.push_back(Answer::Ok);
    command(ID_FORMAT_DISK);
    ASSERT_EQ(status(kSdkFaulty), QStringLiteral("开始格式化"));
    ASSERT_TRUE(runUntil([&] { return formatPercentOf(status(kSdkFaulty)) >= 20; }, 10s)) << status(kSdkFaulty).toStdString();

    ASSERT_TRUE(inject(fault, Family::Sdk, kSdkFaulty));
    QStringList seen;
    auto watch = [&] {
        if (seen.isEmpty() || seen.last() != status(kSdkFaulty))
            seen << status(kSdkFaulty);
        return !view->core.format().busy();
    };
    runUntil([&] { watch(); return false; }, 1500ms);
    ASSERT_TRUE(clear(fault, Family::Sdk, kSdkFaulty));
    // 90 unchanged polls end a format; the poll period is shortened with the other waits.
    const auto limit = timing().formatPoll * 91 + 10s;
    ASSERT_TRUE(runUntil(watch, limit)) << seen.join('|').toStdString();
    // After a restart the device knows the job no more: the first poll on its new login says
    // so, long before the poll limit.
    const QString expected = fault == Fault::Restart ? QStringLiteral("设备重新连接后格式化任务已不存在，格式化失败")
                                                     : QStringLiteral("格式化成功!");
    EXPECT_EQ(status(kSdkFaulty), expected) << seen.join('|').toStdString();
    int last = 20;
    for (const QString &text : seen) {
        const int percent = formatPercentOf(text);
        EXPECT_TRUE(percent == -1 || percent >= last) << "progress went back: " << seen.join('|').toStdString();
        last = std::max(last, percent);
    }
    EXPECT_TRUE(waitConnected(kSdkFaulty)) << state(kSdkFaulty).toStdString();
    EXPECT_TRUE(waitSdkLogins(kSdkFaulty, 1)) << activeSdkLogins(kSdkFaulty);
    std::printf("fault-table %-15s sdk format-midway shown=\"%s\" via %s\n", faultName(fault),
                status(kSdkFaulty).toStdString().c_str(), seen.join('|').toStdString().c_str());
}

INSTANTIATE_TEST_SUITE_P(, FormatFaultsTest,
                         ::testing::Values(Fault::Vanish, Fault::ResetMidFrame, Fault::Slow, Fault::Garbage,
                                           Fault::Oversized, Fault::Restart),
                         [](const ::testing::TestParamInfo<Fault> &info) { return testNameOf(info.param); });

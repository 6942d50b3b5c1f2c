// First-family connections through vardasdk against the simulated fleet: connect, lost
// connections and relogin, alarms, delete, and the CLI's status command.

#include "integration.h"

#include <QJsonObject>
#include <QProcess>

#include <cstdlib>
#include <map>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

// Logs simulated cameras in through the view or the CLI and checks the outcome from two sides: the
// state, version, alarm and status cells, and the login counters the fleet keeps for a device.
// View tests start the fleet, make the view and refresh before connecting, in many cases through
// connectFleet(). Changes that arrive later, such as a lost connection or an alarm, are awaited
// with runUntil(), and steps that follow each other are awaited in order so that an old cell text
// cannot pass for the new one.
class SdkConnectTest : public IntegrationTest {
protected:
    /// Starts `count` SDK cameras, refreshes and connects them all.
    void connectFleet(int count, const QJsonObject &fields = {})
    {
        ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(count, "198.18.1.1", fields)));
        makeView();
        ASSERT_TRUE(refresh());
        // Checked before connecting, so that a camera the refresh missed is reported as such and
        // not as a failed login.
        ASSERT_EQ(view->screen.listRowCount(), count);
        command(ID_CONNECT_ALL);
    }

    // Counts exact matches of the state text, given as UTF-8. An empty table gives 0.
    int rowsWithState(const char *state)
    {
        int n = 0;
        for (int r = 0; r < view->screen.listRowCount(); ++r)
            n += cell(r, ColState) == QString::fromUtf8(state) ? 1 : 0;
        return n;
    }
};

} // namespace

TEST_F(SdkConnectTest, ConnectAllShowsEveryDeviceConnectedWithItsVersion)
{
    connectFleet(50);
    EXPECT_EQ(rowsWithState("已连接"), 50);
    for (int r = 0; r < 50; ++r) {
        EXPECT_EQ(cell(r, ColVersion), QStringLiteral("V2.1.0 build 2406")) << r;
        EXPECT_EQ(cell(r, ColAlarm), QStringLiteral("无报警输入")) << r;
    }
    EXPECT_TRUE(view->screen.timerRunning(TIMER_STATUS_REFRESH));
    // A second connect logs nobody in twice.
    command(ID_CONNECT_ALL);
    // total=1 shows that the second command made no new login, and logouts=0 that the session was
    // not closed and reopened.
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 logins"), "ok active=1 total=1 denied=0 logouts=0");
}

// A refused login must not be retried by itself: the relogin timer handle stays 0 in each entry,
// while a dropped connection does come back in the tests below.
TEST_F(SdkConnectTest, WrongPasswordLeavesDevicesDisconnectedWithoutRelogin)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(3)));
    makeView();
    ASSERT_TRUE(refresh());
    view->screen.password = QStringLiteral("wrong");
    command(ID_CONNECT_ALL);
    EXPECT_EQ(rowsWithState("断开"), 3);
    for (const DeviceEntry &e : view->core.table())
        EXPECT_EQ(e.sdk()->m_hReloginTimer, 0u);
}

TEST_F(SdkConnectTest, ConnectSelectedLogsInExactlyTheSelectedRows)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(5)));
    makeView();
    ASSERT_TRUE(refresh());
    for (int r : {0, 2, 4})
        view->screen.select(r);
    command(ID_CONNECT_SELECTED);
    // The selected rows are the even ones, so the odd rows prove that the command left the others
    // alone.
    for (int r = 0; r < 5; ++r)
        EXPECT_EQ(cell(r, ColState), QString::fromUtf8(r % 2 == 0 ? "已连接" : "断开")) << r;
}

TEST_F(SdkConnectTest, DroppedConnectionsComeBackByThemselves)
{
    connectFleet(6);
    const char *dropped[] = {"198.18.1.1", "198.18.1.3", "198.18.1.5"};
    for (const char *ip : dropped)
        EXPECT_EQ(fleet.command(std::string("sdk-drop ") + ip), "ok dropped 1");
    // The loss is noticed (one logout per device), then the relogin timer logs them in again.
    ASSERT_TRUE(runUntil([&] { return rowsWithState("断开") == 3; }, 10s));
    ASSERT_TRUE(runUntil([&] { return rowsWithState("已连接") == 6; }, 10s));
    // total=2 is the first login plus one relogin, so the timer did not log a device in
    // repeatedly, and active=1 means a single session is open.
    for (const char *ip : dropped)
        EXPECT_EQ(fleet.command(std::string("sdk-get ") + ip + " logins"),
                  "ok active=1 total=2 denied=0 logouts=0");
}

TEST_F(SdkConnectTest, DroppedConnectionReturnsWithinTenSecondsAtRealTiming)
{
    useRealTiming();
    connectFleet(1);
    // Taken before the drop is sent, so the time needed to notice the loss counts as well.
    const auto dropAt = std::chrono::steady_clock::now();
    ASSERT_EQ(fleet.command("sdk-drop 198.18.1.1"), "ok dropped 1");
    // The two waits allow up to 20 s together, more than the 14.5 s limit below, so a late return
    // is reported by that limit with its measured time.
    ASSERT_TRUE(runUntil([&] { return rowsWithState("断开") == 1; }, 5s));
    ASSERT_TRUE(runUntil([&] { return rowsWithState("已连接") == 1; }, 15s));
    // At most one relogin period plus one status tick (and a little scheduling slack).
    EXPECT_LT(std::chrono::steady_clock::now() - dropAt, 10s + 3s + 1500ms);
}

TEST_F(SdkConnectTest, AlarmOnInputsOneAndThreeIsShownOnce)
{
    connectFleet(2);
    EXPECT_EQ(fleet.command("sdk-alarm 198.18.1.2 1,3"), "ok sent 1");
    const int row = rowOf(QStringLiteral("198.18.1.2"));
    // rowOf() gives -1 for an address that is not listed, which must not be used as a row.
    ASSERT_GE(row, 0);
    // Input numbers are shown with a blank after each one, the last included, hence the trailing
    // blank in "1 3 ".
    ASSERT_TRUE(runUntil([&] { return cell(row, ColAlarm) == QStringLiteral("1 3 "); }, 5s));
    EXPECT_EQ(cell(rowOf(QStringLiteral("198.18.1.1")), ColAlarm), QStringLiteral("无报警输入"));
    // The alarm is sent once, so the cell has to fall back to the no-alarm text without a further
    // event.
    ASSERT_TRUE(runUntil([&] { return cell(row, ColAlarm) == QStringLiteral("无报警输入"); }, 5s));
}

TEST_F(SdkConnectTest, DeleteLogsOutAndRemovesExactlyTheSelectedEntries)
{
    connectFleet(5);
    view->screen.select(1);
    // The answer is queued before the command, because the question is asked while the command
    // runs.
    view->screen.answers.push_back(Answer::Yes);
    command(ID_DELETE_DEVICE);
    // A single selected device is named by address and type; with several selected the question
    // gives just their number, as checked below.
    EXPECT_EQ(view->screen.boxes.back().text,
              QStringLiteral("是否要删除设备：IP地址=198.18.1.2，设备类型=IPC-SIM？"));
    ASSERT_EQ(view->screen.listRowCount(), 4);
    EXPECT_EQ(rowOf(QStringLiteral("198.18.1.2")), -1);
    // The logout reaches the simulated camera on its own time, so the reply is polled for and not
    // read once. logouts=1 shows that deleting closed the session properly and did not merely drop
    // the row.
    EXPECT_EQ(fleet.waitForReply("sdk-get 198.18.1.2 logins", "ok active=0 total=1 denied=0 logouts=1"),
              "ok active=0 total=1 denied=0 logouts=1");

    // With .2 gone the rows are .1, .3, .4 and .5, so indexes 0, 1 and 3 remove .1, .3 and .5 and
    // leave .4.
    for (int r : {0, 1, 3})
        view->screen.select(r);
    view->screen.answers.push_back(Answer::Yes);
    command(ID_DELETE_DEVICE);
    EXPECT_EQ(view->screen.boxes.back().text, QStringLiteral("是否要删除这3个设备？"));
    ASSERT_EQ(view->screen.listRowCount(), 1);
    EXPECT_EQ(cell(0, ColIp), QStringLiteral("198.18.1.4"));
    EXPECT_EQ(view->screen.deviceCount, 1);
}

TEST_F(SdkConnectTest, CliStatusPrintsStateVersionAndAlarms)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(3)));
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KESTREL_TIME_SCALE", "0.1");
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral(KESTREL_CLI_PATH),
              {"status", "--user", "admin", "--password", "135790", "--json"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    // Searches the raw text, so it relies on the blank that Qt's indented JSON puts after the
    // colon.
    EXPECT_EQ(out.count(QStringLiteral("\"state\": \"已连接\"")), 3) << out.toStdString();
    EXPECT_EQ(out.count(QStringLiteral("\"version\": \"V2.1.0 build 2406\"")), 3);

    // The fleet keeps running between the two CLI calls, so this setting applies to the second
    // one. One refusing device out of three is enough for exit code 1.
    ASSERT_EQ(fleet.command("sdk-set 198.18.1.2 refuse-login 1"), "ok refuse-login 1");
    cli.start(QStringLiteral(KESTREL_CLI_PATH), {"status", "--password", "135790"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 1) << "a device that stays disconnected fails the command";
    const QString table = QString::fromUtf8(cli.readAllStandardOutput());
    EXPECT_EQ(table.count(QStringLiteral("设备拒绝登录")), 1) << table.toStdString();
}

// A device that did not log in keeps "断开" and its status column says why; a later login takes
// the reason away. The silent device waits out the real connect wait (three tries of 3 s).
TEST_F(SdkConnectTest, EachLoginFailureSaysWhyInTheRow)
{
    FleetConfig config = FleetConfig::sdkDevices(1, "198.18.1.1");
    config.addSdk(1, "198.18.1.2");                                              // refuses logins
    config.addSdk(1, "198.18.1.3", {{"password", "its-own-9"}});                 // another password
    config.addSdk(1, "198.18.1.4", {{"sdk", QJsonObject{{"loginDelayMs", 10000}}}}); // never answers in time
    config.addSdk(1, "198.18.250.1");                                             // no route to it
    ASSERT_TRUE(fleet.start(config));
    ASSERT_EQ(fleet.command("sdk-set 198.18.1.2 refuse-login 1"), "ok refuse-login 1");
    ASSERT_TRUE(makeUnreachable("198.18.250.0/24"));
    makeView();
    ASSERT_TRUE(refresh());
    // Devices that will fail to log in must still be found by the refresh, the one without a route
    // included.
    ASSERT_EQ(view->screen.listRowCount(), 5);
    command(ID_CONNECT_ALL);

    const QString off = QStringLiteral("断开");
    // Keyed by address, so the check does not depend on row order. The 10 s login delay outlasts
    // the three tries of 3 s, 9 s in total, which makes the fourth device time out.
    const std::map<QString, std::pair<QString, QString>> expected = {
        {"198.18.1.1", {"已连接", ""}},
        {"198.18.1.2", {off, "设备拒绝登录"}},
        {"198.18.1.3", {off, "用户名或密码错误"}},
        {"198.18.1.4", {off, "连接超时"}},
        {"198.18.250.1", {off, "无法连接"}},
    };
    EXPECT_EQ(stateAndStatusByAddress(), expected);

    // The device takes logins again: the next connect clears its reason.
    ASSERT_EQ(fleet.command("sdk-set 198.18.1.2 refuse-login 0"), "ok refuse-login 0");
    ASSERT_EQ(fleet.command("sdk-set 198.18.1.4 login-delay-ms 0"), "ok login-delay-ms 0");
    command(ID_CONNECT_ALL);
    for (int row = 0; row < 5; ++row) {
        const QString address = cell(row, ColIp);
        if (address == QStringLiteral("198.18.1.2") || address == QStringLiteral("198.18.1.4")) {
            EXPECT_EQ(cell(row, ColState), QStringLiteral("已连接")) << address.toStdString();
            EXPECT_EQ(cell(row, ColStatus), QString()) << address.toStdString();
        }
    }
}

TEST_F(SdkConnectTest, CredentialsThatCannotFitAreRefusedWithAReason)
{
    // The first family's fields hold a user name of 31 bytes and a password of 15.
    struct Case {
        const char *name;
        QString user;
        QString password;
    };
    // Each case is one byte over its limit, 32 against 31 and 16 against 15, while the other field
    // fits, so the refusal can be traced to that field.
    const Case cases[] = {
        {"user of 32 bytes", QString(32, QLatin1Char('u')), QStringLiteral("135790")},
        {"password of 16 bytes", QStringLiteral("admin"), QString(16, QLatin1Char('p'))},
    };
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2)));
    makeView();
    ASSERT_TRUE(refresh());
    for (const Case &c : cases) {
        // Adds the case name to failures in the loop, since both cases run the same checks and
        // expect the same text.
        SCOPED_TRACE(c.name);
        view->screen.user = c.user;
        view->screen.password = c.password;
        command(ID_CONNECT_ALL);
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(cell(row, ColState), QStringLiteral("断开"));
            EXPECT_EQ(cell(row, ColStatus), QStringLiteral("用户名或密码过长：用户名最多31字节，密码最多15字节"));
        }
    }
    // Credentials that fit connect, and the reason is gone from the row.
    view->screen.user = QStringLiteral("admin");
    view->screen.password = QStringLiteral("135790");
    command(ID_CONNECT_ALL);
    EXPECT_EQ(cell(0, ColState), QStringLiteral("已连接"));
    EXPECT_EQ(cell(0, ColStatus), QString());
}

// First-family connections that go wrong at awkward moments, against the simulated fleet: a
// format whose connection drops and comes back, and events that a device sends while
// connect-all is still logging other devices in.

#include "integration.h"

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <thread>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

class SdkFaultsTest : public IntegrationTest {
protected:
    std::string logins(const std::string &ip) { return fleet.command("sdk-get " + ip + " logins"); }

    /// Connects the rows of the given addresses with connect-selected, one command per address.
    void connectOneByOne(const std::vector<QString> &ips)
    {
        for (const QString &ip : ips) {
            view->screen.clearSelection();
            const int row = rowOf(ip);
            ASSERT_GE(row, 0) << ip.toStdString();
            view->screen.select(row);
            command(ID_CONNECT_SELECTED);
        }
    }

    /// 198.18.1.2 pushes an alarm on input 2 right after every login reply. Connects it with
    /// connect-all on a fresh view, or after 198.18.1.1 was connected on its own (so that the
    /// callback is registered while the new login runs); its row must show the alarm.
    void expectAlarmAfterLogin(bool connectOtherFirst)
    {
        FleetConfig config = FleetConfig::sdkDevices(1, "198.18.1.1");
        config.addSdk(1, "198.18.1.2", {{"sdk", QJsonObject{{"alarmOnLogin", QJsonArray{2}}}}});
        ASSERT_TRUE(fleet.start(config));
        makeView();
        ASSERT_TRUE(refresh());
        if (connectOtherFirst)
            connectOneByOne({QStringLiteral("198.18.1.1"), QStringLiteral("198.18.1.2")});
        else
            command(ID_CONNECT_ALL);
        const int row = rowOf(QStringLiteral("198.18.1.2"));
        ASSERT_GE(row, 0);
        ASSERT_EQ(cell(row, ColState), QStringLiteral("已连接"));
        EXPECT_EQ(cell(rowOf(QStringLiteral("198.18.1.1")), ColAlarm), QStringLiteral("无报警输入"));
        // Shown by the connect's own status refresh when the push came in with the login reply,
        // else by the next one (a slow machine may read it a moment later). A lost event never
        // shows.
        const QString alarm = QStringLiteral("2 ");
        EXPECT_TRUE(cell(row, ColAlarm) == alarm || runUntil([&] { return cell(row, ColAlarm) == alarm; }, 5s))
            << cell(row, ColAlarm).toStdString();
    }
};

} // namespace

TEST_F(SdkFaultsTest, FormatEndsWellAfterItsConnectionDropsAndComesBack)
{
    // 10 % a second: most of the job runs on in the device while its connection is down.
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1", {{"sdk", QJsonObject{{"formatSpeed", 10}}}})));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    ASSERT_EQ(cell(0, ColState), QStringLiteral("已连接"));
    view->screen.select(0);
    view->screen.answers.push_back(Answer::Ok); // the question before erasing, where one is asked
    command(ID_FORMAT_DISK);
    ASSERT_EQ(cell(0, ColStatus), QStringLiteral("开始格式化"));
    ASSERT_TRUE(runUntil([&] { return formatPercentOf(cell(0, ColStatus)) >= 40; }, 10s)) << cell(0, ColStatus).toStdString();
    const int before = formatPercentOf(cell(0, ColStatus));
    ASSERT_EQ(fleet.command("sdk-drop 198.18.1.1"), "ok dropped 1");

    QStringList seen;
    ASSERT_TRUE(runUntil([&] {
        if (seen.isEmpty() || seen.last() != cell(0, ColStatus))
            seen << cell(0, ColStatus);
        return !view->core.table().at(0)->sdk()->storage()->formatRunning();
    }, 30s)) << seen.join('|').toStdString();
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("格式化成功!")) << seen.join('|').toStdString();
    for (const QString &text : seen) {
        const int percent = formatPercentOf(text);
        EXPECT_TRUE(percent == -1 || percent >= before) << "a failed poll shown as a percentage: "
                                                        << seen.join('|').toStdString();
    }
    EXPECT_EQ(logins("198.18.1.1"), "ok active=1 total=2 denied=0 logouts=0") << "logged in again";
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 format"), "ok active=0") << "the handle was closed in the device";
    ASSERT_TRUE(runUntil([&] { return !view->core.format().busy(); }, 5s));
}

TEST_F(SdkFaultsTest, ConnectionDroppedDuringConnectAllIsNoticedAndLoggedInAgain)
{
    FleetConfig config = FleetConfig::sdkDevices(1, "198.18.1.1");
    // Holds connect-all open while the first device is dropped; well inside the library's
    // 3 s wait for the login reply, also on a loaded machine.
    config.addSdk(1, "198.18.1.2", {{"sdk", QJsonObject{{"loginDelayMs", 1500}}}});
    ASSERT_TRUE(fleet.start(config));
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 2);

    // The quick device is dropped as soon as it is logged in, while the slow one still waits
    // for its login reply and connect-all has not returned.
    std::string dropped;
    std::atomic<bool> connecting{true};
    bool droppedWhileConnecting = false;
    std::thread dropper([&] {
        fleet.waitForReply("sdk-get 198.18.1.1 logins", "ok active=1 total=1 denied=0 logouts=0", 5s);
        dropped = fleet.command("sdk-drop 198.18.1.1");
        droppedWhileConnecting = connecting.load();
    });
    command(ID_CONNECT_ALL);
    connecting = false;
    dropper.join();
    ASSERT_EQ(dropped, "ok dropped 1");
    ASSERT_TRUE(droppedWhileConnecting) << "the drop fell inside connect-all";

    const int row = rowOf(QStringLiteral("198.18.1.1"));
    ASSERT_GE(row, 0);
    ASSERT_TRUE(runUntil([&] { return logins("198.18.1.1") == "ok active=1 total=2 denied=0 logouts=0"; }, 10s))
        << logins("198.18.1.1");
    ASSERT_TRUE(runUntil([&] { return cell(row, ColState) == QStringLiteral("已连接"); }, 5s));
    EXPECT_EQ(cell(rowOf(QStringLiteral("198.18.1.2")), ColState), QStringLiteral("已连接"));
}

// A session that breaks while connect-all still runs: the loss waits in the mailbox until the
// command ends. Once it has been handled the row says 断开 at once, without waiting for a
// status refresh (the command line prints the rows right after connecting).
TEST_F(SdkFaultsTest, ConnectionDroppedDuringConnectAllShowsDisconnectedWhenConnectReturns)
{
    timing().reloginPeriod = 60s;  // the device stays lost while the test looks
    timing().statusRefresh = 60s;  // no status refresh comes to the rescue
    FleetConfig config = FleetConfig::sdkDevices(1, "198.18.1.1");
    // Holds connect-all open while the first device is dropped; well inside the library's
    // 3 s wait for the login reply, also on a loaded machine.
    config.addSdk(1, "198.18.1.2", {{"sdk", QJsonObject{{"loginDelayMs", 1500}}}});
    ASSERT_TRUE(fleet.start(config));
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 2);

    std::string dropped;
    std::atomic<bool> connecting{true};
    bool droppedWhileConnecting = false;
    std::thread dropper([&] {
        fleet.waitForReply("sdk-get 198.18.1.1 logins", "ok active=1 total=1 denied=0 logouts=0", 5s);
        dropped = fleet.command("sdk-drop 198.18.1.1");
        droppedWhileConnecting = connecting.load();
    });
    command(ID_CONNECT_ALL);
    connecting = false;
    dropper.join();
    ASSERT_EQ(dropped, "ok dropped 1");
    ASSERT_TRUE(droppedWhileConnecting) << "the drop fell inside connect-all";

    const int row = rowOf(QStringLiteral("198.18.1.1"));
    ASSERT_GE(row, 0);
    DeviceEntry *entry = view->core.table().at(std::size_t(row));
    ASSERT_EQ(entry->sdk()->loginHandle(), 0) << "the loss was handled when the command ended";
    EXPECT_EQ(cell(row, ColState), QStringLiteral("断开"));
    EXPECT_FALSE(entry->connected);
    EXPECT_EQ(cell(rowOf(QStringLiteral("198.18.1.2")), ColState), QStringLiteral("已连接"));
}

TEST_F(SdkFaultsTest, AlarmPushedRightAfterLoginIsShownAfterConnectAll)
{
    expectAlarmAfterLogin(false);
}

TEST_F(SdkFaultsTest, AlarmPushedRightAfterLoginIsShownAfterASecondConnect)
{
    expectAlarmAfterLogin(true);
}

TEST_F(SdkFaultsTest, AlarmPushedRightAfterAReloginIsShown)
{
    // The device pushes input 2 right after every login reply, the relogin's included: the
    // alarm arrives while the relogin still reads the device's configuration.
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1")));
    timing().reloginPeriod = 300ms;
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    ASSERT_EQ(cell(0, ColState), QStringLiteral("已连接"));
    ASSERT_TRUE(runUntil([&] { return cell(0, ColAlarm) == QStringLiteral("无报警输入"); }, 5s));

    ASSERT_EQ(fleet.command("sdk-set 198.18.1.1 alarm-on-login 2").rfind("ok", 0), 0u);
    ASSERT_EQ(fleet.command("sdk-drop 198.18.1.1"), "ok dropped 1");
    // The view notices the loss and logs out; the relogin timer logs in again.
    ASSERT_TRUE(runUntil([&] { return logins("198.18.1.1") == "ok active=1 total=2 denied=0 logouts=0"; }, 10s))
        << logins("198.18.1.1");
    // The next status refresh shows it.
    EXPECT_TRUE(runUntil([&] { return cell(0, ColAlarm) == QStringLiteral("2 "); }, 10s))
        << cell(0, ColAlarm).toStdString();
}

// A device in a login of many is logged in once: a relogin tick skips it while the login runs,
// and a logout that comes meanwhile waits for the outcome and ends that login, so no session is
// left behind.
TEST_F(SdkFaultsTest, LogoutDuringALoginOfManyWaitsForItsOutcomeAndEndsIt)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1", {{"sdk", QJsonObject{{"loginDelayMs", 800}}}})));
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->core.table().count(), 2u);
    CQZDeviceData *first = view->core.table().at(0)->sdk();
    CQZDeviceData *second = view->core.table().at(1)->sdk();
    ASSERT_TRUE(first && second);
    const std::string firstIp = first->loginAddress().toStdString();
    const std::string secondIp = second->loginAddress().toStdString();

    std::jthread login([&] {
        CQZDeviceData::LoginMany({{first, view->screen.user, view->screen.password},
                                  {second, view->screen.user, view->screen.password}});
    });
    // The devices count the login as it comes and answer it 800 ms later.
    EXPECT_EQ(fleet.waitForReply("sdk-get " + firstIp + " logins", "ok active=1 total=1 denied=0 logouts=0", 5s),
              "ok active=1 total=1 denied=0 logouts=0");
    EXPECT_EQ(first->loginHandle(), 0) << "still waiting for the answer";
    first->ReloginTimerProc(); // a tick meanwhile: no second login
    first->Logout();           // returns once the login has settled, and ends it
    const bool settledBeforeLogout = first->loginFailure() == LoginFailure::None;
    login.join();
    EXPECT_TRUE(settledBeforeLogout);
    EXPECT_EQ(first->loginHandle(), 0);
    EXPECT_EQ(fleet.waitForReply("sdk-get " + firstIp + " logins", "ok active=0 total=1 denied=0 logouts=1", 5s),
              "ok active=0 total=1 denied=0 logouts=1");
    EXPECT_GT(second->loginHandle(), 0);
    EXPECT_EQ(logins(secondIp), "ok active=1 total=1 denied=0 logouts=0");
    second->StopReloginTimer();
    second->Logout();
    first->StopReloginTimer();
}

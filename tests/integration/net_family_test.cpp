// Second-family devices through peltnetprotocol against the simulated fleet: one entry per MAC,
// login, reconnection after a lost session, alarm events, address change and DHCP (also with
// description values that carry trailing blanks), and which devices answer a directed search.

#include "netprotocol/net_messages.h"
#include "integration.h"

#include "netprotocol/net_device_data.h"

#include <QJsonObject>
#include <QProcess>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

class NetFamilyTest : public IntegrationTest {
protected:
    // Indexes the device table by screen row, so it counts on both being in the same order. The
    // pointer belongs to the table: a refresh destroys the device objects, so fetch it again after
    // each refresh instead of keeping it.
    CNetDeviceData *netAt(int row) { return view->core.table().at(static_cast<std::size_t>(row))->net(); }
};

} // namespace

TEST_F(NetFamilyTest, OneEntryPerMacWithTheParsedValues)
{
    // With three copies of each reply, three devices could give nine rows; the count of 3 below
    // holds only if copies with the same MAC are merged into one entry.
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(3, "198.18.1.101", {{"port", 554},
                                                                        {"net", QJsonObject{{"replyCopies", 3}}}})));
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 3);
    EXPECT_EQ(cell(0, ColIp), QStringLiteral("198.18.1.101"));
    EXPECT_EQ(cell(0, ColPort), QStringLiteral("554"));
    EXPECT_EQ(cell(0, ColType), QStringLiteral("IPC-N200"));
    EXPECT_EQ(cell(0, ColName), QStringLiteral("cam-1"));
    EXPECT_EQ(cell(0, ColMac), netAt(0)->GetMac());
    // Checked without waiting: when refresh() returns, the second-family search must already be
    // marked done and its timer stopped.
    EXPECT_TRUE(view->core.refresh().netSearchDoneFlag.load());
    EXPECT_FALSE(view->screen.timerRunning(TIMER_NET_SEARCH));
}

TEST_F(NetFamilyTest, LoginShowsVersionAndAlarmEvents)
{
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(2, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    EXPECT_EQ(cell(0, ColState), QStringLiteral("已连接"));
    EXPECT_EQ(cell(0, ColVersion), QStringLiteral("JCP-1.0"));
    EXPECT_EQ(cell(0, ColAlarm), QStringLiteral("无报警输入"));

    // rfind with position 0 can match only at the start, so this is a "starts with ok" test; an
    // error reply gives npos and fails.
    EXPECT_EQ(fleet.command("net-event 198.18.1.101 1127").rfind("ok", 0), 0u);
    EXPECT_EQ(fleet.command("net-event 198.18.1.102 1132").rfind("ok", 0), 0u);
    // Event 1127 was sent before 1132, so waiting for the second row to change also gives the
    // first row time to react before it is checked.
    ASSERT_TRUE(runUntil([&] { return cell(1, ColAlarm) == QStringLiteral("有报警"); }, 5s));
    EXPECT_EQ(cell(0, ColAlarm), QStringLiteral("无报警输入")) << "1127 is not an alarm";
    // The test sends no event to end the alarm; the row has to fall back by itself.
    ASSERT_TRUE(runUntil([&] { return cell(1, ColAlarm) == QStringLiteral("无报警输入"); }, 5s));

    // Only the panel's value changes here. If the second connect logged in again or overwrote the
    // stored login, m_strPassword would read "other".
    view->screen.password = QStringLiteral("other");
    command(ID_CONNECT_ALL); // already logged in: the earlier credentials stay
    EXPECT_EQ(netAt(0)->m_strPassword, QStringLiteral("135790"));
}

TEST_F(NetFamilyTest, LostSessionReconnectsByItself)
{
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(2, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    CNetDeviceData *dropped = netAt(0);
    // The old handle is needed twice: to address the repeated loss notice and to prove that the
    // later session is a new one.
    const PeltSession before = dropped->session();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(fleet.command("net-drop 198.18.1.101").rfind("ok", 0), 0u);
    // An armed timer shows that the real loss has been handled. Without this wait the notice
    // posted below could be the first one instead of the second.
    ASSERT_TRUE(runUntil([&] { return dropped->hasReconnectTimer(); }, 5s));
    // A second loss notice for the same handle starts no second timer.
    const TimerHandle timer = dropped->m_hReconnectTimer.load();
    view->core.postFromLibrary(kNetConnectionLostMessage, reinterpret_cast<std::uintptr_t>(before), 0);
    // The notice is only queued until the screen pumps its messages; without this the comparison
    // would pass before the notice had been looked at.
    view->screen.pump();
    EXPECT_EQ(dropped->m_hReconnectTimer.load(), timer);
    // Within one reconnect period the device is logged in again and the timer is gone.
    ASSERT_TRUE(runUntil([&] { return !dropped->hasReconnectTimer(); }, 10s));
    EXPECT_NE(dropped->session(), nullptr);
    EXPECT_NE(dropped->session(), before);
    EXPECT_FALSE(netAt(1)->hasReconnectTimer());
    // The row showed the loss; the next status refresh shows the new session.
    EXPECT_TRUE(runUntil([&] { return cell(0, ColState) == QStringLiteral("已连接"); }, timing().statusRefresh + 2s));
    // One login from the connect command and one from the reconnect. A higher count would mean
    // that the device was logged in more often than the loss called for.
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 logins"), "ok 2");
}

// A lost session shows in the row at the next status refresh, long before the reconnect timer's
// first tick, and a batch command then leaves the row alone instead of calling a dead session.
TEST_F(NetFamilyTest, LostSessionShowsDisconnectedBeforeTheReconnect)
{
    // Must be set before the loss arms the timer. At 60 s no reconnect tick can fall inside the
    // waits below, so the row's change can come only from a status refresh.
    timing().reconnectPeriod = 60s;
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(2, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    ASSERT_EQ(cell(0, ColState), QStringLiteral("已连接"));
    EXPECT_EQ(fleet.command("net-drop 198.18.1.101").rfind("ok", 0), 0u);
    ASSERT_TRUE(runUntil([&] { return netAt(0)->hasReconnectTimer(); }, 5s));
    // A few status refreshes, all far inside the reconnect period.
    EXPECT_TRUE(runUntil([&] { return cell(0, ColState) == QStringLiteral("断开"); }, 3 * timing().statusRefresh + 1s))
        << cell(0, ColState).toStdString();
    EXPECT_EQ(cell(1, ColState), QStringLiteral("已连接"));
    // Both rows are selected on purpose: the empty status in row 0 shows that it was passed over,
    // and the success in row 1 that the command did run.
    view->screen.listSelectAll();
    command(ID_SYNC_TIME);
    EXPECT_TRUE(cell(0, ColStatus).isEmpty()) << cell(0, ColStatus).toStdString();
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("校时成功"));
}

// The device object owns a running timer when the refresh removes it; the timer has to go with it,
// or it would fire for an object that no longer exists.
TEST_F(NetFamilyTest, RefreshDuringReconnectionDestroysTheDeviceSafely)
{
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(1, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    // Refusing new sessions keeps the reconnect from succeeding, so the timer is still armed when
    // the refresh comes.
    fleet.command("net-set 198.18.1.101 offline on"); // drops the session and refuses new ones
    ASSERT_TRUE(runUntil([&] { return netAt(0)->hasReconnectTimer(); }, 5s));
    ASSERT_TRUE(refresh()); // destroys the object while its timer is armed
    // Device timers are gone at once; the memory release a refresh asks for runs on a one-shot
    // timer of its own for a moment.
    EXPECT_TRUE(runUntil([] { return TimerQueue::instance().activeCount() == 0; }, 2s))
        << TimerQueue::instance().activeCount();
}

TEST_F(NetFamilyTest, CliSearchListsBothFamilies)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1", {{"modelNumber", 7004}, {"suffix", "T"}})
                                .addNet(1, "198.18.1.101")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tool runs as a process of its own, where this test's timing() values do not reach; the
    // environment carries the scale to it.
    env.insert("KESTREL_TIME_SCALE", "0.1");
    QProcess cli;
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral(KESTREL_CLI_PATH), {"search"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    // Raw results: the numeric-model SDK devices are listed too (the refresh would drop them).
    EXPECT_EQ(out.count(QStringLiteral("7004T")), 2) << out.toStdString();
    EXPECT_EQ(out.count(QStringLiteral("IPC-N200")), 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("198.18.1.101")));
}

TEST_F(NetFamilyTest, ThirtyOfEachFamilyAreAllListed)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(30, "198.18.1.1").addNet(30, "198.18.2.1")));
    makeView();
    ASSERT_TRUE(refresh());
    EXPECT_EQ(view->screen.listRowCount(), 60);
    // The screen keeps this number apart from its rows, so both are checked.
    EXPECT_EQ(view->screen.deviceCount, 60);
    int net = 0;
    // Each comparison adds 0 or 1. With 60 entries in all, 30 of this kind leave 30 for the other
    // family, so neither has crowded out the other.
    for (const DeviceEntry &e : view->core.table())
        net += e.kind() == NetProtocolDevice;
    EXPECT_EQ(net, 30);
}

TEST_F(NetFamilyTest, WrongPasswordDoesNotLogIn)
{
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(1, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    view->screen.password = QStringLiteral("wrong");
    command(ID_CONNECT_ALL);
    EXPECT_EQ(cell(0, ColState), QStringLiteral("断开"));
    EXPECT_FALSE(netAt(0)->isLoggedIn());
    EXPECT_TRUE(netAt(0)->m_strUser.isEmpty()) << "credentials are kept only after a successful login";
}

TEST_F(NetFamilyTest, LostSessionReconnectsWithinTenSecondsAtRealTiming)
{
    // The limit checked below is in real seconds, which shortened times would meet without proving
    // anything.
    useRealTiming();
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(1, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    CNetDeviceData *device = netAt(0);
    // Taken before the drop is ordered, so the measured span includes the time needed to notice
    // the loss.
    const auto dropAt = std::chrono::steady_clock::now();
    EXPECT_EQ(fleet.command("net-drop 198.18.1.101").rfind("ok", 0), 0u);
    ASSERT_TRUE(runUntil([&] { return device->hasReconnectTimer(); }, 5s));
    // Waits longer than the limit on purpose: a reconnect after 13 s gets past this line and fails
    // at the comparison below, which reports the measured time.
    ASSERT_TRUE(runUntil([&] { return !device->hasReconnectTimer(); }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - dropAt, 10s + 1500ms);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 logins"), "ok 2");
}

TEST_F(NetFamilyTest, DevicesWhoseValuesCarryTrailingBlanksConnectAndTakeChanges)
{
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(2, "198.18.1.101", {{"net", QJsonObject{{"trailingBlanks", true}}}})));
    // Makes sure the fleet really sends the two blanks after the address; otherwise the rest would
    // pass without testing them.
    ASSERT_NE(fleet.command("net-describe 198.18.1.101").find("DEVICE-IP:198.18.1.101  DEVICE-"), std::string::npos);
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 2);

    command(ID_CONNECT_ALL);
    EXPECT_EQ(cell(0, ColState), QStringLiteral("已连接"));
    EXPECT_EQ(cell(1, ColState), QStringLiteral("已连接"));
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 logins"), "ok 1");
    EXPECT_EQ(fleet.command("net-get 198.18.1.102 logins"), "ok 1");

    view->screen.listSelectAll();
    command(ID_DHCP_ON);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改DHCP状态成功"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("修改DHCP状态成功"));
    // The row shows only what the tool believes; asking the fleet confirms that the device took
    // the change.
    EXPECT_EQ(fleet.command("get net 198.18.1.101 dhcp"), "ok 1");
    EXPECT_EQ(fleet.command("get net 198.18.1.102 dhcp"), "ok 1");

    // Both rows are still selected from the DHCP command, and the address change is meant for row
    // 1 alone.
    view->screen.clearSelection();
    view->screen.select(1);
    // Addresses are numbers with the first octet on top: C6.12.01.C8 is 198.18.1.200.
    view->screen.configIp = 0xC61201C8u; // 198.18.1.200
    view->screen.gateway = 0xC6120101u;  // 198.18.1.1
    command(ID_MODIFY_IP);
    EXPECT_TRUE(cell(1, ColStatus).startsWith(QStringLiteral("修改成功"))) << cell(1, ColStatus).toStdString();
    EXPECT_EQ(cell(1, ColIp), QStringLiteral("198.18.1.200"));
    EXPECT_EQ(fleet.command("get net 198.18.1.102 ip").rfind("error", 0), 0u) << "the device has moved";
    // Two changes: DHCP first, then the address. The count is asked for under the new address,
    // since the device no longer answers to .102.
    EXPECT_EQ(fleet.command("net-get 198.18.1.200 configChanges"), "ok 2");
    EXPECT_EQ(fleet.command("get net 198.18.1.200 gateway"), "ok 198.18.1.1");
}

TEST_F(NetFamilyTest, SearchSentToOneAddressIsAnsweredByThatDeviceOnly)
{
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(3, "198.18.1.101").addNet(2, "198.18.2.101")));
    makeView();
    struct Row {
        const char *target;
        QStringList expected;
    } rows[] = {
        {"198.18.1.102", {"198.18.1.102"}},
        {"198.18.2.255", {"198.18.2.101", "198.18.2.102"}}, // the directed broadcast of their subnet
        {"198.18.3.7", {}},                                 // nobody's address
        {"255.255.255.255", {"198.18.1.101", "198.18.1.102", "198.18.1.103", "198.18.2.101", "198.18.2.102"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.target);
        qputenv("PELT_DISCOVERY_ADDRESS", row.target);
        ASSERT_TRUE(refresh());
        QStringList listed;
        for (int r = 0; r < view->screen.listRowCount(); ++r)
            listed << cell(r, ColIp);
        // Sorted as text, the order in which the expected lists are written. Joined into one
        // string, a mismatch prints both lists in full.
        listed.sort();
        EXPECT_EQ(listed.join(u' ').toStdString(), row.expected.join(u' ').toStdString());
    }
    // The variable belongs to the process, so leaving it set would steer the searches of later
    // tests too.
    qunsetenv("PELT_DISCOVERY_ADDRESS");
}

TEST_F(NetFamilyTest, EachLoginFailureSaysWhyInTheRow)
{
    FleetConfig config = FleetConfig::netDevices(1, "198.18.1.101");
    config.addNet(1, "198.18.1.102", {{"net", QJsonObject{{"refuseLogin", true}}}});
    // This device does not take the panel's password, which is what the connect command offers to
    // each of the five.
    config.addNet(1, "198.18.1.103", {{"password", "its-own-9"}});
    config.addNet(1, "198.18.1.104", {{"net", QJsonObject{{"loginDelayMs", 10000}}}}); // past the reply timeout
    config.addNet(1, "198.18.250.101");                                               // no route to it
    ASSERT_TRUE(fleet.start(config));
    ASSERT_TRUE(makeUnreachable("198.18.250.0/24"));
    makeView();
    ASSERT_TRUE(refresh());
    // The device without a route must be listed as well: it is found by the search, and only the
    // login to it fails.
    ASSERT_EQ(view->screen.listRowCount(), 5);
    command(ID_CONNECT_ALL);

    const QString off = QStringLiteral("断开");
    // Address to state and status text. Keyed by address, the check does not depend on row order;
    // a successful login leaves the status empty.
    const std::map<QString, std::pair<QString, QString>> expected = {
        {"198.18.1.101", {"已连接", ""}},
        {"198.18.1.102", {off, "设备拒绝登录"}},
        {"198.18.1.103", {off, "用户名或密码错误"}},
        {"198.18.1.104", {off, "连接超时"}},
        {"198.18.250.101", {off, "无法连接"}},
    };
    EXPECT_EQ(stateAndStatusByAddress(), expected);
}

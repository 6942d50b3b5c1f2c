// Refresh from end to end and the address change, over real sockets against a mixed fleet.

#include "integration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <map>
#include <set>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

// Tests run a simulated fleet of both device families and check what the refresh and the address
// change leave in the table. A test starts the fleet first and, apart from the CLI one, then makes
// the view and refreshes it, because rows exist only after a refresh has found devices. Input goes
// in through the fields of view->screen followed by command(), and results come back through
// cell() and column(). Where the table alone would not prove that a device changed, the fleet is
// asked as well.
class RefreshTest : public IntegrationTest {
protected:
    // Collects the cells in row order, so comparing the result with one list checks the number of
    // rows, their order and their text together. An empty table gives an empty list.
    QStringList column(int c) const
    {
        QStringList out;
        for (int r = 0; r < view->screen.listRowCount(); ++r)
            out << cell(r, c);
        return out;
    }
};

// Takes the fields by value and adds the three identifying keys to that copy. QJsonObject::insert
// replaces an existing key, so the arguments win over a "family", "ip" or "mac" already present in
// fields.
QJsonObject device(const char *family, const char *ip, const char *mac, QJsonObject fields = {})
{
    fields.insert("family", family);
    fields.insert("ip", ip);
    fields.insert("mac", mac);
    return fields;
}

} // namespace

TEST_F(RefreshTest, MixedFleetShowsExactlyTheExpectedRows)
{
    FleetConfig config;
    // The first SDK device and the first net device have the same MAC on purpose: both must be
    // listed, so rows are not merged across families by MAC.
    config.addDevice(device("sdk", "198.18.1.10", "02:00:00:00:00:10", {{"modelName", "IPC-A"}, {"name", "gate"}}))
        .addDevice(device("sdk", "198.18.1.11", "02:00:00:00:00:11", {{"modelNumber", 7004}, {"suffix", "U"}}))
        .addDevice(device("sdk", "198.18.1.12", "02:00:00:00:00:12", {{"modelName", "ipc-lower"}}))
        .addDevice(device("sdk", "198.18.1.13", "02:00:00:00:00:13", {{"modelName", "IPC-B"}, {"replyCopies", 3}}))
        .addDevice(device("sdk", "198.18.1.14", "02:00:00:00:00:14", {{"modelName", "IPC-C"}, {"silent", true}}))
        .addDevice(device("net", "198.18.2.10", "02:00:00:00:00:10", {{"net", QJsonObject{{"replyCopies", 2}}}}))
        .addDevice(device("net", "198.18.2.11", "02:00:00:00:00:21", {{"net", QJsonObject{{"noTime", true}}}}))
        .addDevice(device("net", "198.18.2.12", "02:00:00:00:00:AB", {{"net", QJsonObject{{"lowerCaseMac", true}}}}))
        .addDevice(device("net", "198.18.2.13", "02:00:00:00:00:23",
                          {{"net", QJsonObject{{"omitKeys", QJsonArray{"DEVICE-NAME:"}}}}}));
    ASSERT_TRUE(fleet.start(config));
    makeView();
    ASSERT_TRUE(refresh());

    // SDK: numeric type, lower-case "ipc" and the silent one are not listed; three replies of
    // one device give one row. Net: the description without "DEVICE-TIME:" is dropped.
    EXPECT_EQ(column(ColIp), (QStringList{"198.18.1.10", "198.18.1.13", "198.18.2.10", "198.18.2.12", "198.18.2.13"}));
    // Rows 0 and 2 are the two devices with the shared MAC. Row 3 is expected in lower case
    // although the fleet was configured with "AB", because that device has lowerCaseMac set.
    EXPECT_EQ(column(ColMac), (QStringList{"02:00:00:00:00:10", "02:00:00:00:00:13", "02:00:00:00:00:10",
                                           "02:00:00:00:00:ab", "02:00:00:00:00:23"}));
    EXPECT_EQ(view->screen.deviceCount, 5);
    EXPECT_EQ(cell(0, ColType), QStringLiteral("IPC-A"));
    EXPECT_EQ(cell(0, ColName), QStringLiteral("gate"));
    EXPECT_EQ(cell(2, ColType), QStringLiteral("IPC-N200"));
    EXPECT_EQ(cell(4, ColName), QString()) << "missing key: empty value";
    EXPECT_FALSE(cell(4, ColIp).isEmpty());
}

// The DHCP column shows each device's state as found, in both families, before any switch.
TEST_F(RefreshTest, DhcpColumnShowsTheStateTheSearchFound)
{
    FleetConfig config;
    config.addDevice(device("sdk", "198.18.1.10", "02:00:00:00:00:10", {{"dhcp", true}}))
        .addDevice(device("sdk", "198.18.1.11", "02:00:00:00:00:11", {{"dhcp", false}}))
        .addDevice(device("net", "198.18.2.10", "02:00:00:00:00:20", {{"dhcp", true}}))
        .addDevice(device("net", "198.18.2.11", "02:00:00:00:00:21",
                          {{"dhcp", false}, {"net", QJsonObject{{"trailingBlanks", true}}}}));
    ASSERT_TRUE(fleet.start(config));
    makeView();
    ASSERT_TRUE(refresh());
    // Values of the padded description keep their blanks, the address included.
    std::map<QString, QString> dhcpByAddress;
    // Only the address is trimmed, since the padded device's key would otherwise not match. The
    // DHCP text is taken as shown, so blanks in the description must not disturb the state.
    for (int r = 0; r < view->screen.listRowCount(); ++r)
        dhcpByAddress[cell(r, ColIp).trimmed()] = cell(r, ColDhcp);
    const std::map<QString, QString> expected = {{"198.18.1.10", "已开启"},
                                                 {"198.18.1.11", "未开启"},
                                                 {"198.18.2.10", "已开启"},
                                                 {"198.18.2.11", "未开启"}};
    // Comparing whole maps also fails on a missing or an additional address, while the order of
    // the rows plays no part.
    EXPECT_EQ(dhcpByAddress, expected);
}

TEST_F(RefreshTest, SixSelectedDevicesFrom250)
{
    // Gives rows 0 to 3 to the SDK devices .1 to .4 and rows 4 and 5 to the net devices .101 and
    // .102.
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(4, "198.18.1.1").addNet(2, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 6);
    view->screen.listSelectAll();
    view->screen.configIp = 0xC6120AFAu; // 198.18.10.250
    view->screen.gateway = 0xC6120A01u;
    // Five addresses are left up to .254 for six devices: refused before anything is sent.
    command(ID_MODIFY_IP);
    ASSERT_EQ(view->screen.boxes.size(), 1u);
    EXPECT_EQ(view->screen.boxes[0].text,
              QStringLiteral("IP地址不够分配：选中了6台设备，从起始地址到子网末尾只能分配5个地址"));
    EXPECT_EQ(column(ColIp), (QStringList{"198.18.1.1", "198.18.1.2", "198.18.1.3", "198.18.1.4", "198.18.1.101",
                                          "198.18.1.102"}));
    // Asks the fleet for its addresses, because an unchanged table would not show that no device
    // was sent a change. rfind with position 0 tests for a prefix.
    for (const Listed &l : fleetList())
        EXPECT_EQ(l.ip.rfind("198.18.1.", 0), 0u) << l.ip << ": nothing moved";

    view->screen.select(5, false);
    command(ID_MODIFY_IP);

    // Rows in table order (addresses as numbers): .1, .2, .3, .4 (SDK), .101 (net); one
    // sequence across both families.
    EXPECT_EQ(column(ColIp), (QStringList{"198.18.10.250", "198.18.10.251", "198.18.10.252", "198.18.10.253",
                                          "198.18.10.254", "198.18.1.102"}));
    // The two families word success differently: SDK rows have blanks around the addresses, net
    // rows a full-width colon and no blanks.
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改成功 从 198.18.1.1 改至 198.18.10.250"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("修改成功 从 198.18.1.2 改至 198.18.10.251"));
    EXPECT_EQ(cell(4, ColStatus), QStringLiteral("修改成功：从198.18.1.101改至198.18.10.254"));
    // The deselected row also shows that the refused first attempt left no status text behind.
    EXPECT_EQ(cell(5, ColStatus), QString());

    std::set<std::string> addresses;
    for (const Listed &l : fleetList())
        addresses.insert(l.ip);
    EXPECT_EQ(addresses, (std::set<std::string>{"198.18.10.250", "198.18.10.251", "198.18.10.252", "198.18.10.253",
                                                "198.18.10.254", "198.18.1.102"}));
    EXPECT_EQ(fleet.command("bcast-last 198.18.10.250").find("gateway=198.18.10.1") != std::string::npos, true)
        << fleet.command("bcast-last 198.18.10.250");

    ASSERT_TRUE(refresh());
    EXPECT_EQ(column(ColIp), (QStringList{"198.18.1.102", "198.18.10.250", "198.18.10.251", "198.18.10.252",
                                          "198.18.10.253", "198.18.10.254"}));
}

// Both families must report the same failure text and keep the old address in the table, so a
// refused change is not shown as if it had been made.
TEST_F(RefreshTest, WrongPasswordFailsBothFamilies)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1").addNet(1, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    view->screen.listSelectAll();
    view->screen.password = QStringLiteral("wrong");
    view->screen.configIp = 0xC6120A14u;
    command(ID_MODIFY_IP);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改IP失败"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("修改IP失败"));
    EXPECT_EQ(column(ColIp), (QStringList{"198.18.1.1", "198.18.1.101"}));
}

// The "from" address in the status is the one the refresh found, not the one before the latest
// change: after .10 to .20 to .30 the text still names .10. The row stays selected between the two
// commands.
TEST_F(RefreshTest, SecondChangeNamesTheFirstFoundAddress)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.10")));
    makeView();
    ASSERT_TRUE(refresh());
    view->screen.select(0);
    view->screen.configIp = 0xC6120114u; // .20
    command(ID_MODIFY_IP);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改成功 从 198.18.1.10 改至 198.18.1.20"));
    view->screen.configIp = 0xC612011Eu; // .30
    command(ID_MODIFY_IP);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改成功 从 198.18.1.10 改至 198.18.1.30"));
    EXPECT_EQ(cell(0, ColIp), QStringLiteral("198.18.1.30"));
    // The login follows the new address.
    command(ID_CONNECT_ALL);
    EXPECT_EQ(cell(0, ColState), QStringLiteral("已连接"));
}

TEST_F(RefreshTest, AddressChangeWaitsNineSecondsAfterTheLastDatagramAtRealTiming)
{
    // Comes before the view is made and the command is run, so that the waits measured below have
    // their real length.
    useRealTiming();
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.10")));
    makeView();
    ASSERT_TRUE(refresh());
    view->screen.select(0);
    view->screen.configIp = 0xC6120114u;
    const auto start = std::chrono::steady_clock::now();
    command(ID_MODIFY_IP);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The reply comes within milliseconds; then 6 s of quiet and 3 s more.
    EXPECT_GE(elapsed, 8900ms);
    EXPECT_LT(elapsed, 10500ms);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改成功 从 198.18.1.10 改至 198.18.1.20"));
}

TEST_F(RefreshTest, CliRefreshAndSetIp)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1").addNet(1, "198.18.1.101")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The CLI is a separate process, so timing set in this one does not reach it and the scale has
    // to go through its environment.
    env.insert("KESTREL_TIME_SCALE", "0.1");
    QProcess cli;
    cli.setProcessEnvironment(env);
    cli.start(QStringLiteral(KESTREL_CLI_PATH), {"refresh", "--json"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    const QJsonArray rows = QJsonDocument::fromJson(cli.readAllStandardOutput()).array();
    // Stops here on a wrong count, since the lines below index three rows.
    ASSERT_EQ(rows.size(), 3);
    // In the table's order: addresses as numbers.
    EXPECT_EQ(rows[0].toObject().value("ip").toString(), QStringLiteral("198.18.1.1"));
    EXPECT_EQ(rows[1].toObject().value("ip").toString(), QStringLiteral("198.18.1.2"));
    EXPECT_EQ(rows[2].toObject().value("family").toString(), QStringLiteral("net")); // 198.18.1.101

    // Row 1 is 198.18.1.2. Its MAC picks the one device to change, so a single start address is
    // enough.
    const QString mac = rows[1].toObject().value("mac").toString();
    cli.start(QStringLiteral(KESTREL_CLI_PATH),
              {"set-ip", "--start", "198.18.5.7", "--mask", "255.255.0.0", "--password", "135790", "--mac", mac});
    ASSERT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 2) << "a mask other than 255.255.255.0 needs --yes";
    // The same command with --yes added. The QProcess object can be started again because the
    // previous run has finished.
    cli.start(QStringLiteral(KESTREL_CLI_PATH), {"set-ip", "--start", "198.18.5.7", "--mask", "255.255.0.0",
                                                 "--password", "135790", "--mac", mac, "--yes"});
    ASSERT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    EXPECT_TRUE(QString::fromUtf8(cli.readAllStandardOutput()).contains(QStringLiteral("改至 198.18.5.7")));
    // Asks the device at its new address, so the unusual mask is proven to have been sent and not
    // just accepted on the command line.
    EXPECT_NE(fleet.command("bcast-last 198.18.5.7").find("mask=255.255.0.0"), std::string::npos)
        << fleet.command("bcast-last 198.18.5.7");
}

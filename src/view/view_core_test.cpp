// The device view's core on a headless screen: intake, rows, sorting, enable rules, routing and
// configuration results. Nothing here opens a socket (the harness aborts a broadcast cycle).

#include "netprotocol/net_messages.h"
#include "fake_screen.h"
#include "platform/settings.h"
#include "platform/string_table.h"
#include "platform/timing.h"
#include "scripted_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

QString col(const HeadlessScreen &s, int row, int c)
{
    return s.listText(row, c);
}

void appendSdk(ViewCore &core, const SdkReply &r)
{
    core.table().Append(SdkDevicePtr(makeSdkDevice(r)));
}

void appendNet(ViewCore &core, const QString &text)
{
    core.table().Append(NetDevicePtr(makeNetDevice(text)));
}

MacAddress mac(std::uint8_t last)
{
    return {0x0A, 0xBC, 0, 0, 0, last};
}

// Runs the intake as the search-done message does.
void finishSearch(ViewHarness &h)
{
    h.core.post(SearchDone{});
    h.screen.pump();
}

} // namespace

TEST(Intake, FiltersDeduplicatesAndFillsRows)
{
    ViewHarness h;
    SdkReply numeric;
    numeric.model = 7004;
    numeric.suffix = 'T';
    numeric.mac = mac(1);
    appendSdk(h.core, numeric); // numeric type: not an IPC, removed

    SdkReply first;
    first.mac = mac(2);
    first.ip = 0xC0A80164;
    first.name = "front";
    appendSdk(h.core, first);
    appendNet(h.core, description(QStringLiteral("0A:BC:00:00:00:02"))); // same MAC, other family: stays

    SdkReply duplicate = first;
    duplicate.ip = 0xC0A80165;
    appendSdk(h.core, duplicate); // later reply of the same MAC: removed

    for (const char *name : {"ipc-lower", "IP", ""}) {
        SdkReply r;
        r.mac = mac(static_cast<std::uint8_t>(10 + std::strlen(name)));
        r.modelName = name;
        appendSdk(h.core, r); // not starting with "IPC": removed
    }
    auto *empty = new CNetDeviceData;
    h.core.table().Append(NetDevicePtr(empty)); // empty description: removed

    finishSearch(h);

    ASSERT_EQ(h.screen.listRowCount(), 2);
    EXPECT_EQ(h.screen.deviceCount, 2);
    // Sorted by address text (mode 0): "10.0.0.5" before "192.168.1.100".
    EXPECT_EQ(col(h.screen, 0, ColIp), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(col(h.screen, 0, ColPort), QStringLiteral("554"));
    EXPECT_EQ(col(h.screen, 0, ColMac), QStringLiteral("0A:BC:00:00:00:02"));
    EXPECT_EQ(col(h.screen, 0, ColType), QStringLiteral("NVC-1"));
    EXPECT_EQ(col(h.screen, 0, ColName), QStringLiteral("net-cam"));
    EXPECT_EQ(col(h.screen, 1, ColIp), QStringLiteral("192.168.1.100"));
    EXPECT_EQ(col(h.screen, 1, ColPort), QStringLiteral("8000"));
    EXPECT_EQ(col(h.screen, 1, ColMac), QStringLiteral("0A:BC:00:00:00:02"));
    EXPECT_EQ(col(h.screen, 1, ColType), QStringLiteral("IPC-TEST"));
    EXPECT_EQ(col(h.screen, 1, ColName), QStringLiteral("front"));
    for (int c = ColState; c < ColumnCount; ++c) {
        if (c == ColDhcp)
            continue;
        EXPECT_TRUE(col(h.screen, 1, c).isEmpty()) << c;
    }
    EXPECT_EQ(col(h.screen, 1, ColDhcp), QStringLiteral("未开启")); // reply byte 18 is 0
    EXPECT_TRUE(col(h.screen, 0, ColDhcp).isEmpty()) << "net type \"0\" says nothing of DHCP";
    EXPECT_EQ(h.core.table().at(1)->sdk()->loginAddress(), QStringLiteral("192.168.1.100"));

    // A second intake (a second refresh's watcher) leaves the formatted table as it is.
    finishSearch(h);
    EXPECT_EQ(h.screen.listRowCount(), 2);
    EXPECT_EQ(col(h.screen, 1, ColIp), QStringLiteral("192.168.1.100"));
}

// The DHCP column shows what the search said, in the texts a switch writes: the first family's
// reply byte 18, the second family's "DEVICE-NETTYPE:" value. An unknown net type stays blank.
TEST(Intake, DhcpColumnFromTheSearch)
{
    struct Row {
        const char *name;
        std::uint8_t sdkState; ///< reply byte 18
        const char *netType;   ///< "DEVICE-NETTYPE:" value
        const char *sdkText;
        const char *netText;
    } rows[] = {
        {"on", 1, "DHCP", "已开启", "已开启"},
        {"off", 0, "STATIC", "未开启", "未开启"},
        {"other_byte_and_padded_type", 2, "DHCP  ", "未开启", "已开启"},
        {"lower_case_type", 0, "static", "未开启", "未开启"},
        {"unknown_type", 0, "LAN", "未开启", ""},
        {"empty_type", 0, "", "未开启", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ViewHarness h;
        SdkReply r;
        r.dhcp = row.sdkState;
        appendSdk(h.core, r); // 192.168.1.100
        appendNet(h.core, description(QStringLiteral("AA"), QStringLiteral("10.0.0.5"), QStringLiteral("net-cam"),
                                      QString::fromUtf8(row.netType)));
        finishSearch(h);
        ASSERT_EQ(h.screen.listRowCount(), 2);
        EXPECT_EQ(col(h.screen, 1, ColDhcp), QString::fromUtf8(row.sdkText));
        EXPECT_EQ(col(h.screen, 0, ColDhcp), QString::fromUtf8(row.netText));
        EXPECT_EQ(h.core.table().at(1)->texts[ColDhcp], QString::fromUtf8(row.sdkText));
    }
}

// Whichever answers first, a camera and a non-camera with one MAC end as the camera's row.
TEST(Intake, ACameraAnsweringAfterAnotherModelWithItsMacIsListed)
{
    const ProtocolTiming saved = timing();
    timing().quietWait = std::chrono::milliseconds(20);
    timing().quietCount = 3;
    timing().searchRepeatGap = std::chrono::milliseconds(5);
    SdkReply recorder;
    recorder.mac = mac(1);
    recorder.modelName = "NVR-8";
    recorder.name = "recorder";
    SdkReply camera = recorder;
    camera.modelName = "IPC-TEST";
    camera.name = "door";
    SdkReply numbered = recorder;
    numbered.mac = mac(2);
    numbered.model = 7004;
    SdkReply second = camera;
    second.mac = mac(2);
    second.name = "yard";

    ViewHarness h;
    ScriptedTransport::Script net;
    h.core.cycle().useTransport(std::make_unique<ScriptedTransport>(net));
    net.batches.push_back({encodedReply(recorder), encodedReply(camera), encodedReply(numbered)});
    net.batches.push_back({encodedReply(second), encodedReply(recorder)});
    h.core.refresh().sdkSearch();
    finishSearch(h);
    timing() = saved;

    ASSERT_EQ(h.screen.listRowCount(), 2);
    EXPECT_EQ(col(h.screen, 0, ColMac), QStringLiteral("0A:BC:00:00:00:01"));
    EXPECT_EQ(col(h.screen, 0, ColName), QStringLiteral("door"));
    EXPECT_EQ(col(h.screen, 1, ColMac), QStringLiteral("0A:BC:00:00:00:02"));
    EXPECT_EQ(col(h.screen, 1, ColName), QStringLiteral("yard"));
}

TEST(ColumnClick, ModeSequenceAndRebuild)
{
    ViewHarness h;
    for (std::uint8_t i = 1; i <= 3; ++i) {
        SdkReply r;
        r.mac = mac(static_cast<std::uint8_t>(4 - i));
        r.ip = 0xC0A80100u + i * 5u; // .5, .10, .15
        appendSdk(h.core, r);
    }
    finishSearch(h);
    ASSERT_EQ(h.screen.listRowCount(), 3);
    EXPECT_EQ(col(h.screen, 0, ColIp), QStringLiteral("192.168.1.5")); // addresses as numbers

    struct Step {
        int column;
        int mode;
    } steps[] = {{ColIp, 1},     {ColIp, 0},     {ColIp, 1},      {ColMac, 2},    {ColMac, 3},
                 {ColType, 4},   {ColType, 5},   {ColState, 8},   {ColState, 9},  {ColVersion, 6},
                 {ColVersion, 7}, {ColPort, 10}, {ColPort, 11},   {ColName, 12},  {ColName, 13},
                 {ColAlarm, 14}, {ColDisk, 16},  {ColDhcp, 18},   {ColStatus, 20}, {ColStatus, 21},
                 {ColVersion, 6}, {ColVersion, 7}};
    for (const Step &s : steps) {
        const int resets = h.screen.resets;
        h.core.commands().onColumnClick(s.column);
        EXPECT_EQ(h.core.rows().sortMode(), s.mode) << s.column;
        EXPECT_EQ(h.screen.resets, resets + 1) << "one rebuild for column " << s.column;
    }
    for (int c : {-1, int(ColumnCount)}) {
        const int resets = h.screen.resets;
        h.core.commands().onColumnClick(c);
        EXPECT_EQ(h.core.rows().sortMode(), 7) << c;
        EXPECT_EQ(h.screen.resets, resets) << "no rebuild for column " << c;
    }
    h.core.commands().onColumnClick(ColMac); // from mode 7 to MAC ascending
    EXPECT_EQ(h.core.rows().sortMode(), 2);
    EXPECT_EQ(col(h.screen, 0, ColMac), QStringLiteral("0A:BC:00:00:00:01"));
    EXPECT_TRUE(col(h.screen, 0, ColStatus).isEmpty());
    h.core.commands().onColumnClick(ColIp);
    EXPECT_EQ(col(h.screen, 0, ColIp), QStringLiteral("192.168.1.5"));
    EXPECT_EQ(col(h.screen, 2, ColIp), QStringLiteral("192.168.1.15"));
}

TEST(EnableRules, SelectionCycleAndFormat)
{
    ViewHarness h;
    appendSdk(h.core, SdkReply{});
    finishSearch(h);
    const std::vector<int> batch = {ID_SYNC_TIME, ID_DISK_STATE, ID_FORMAT_DISK, ID_RESTORE_FACTORY, ID_ALARM_OUT_ON,
                                    ID_ALARM_OUT_OFF, ID_TALK_ON, ID_TALK_OFF, ID_DHCP_ON, ID_DHCP_OFF};
    auto enabled = [&](int id) { return h.core.commands().isCommandEnabled(id); };

    // No selection.
    EXPECT_TRUE(enabled(ID_REFRESH_DEVICES));
    EXPECT_TRUE(enabled(ID_CONNECT_ALL));
    for (int id : {ID_MODIFY_IP, ID_CONNECT_SELECTED, ID_DELETE_DEVICE})
        EXPECT_FALSE(enabled(id)) << id;
    for (int id : batch)
        EXPECT_FALSE(enabled(id)) << id;

    // Selection.
    h.screen.select(0);
    for (int id : kToolbarCommands)
        EXPECT_TRUE(enabled(id)) << id;

    // Format in progress: batch commands off, the rest on.
    h.core.commands().pretendForEnableRules(std::nullopt, true);
    for (int id : batch)
        EXPECT_FALSE(enabled(id)) << id;
    for (int id : {ID_REFRESH_DEVICES, ID_MODIFY_IP, ID_CONNECT_ALL, ID_CONNECT_SELECTED, ID_DELETE_DEVICE})
        EXPECT_TRUE(enabled(id)) << id;
    h.core.commands().pretendForEnableRules(std::nullopt, false);

    // Cycle open: nothing that would open another socket.
    h.core.commands().pretendForEnableRules(true, std::nullopt);
    for (int id : {ID_REFRESH_DEVICES, ID_MODIFY_IP, ID_CONNECT_ALL, ID_CONNECT_SELECTED})
        EXPECT_FALSE(enabled(id)) << id;
    EXPECT_TRUE(enabled(ID_DELETE_DEVICE));
    h.core.commands().pretendForEnableRules(std::nullopt, std::nullopt);
}

TEST(ConfigResult, SdkAddressChangeKeepsTheFoundAddressAsOld)
{
    ViewHarness h;
    SdkReply r;
    r.ip = 0xC0A8010A; // 192.168.1.10
    appendSdk(h.core, r);
    SdkReply other;
    other.mac = mac(9);
    other.ip = 0xC0A8010B;
    appendSdk(h.core, other);
    finishSearch(h);

    for (std::uint32_t next : {0xC0A80114u, 0xC0A8011Eu}) { // .20, then .30
        SdkReply reply = r;
        reply.ip = next;
        h.core.post(ConfigReply{AddressChanged, deviceReply(reply)});
        h.screen.pump();
    }
    EXPECT_EQ(col(h.screen, 0, ColStatus), QStringLiteral("修改成功 从 192.168.1.10 改至 192.168.1.30"));
    EXPECT_EQ(col(h.screen, 0, ColIp), QStringLiteral("192.168.1.30"));
    EXPECT_EQ(h.core.table().at(0)->texts[ColIp], QStringLiteral("192.168.1.30"));
    EXPECT_EQ(h.core.table().at(0)->sdk()->loginAddress(), QStringLiteral("192.168.1.30"));
    EXPECT_TRUE(col(h.screen, 1, ColStatus).isEmpty());

    SdkReply refused = other;
    h.core.post(ConfigReply{AddressChangeFailed, deviceReply(refused)});
    SdkReply stranger;
    stranger.mac = mac(42);
    h.core.post(ConfigReply{AddressChanged, deviceReply(stranger)}); // no such device: nothing
    h.screen.pump();
    EXPECT_EQ(col(h.screen, 1, ColStatus), QStringLiteral("修改IP失败"));
    EXPECT_EQ(col(h.screen, 0, ColIp), QStringLiteral("192.168.1.30"));
}

TEST(ConfigResult, DhcpSwitchAndClearAndFamilySeparation)
{
    ViewHarness h;
    SdkReply r;
    r.mac = mac(2);
    appendSdk(h.core, r);
    appendNet(h.core, description(QStringLiteral("0A:BC:00:00:00:02"), QStringLiteral("10.0.0.9")));
    finishSearch(h); // net row first (10.0.0.9), SDK row second

    struct Row {
        const char *name;
        std::uint8_t state;
        const char *dhcp;
    } rows[] = {{"on", 1, "已开启"}, {"other_value_is_off", 2, "未开启"}, {"off", 0, "未开启"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SdkReply answer = r;
        answer.ip = 0xC0A80199;
        DeviceReply reply = deviceReply(answer);
        reply.dhcpState = row.state;
        h.core.post(ConfigReply{DhcpSwitched, reply});
        h.screen.pump();
        EXPECT_EQ(col(h.screen, 1, ColStatus), QStringLiteral("修改DHCP状态成功"));
        EXPECT_EQ(col(h.screen, 1, ColDhcp), QString::fromUtf8(row.dhcp));
        EXPECT_EQ(col(h.screen, 1, ColIp), QStringLiteral("192.168.1.153"));
        EXPECT_TRUE(col(h.screen, 0, ColStatus).isEmpty()) << "the net row with the same MAC is untouched";
    }
    // The entry keeps the address the row shows (a rebuild of the rows shows it again), and the
    // logins go to that same address.
    EXPECT_EQ(h.core.table().at(1)->texts[ColIp], QStringLiteral("192.168.1.153"));
    EXPECT_EQ(h.core.table().at(1)->sdk()->loginAddress(), QStringLiteral("192.168.1.153"));

    CNetDeviceData *net = h.core.table().at(0)->net();
    net->m_nDhcp = 1;
    DeviceEntry &netEntry = *h.core.table().at(0);
    h.core.results().apply(netEntry, DhcpSwitched);
    EXPECT_EQ(col(h.screen, 0, ColDhcp), QStringLiteral("已开启"));
    EXPECT_EQ(col(h.screen, 1, ColStatus), QStringLiteral("修改DHCP状态成功"));
    net->SetPreviousIp(QStringLiteral("10.0.0.9"));
    net->SetIp(QStringLiteral("10.0.0.20"));
    h.core.results().apply(netEntry, AddressChanged);
    EXPECT_EQ(col(h.screen, 0, ColStatus), QStringLiteral("修改成功：从10.0.0.9改至10.0.0.20"));
    EXPECT_EQ(col(h.screen, 0, ColIp), QStringLiteral("10.0.0.20"));
    h.core.results().apply(netEntry, NoAddressLeft);
    EXPECT_EQ(col(h.screen, 0, ColStatus), QStringLiteral("无可分配IP地址"));
    h.core.results().apply(netEntry, ResultCleared);
    EXPECT_TRUE(col(h.screen, 0, ColStatus).isEmpty());
    EXPECT_EQ(col(h.screen, 0, ColDhcp), QStringLiteral("已开启"));
}

TEST(StatusColumns, SdkAlarmInputsShownOnceAndDisconnectedRows)
{
    ViewHarness h;
    appendSdk(h.core, SdkReply{});
    appendNet(h.core, description(QStringLiteral("AA")));
    finishSearch(h);
    CQZDeviceData *sdk = h.core.table().at(1)->sdk();
    // Pretend a login: a handle, three alarm inputs and the version texts of the record.
    sdk->m_lLoginHandle = 77;
    sdk->records().deviceInfo[QZ_DEVICE_INFO_ALARM_INPUTS] = 3;
    std::memcpy(sdk->records().deviceConfig + QZ_DEVICE_CONFIG_VERSION1, "V2.1", 4);
    std::memcpy(sdk->records().deviceConfig + QZ_DEVICE_CONFIG_VERSION2, " b7", 3);
    std::uint8_t alarm[SDK_ALARM_BUFFER_SIZE] = {};
    alarm[0] = alarm[2] = alarm[3] = 1; // inputs 1, 3 and 4; the device has three
    h.core.alarms().deliver(77, alarm);
    h.core.rows().RefreshStatusColumns();
    EXPECT_EQ(col(h.screen, 1, ColState), QStringLiteral("已连接"));
    EXPECT_EQ(col(h.screen, 1, ColVersion), QStringLiteral("V2.1 b7"));
    EXPECT_EQ(col(h.screen, 1, ColAlarm), QStringLiteral("1 3 "));
    EXPECT_EQ(col(h.screen, 0, ColState), QStringLiteral("断开"));
    EXPECT_TRUE(col(h.screen, 0, ColVersion).isEmpty());
    h.core.rows().RefreshStatusColumns();
    EXPECT_EQ(col(h.screen, 1, ColAlarm), QStringLiteral("无报警输入"));
    sdk->m_lLoginHandle = 0; // nothing to log out
}

// A status refresh passes over rows whose device cannot have changed; every change of the
// device, of the table or of a cell written meanwhile is still shown.
TEST(StatusColumns, RowsPassedOverStillFollowEveryChange)
{
    ViewHarness h;
    appendSdk(h.core, SdkReply{});
    finishSearch(h);
    CQZDeviceData *sdk = h.core.table().at(0)->sdk();
    auto version = [&](const char *first, const char *second) {
        std::memset(sdk->records().deviceConfig + QZ_DEVICE_CONFIG_VERSION1, 0,
                    QZ_DEVICE_CONFIG_SIZE - QZ_DEVICE_CONFIG_VERSION1);
        std::memcpy(sdk->records().deviceConfig + QZ_DEVICE_CONFIG_VERSION1, first, std::strlen(first));
        std::memcpy(sdk->records().deviceConfig + QZ_DEVICE_CONFIG_VERSION2, second, std::strlen(second));
    };
    sdk->records().deviceInfo[QZ_DEVICE_INFO_ALARM_INPUTS] = 2;
    version("V1", " a");
    sdk->m_lLoginHandle = 5;
    DeviceRows &rows = h.core.rows();
    rows.RefreshStatusColumns();
    EXPECT_EQ(col(h.screen, 0, ColVersion), QStringLiteral("V1 a"));

    // A new login (a new handle) brings the records it read.
    version("V2", " b");
    sdk->m_lLoginHandle = 6;
    rows.RefreshStatusColumns();
    EXPECT_EQ(col(h.screen, 0, ColVersion), QStringLiteral("V2 b"));
    EXPECT_EQ(col(h.screen, 0, ColAlarm), QStringLiteral("无报警输入"));

    // An alarm after rows were passed over is shown once.
    rows.RefreshStatusColumns();
    std::uint8_t alarm[SDK_ALARM_BUFFER_SIZE] = {};
    alarm[1] = 1;
    h.core.alarms().deliver(6, alarm);
    rows.RefreshStatusColumns();
    EXPECT_EQ(col(h.screen, 0, ColAlarm), QStringLiteral("2 "));
    rows.RefreshStatusColumns();
    EXPECT_EQ(col(h.screen, 0, ColAlarm), QStringLiteral("无报警输入"));

    // A cell written by someone else is looked at again.
    rows.setConnected(0, false);
    EXPECT_FALSE(h.core.table().at(0)->connected);
    rows.RefreshStatusColumns();
    EXPECT_EQ(col(h.screen, 0, ColState), QStringLiteral("已连接"));
    EXPECT_TRUE(h.core.table().at(0)->connected);

    // The login ends.
    sdk->m_lLoginHandle = 0;
    rows.RefreshStatusColumns();
    EXPECT_EQ(col(h.screen, 0, ColState), QStringLiteral("断开"));
    EXPECT_TRUE(col(h.screen, 0, ColVersion).isEmpty());

    // Another device joins the table ahead of it: the rows are taken anew.
    appendSdk(h.core, SdkReply{});
    h.core.table().SortTable(1); // by address, descending: the order changes or not, the version does
    rows.RefreshStatusColumns();
    for (std::size_t r = 0; r < 2; ++r)
        EXPECT_EQ(h.core.table().at(r)->text(ColState), QStringLiteral("断开")) << r;
}

TEST(Mailbox, MessagesWaitForTheRunningCommandAndKeepTheirOrder)
{
    // A screen that records every status text written, in order.
    struct RecordingScreen : HeadlessScreen {
        std::vector<QString> statusWrites;
        void cellsChanged(int firstRow, int lastRow, int firstColumn, int lastColumn) override
        {
            if (firstColumn <= ColStatus && ColStatus <= lastColumn)
                for (int row = firstRow; row <= lastRow; ++row)
                    statusWrites.push_back(listText(row, ColStatus));
        }
    };
    ViewCore::forbidBroadcastCycles();
    RecordingScreen screen;
    ViewCore core{screen};
    screen.attach(&core);

    SdkReply a;
    a.mac = mac(1);
    core.table().Append(SdkDevicePtr(makeSdkDevice(a)));
    core.post(SearchDone{});
    screen.pump();
    screen.select(0);
    screen.statusWrites.clear();

    // While the delete question is open the command runs; another thread posts four results
    // for the row meanwhile. None may be handled before the command ends.
    const ConfigResult results[] = {AddressChangeFailed, DhcpSwitchFailed, NoAddressLeft, AddressChangeFailed};
    std::size_t writesDuringCommand = 99;
    screen.onBox = [&](const HeadlessScreen::Box &) {
        std::thread poster([&] {
            for (const ConfigResult result : results)
                core.post(ConfigReply{result, deviceReply(a)});
        });
        poster.join();
        writesDuringCommand = screen.statusWrites.size();
    };
    screen.answers.push_back(Answer::No);
    core.onCommand(ID_DELETE_DEVICE); // dispatches the queue once it ends

    EXPECT_EQ(writesDuringCommand, 0u);
    ASSERT_EQ(screen.boxes.size(), 1u);
    EXPECT_EQ(screen.boxes[0].text, QStringLiteral("是否要删除设备：IP地址=192.168.1.100，设备类型=IPC-TEST？"));
    EXPECT_EQ(screen.listRowCount(), 1);
    const std::vector<QString> expected = {QStringLiteral("修改IP失败"), loadString(str::DhcpSwitchFailed),
                                           loadString(str::NoAddressLeft), QStringLiteral("修改IP失败")};
    EXPECT_EQ(screen.statusWrites, expected);
    core.windowDestroyed();
}

TEST(Mailbox, ARestartedTimerDropsTheTickHeldUnderAMessageBox)
{
    ViewHarness h;
    SdkReply a;
    a.mac = mac(1);
    appendSdk(h.core, a);
    finishSearch(h);
    h.screen.select(0);
    h.core.refresh().netSearchDoneFlag = 0;

    // Under the delete question the net window's timer falls due, and a new second-family
    // device answers. Once the command ends, its result restarts the window: the held tick
    // must not end the window after it.
    const QByteArray text = description(QStringLiteral("0A:BC:00:00:00:09")).toUtf8();
    PeltSearchResult record{text.constData(), 0, 0};
    h.screen.onBox = [&](const HeadlessScreen::Box &) {
        h.core.loop().timerFired(TIMER_NET_SEARCH);
        h.core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&record), 0);
    };
    h.screen.answers.push_back(Answer::No);
    h.core.onCommand(ID_DELETE_DEVICE);
    EXPECT_EQ(h.core.table().count(), 2u);
    EXPECT_EQ(h.core.refresh().netSearchDoneFlag.load(), 0);
    EXPECT_TRUE(h.screen.timerRunning(TIMER_NET_SEARCH));

    // Without a restart the held tick runs after the command.
    h.screen.select(0);
    h.screen.onBox = [&](const HeadlessScreen::Box &) { h.core.loop().timerFired(TIMER_NET_SEARCH); };
    h.screen.answers.push_back(Answer::No);
    h.core.onCommand(ID_DELETE_DEVICE);
    EXPECT_EQ(h.core.refresh().netSearchDoneFlag.load(), 1);
}

TEST(Delete, RemovesTheSelectedRowsDevicesEvenWhereAddressesRepeat)
{
    ViewHarness h;
    for (std::uint8_t i = 1; i <= 4; ++i) {
        SdkReply r;
        r.mac = mac(i);
        r.ip = i <= 2 ? 0x0A000001u : 0x0A000000u + i; // rows 0 and 1 share 10.0.0.1
        r.name = "n" + std::to_string(i);
        appendSdk(h.core, r);
    }
    finishSearch(h);
    h.screen.select(1); // the second row with 10.0.0.1
    h.screen.select(3);
    h.screen.answers.push_back(Answer::Yes);
    h.core.onCommand(ID_DELETE_DEVICE);
    ASSERT_EQ(h.screen.boxes.size(), 1u);
    EXPECT_EQ(h.screen.boxes[0].text, QStringLiteral("是否要删除这2个设备？"));
    ASSERT_EQ(h.screen.listRowCount(), 2);
    EXPECT_EQ(h.screen.deviceCount, 2);
    // The selected entry with 10.0.0.1 went (not the first one with that address), and row 3.
    EXPECT_EQ(col(h.screen, 0, ColName), QStringLiteral("n1"));
    EXPECT_EQ(col(h.screen, 1, ColName), QStringLiteral("n3"));
}

TEST(Connect, MissingCredentialsStartNothing)
{
    ViewHarness h;
    appendSdk(h.core, SdkReply{});
    finishSearch(h);
    h.screen.password.clear();
    h.core.onCommand(ID_CONNECT_ALL);
    ASSERT_EQ(h.screen.boxes.size(), 1u);
    EXPECT_EQ(h.screen.boxes[0].text, QStringLiteral("请输入用户名、密码"));
    EXPECT_FALSE(h.screen.timerRunning(TIMER_STATUS_REFRESH));
    EXPECT_EQ(h.core.table().at(0)->sdk()->m_hReloginTimer, 0u);
}

TEST(Batch, OnlySelectedConnectedRowsAndRestoreQuestion)
{
    ViewHarness h;
    for (std::uint8_t i = 1; i <= 3; ++i) {
        SdkReply r;
        r.mac = mac(i);
        r.ip = 0x0A000000u + i;
        appendSdk(h.core, r);
    }
    finishSearch(h);
    h.screen.select(0);
    h.screen.select(1);
    h.core.rows().setConnected(0, true);
    h.core.rows().setConnected(1, false);
    h.core.rows().setConnected(2, true); // not selected

    h.screen.answers.push_back(Answer::Cancel);
    h.core.onCommand(ID_RESTORE_FACTORY);
    ASSERT_EQ(h.screen.boxes.size(), 1u);
    EXPECT_EQ(h.screen.boxes[0].text, QStringLiteral("是否恢复默认出厂设置?"));
    EXPECT_EQ(h.screen.boxes[0].defaultButton, DefaultButton::Negative);
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(col(h.screen, r, ColStatus).isEmpty());

    // Row 0 shows connected but its device is not logged in: it fails without a library call.
    h.core.onCommand(ID_SYNC_TIME);
    EXPECT_EQ(col(h.screen, 0, ColStatus), QStringLiteral("校时失败"));
    EXPECT_TRUE(col(h.screen, 1, ColStatus).isEmpty());
    EXPECT_TRUE(col(h.screen, 2, ColStatus).isEmpty());
    h.core.onCommand(ID_DISK_STATE);
    EXPECT_EQ(col(h.screen, 0, ColDisk), QStringLiteral("获取磁盘信息失败"));
    // Format asks first, naming the selected connected devices, with Cancel as the default.
    h.screen.answers.push_back(Answer::Cancel);
    h.core.onCommand(ID_FORMAT_DISK);
    ASSERT_EQ(h.screen.boxes.size(), 2u);
    EXPECT_EQ(h.screen.boxes[1].text, QStringLiteral("格式化将清除1台设备SD卡上的全部数据，且无法恢复。是否继续？"));
    EXPECT_EQ(h.screen.boxes[1].defaultButton, DefaultButton::Negative);
    EXPECT_TRUE(col(h.screen, 0, ColStatus) == QStringLiteral("校时失败"));
    h.screen.answers.push_back(Answer::Ok);
    h.core.onCommand(ID_FORMAT_DISK);
    EXPECT_EQ(col(h.screen, 0, ColStatus), QStringLiteral("格式化失败"));
    EXPECT_FALSE(h.core.format().busy());
    EXPECT_FALSE(h.screen.timerRunning(TIMER_FORMAT_PROGRESS));
    EXPECT_EQ(h.screen.boxes.size(), 3u); // the restore question and the two format questions
}

TEST(AddressChange, RefusedStartAddressesAndCancelledMask)
{
    ViewHarness h;
    appendSdk(h.core, SdkReply{});
    finishSearch(h);
    h.screen.select(0);
    for (std::uint32_t last : {0u, 1u, 255u}) {
        h.screen.boxes.clear();
        h.screen.configIp = 0xC0A80100u | last;
        h.core.onCommand(ID_MODIFY_IP);
        ASSERT_EQ(h.screen.boxes.size(), 1u) << last;
        EXPECT_EQ(h.screen.boxes[0].text, QStringLiteral("不能修改成为指定IP地址!"));
    }
    h.screen.boxes.clear();
    h.screen.configIp = 0xC0A80140u;
    h.screen.subnetMask = 0xFFFF0000u;
    h.screen.answers.push_back(Answer::Cancel);
    h.core.onCommand(ID_MODIFY_IP); // cancelled before any socket opens
    ASSERT_EQ(h.screen.boxes.size(), 1u);
    EXPECT_EQ(h.screen.boxes[0].text, QStringLiteral("修改子网掩码可能会导致无法连接主机问题，是否继续？"));
    EXPECT_TRUE(col(h.screen, 0, ColStatus).isEmpty());
}

TEST(NetIntake, DuplicateMacsAndSearchWindow)
{
    ViewHarness h;
    QByteArray first = description(QStringLiteral("AA:BB:CC:00:00:01")).toUtf8();
    QByteArray same = first;
    QByteArray lower = description(QStringLiteral("aa:bb:cc:00:00:01")).toUtf8();
    QByteArray noTime = description(QStringLiteral("AA:BB:CC:00:00:09")).toUtf8();
    noTime.truncate(noTime.indexOf("DEVICE-TIME:"));
    PeltSearchResult records[] = {{first.constData(), 0, 0}, {same.constData(), 0, 0}, {lower.constData(), 0, 0},
                                  {noTime.constData(), 0, 0}};
    for (const PeltSearchResult &r : records)
        h.core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&r), 0);
    h.screen.pump();
    EXPECT_EQ(h.core.table().count(), 2u); // same MAC dropped, letter case differs: new, no TIME: dropped
    EXPECT_TRUE(h.screen.timerRunning(TIMER_NET_SEARCH));
    EXPECT_EQ(h.core.table().at(0)->net()->m_hNotifyWnd, h.core.loop().notifyTarget());

    h.core.loop().timerFired(TIMER_NET_SEARCH);
    EXPECT_EQ(h.core.refresh().netSearchDoneFlag.load(), 1);
    EXPECT_FALSE(h.screen.timerRunning(TIMER_NET_SEARCH));
}

// The library may deliver one more device while its search is being stopped at the end of the
// window. That device is listed like the others, never left as a row without texts.
TEST(NetIntake, ADeviceDeliveredWhileTheSearchStopsIsListed)
{
    const ProtocolTiming saved = timing();
    timing().quietWait = std::chrono::milliseconds(20);
    timing().quietCount = 3;
    timing().searchRepeatGap = std::chrono::milliseconds(5);
    timing().netSearchWindow = std::chrono::milliseconds(50);
    timing().searchLimit = std::chrono::milliseconds(5000);
    const QByteArray late = description(QStringLiteral("AA:BB:CC:00:00:07")).toUtf8();
    const PeltSearchResult record{late.constData(), 0, 0};
    std::vector<bool> calls;
    ScriptedTransport::Script net;
    ViewHarness h;
    h.core.cycle().useTransport(std::make_unique<ScriptedTransport>(net));
    h.core.refresh().setNetSearchStarter([&](PeltWindow, bool on) {
        calls.push_back(on);
        if (on || calls.size() != 2)
            return;
        // Once the window's end is told, the search-done message goes out at once: the device
        // then comes after it.
        if (h.core.refresh().netSearchDoneFlag.load() != 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!h.core.loop().hasHeldWork() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        h.core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&record), 0);
    });
    h.core.initialUpdate();
    ASSERT_TRUE(h.screen.runUntil([&] { return h.core.refresh().intakeCount() > 0; }, std::chrono::seconds(10)));
    h.screen.pump();
    timing() = saved;

    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], true);
    EXPECT_EQ(calls[1], false);
    ASSERT_EQ(h.core.table().count(), 1u);
    EXPECT_EQ(h.core.table().at(0)->texts[ColMac], QStringLiteral("AA:BB:CC:00:00:07"));
    EXPECT_EQ(h.screen.listRowCount(), 1);
    EXPECT_EQ(col(h.screen, 0, ColIp), QStringLiteral("10.0.0.5"));
}

// The second family's search has the first family's bound, counted per interface as well.
TEST(NetIntake, EachInterfaceListsUpToTheSearchLimit)
{
    Settings::overrideSearchLimitPerInterface(2);
    constexpr unsigned kUnnamed = 999999;
    std::vector<QByteArray> texts;
    for (int i = 1; i <= 6; ++i)
        texts.push_back(description(QStringLiteral("AA:BB:CC:00:00:0%1").arg(i)).toUtf8());
    const PeltSearchResult records[] = {
        {texts[0].constData(), 0, 1}, {texts[0].constData(), 0, 1}, {texts[1].constData(), 0, 1},
        {texts[2].constData(), 0, 1}, {texts[3].constData(), 0, kUnnamed}, {texts[4].constData(), 0, kUnnamed},
        {texts[5].constData(), 0, 1},
    };
    ViewHarness h;
    h.core.refresh().setNetSearchStarter([](PeltWindow, bool) {});
    for (const PeltSearchResult &r : records)
        h.core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&r), 0);
    h.screen.pump();
    EXPECT_EQ(h.core.table().count(), 4u);

    h.core.loop().timerFired(TIMER_NET_SEARCH);
    h.core.refresh().searchDoneFlag.store(1);
    finishSearch(h);
    std::vector<QString> macs;
    for (const DeviceEntry &e : h.core.table())
        macs.push_back(e.texts[ColMac]);
    EXPECT_EQ(macs, (std::vector<QString>{QStringLiteral("AA:BB:CC:00:00:01"), QStringLiteral("AA:BB:CC:00:00:02"),
                                          QStringLiteral("AA:BB:CC:00:00:04"), QStringLiteral("AA:BB:CC:00:00:05")}));
    ASSERT_EQ(h.screen.boxes.size(), 1u);
    EXPECT_EQ(h.screen.boxes[0].text, formatString(str::SearchResultsCapped, {QStringLiteral("lo"), QStringLiteral("2")}));

    // A second intake (another refresh's watcher) does not say it again.
    finishSearch(h);
    EXPECT_EQ(h.screen.boxes.size(), 1u);
    Settings::overrideSearchLimitPerInterface(std::nullopt);
}

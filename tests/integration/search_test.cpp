// The broadcast search over real UDP sockets against the simulated fleet.

#include "integration.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <map>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

class SearchTest : public IntegrationTest {};

} // namespace

TEST_F(SearchTest, FindsEveryDeviceOfA200Fleet)
{
    QJsonObject fields{{"port", 37777}, {"modelName", "IPC-B200"}, {"name", "lobby-{n}"}};
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(200, "198.18.1.1", fields)));
    ViewHarness &v = makeView();
    v.core.refresh().sdkSearch();
    EXPECT_EQ(v.core.refresh().searchDoneFlag.load(), 1);
    EXPECT_TRUE(v.core.cycle().idle());

    std::map<QString, QString> expected; // MAC -> address
    for (const Listed &l : fleetList())
        expected[QString::fromStdString(l.mac).toUpper()] = QString::fromStdString(l.ip);
    ASSERT_EQ(expected.size(), 200u);

    ASSERT_EQ(v.core.table().count(), 200u);
    std::map<QString, int> seen;
    for (const DeviceEntry &e : v.core.table()) {
        ASSERT_EQ(e.kind(), SdkDevice);
        const DeviceReply &r = e.sdk()->m_reply;
        const QString mac = r.macText();
        ++seen[mac];
        ASSERT_EQ(expected.count(mac), 1u) << mac.toStdString();
        EXPECT_EQ(r.addressText(), expected[mac]);
        EXPECT_EQ(r.portText(), QStringLiteral("37777"));
        EXPECT_EQ(r.typeText, QStringLiteral("IPC-B200"));
        EXPECT_TRUE(r.name.startsWith(QStringLiteral("lobby-")));
        EXPECT_TRUE(e.texts[ColIp].isEmpty()) << "texts are filled by the intake, not the search";
    }
    EXPECT_EQ(seen.size(), 200u);
}

// The request goes out four times, 0.3 s apart; the quiet counts from the last copy.
TEST_F(SearchTest, NoDeviceEndsSixSecondsAfterTheLastRequestAtRealTiming)
{
    useRealTiming();
    ViewHarness &v = makeView();
    const auto start = std::chrono::steady_clock::now();
    v.core.refresh().sdkSearch();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(v.core.refresh().searchDoneFlag.load(), 1);
    EXPECT_EQ(v.core.table().count(), 0u); // its own request came back and was dropped
    EXPECT_GE(elapsed, 6800ms);
    EXPECT_LT(elapsed, 7900ms);
    EXPECT_TRUE(v.screen.boxes.empty());
}

TEST_F(SearchTest, PortInUseShowsTheBindErrorAndTheRefreshStillEnds)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2).addNet(1, "198.18.128.1")));
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kBroadcastPort);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);

    ViewHarness &v = makeView();
    ASSERT_TRUE(refresh());
    ::close(blocker);
    ASSERT_EQ(v.screen.boxes.size(), 1u);
    EXPECT_EQ(v.screen.boxes[0].text, QStringLiteral("绑定本机端口失败"));
    EXPECT_EQ(v.screen.boxes[0].icon, MessageIcon::Error);
    EXPECT_EQ(v.core.refresh().searchDoneFlag.load(), 1);
    // No SDK device, but the net-protocol device is listed and counted.
    ASSERT_EQ(v.screen.listRowCount(), 1);
    EXPECT_EQ(v.screen.deviceCount, 1);
    EXPECT_EQ(v.core.table().at(0)->kind(), NetProtocolDevice);
}

TEST_F(SearchTest, EveryReplyRestartsTheQuietCount)
{
    // Replies paced 30 ms apart keep a cycle with 20 ms waits open until the last one.
    timing().quietWait = 20ms;
    timing().quietCount = 3;
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(40).replyIntervalUs(30000)));
    ViewHarness &v = makeView();
    v.core.refresh().sdkSearch();
    EXPECT_EQ(v.core.table().count(), 40u);
}

// nftables in the test's own tool namespace drops three of every four search requests going
// out: one lost request must not cost the segment.
TEST_F(SearchTest, LosingThreeOfTheFourRequestsStillFindsEveryDevice)
{
    const char *rules = "nft -f - <<'NFT'\n"
                        "table inet kestrel_loss {\n"
                        "    chain out { type filter hook output priority 0;\n"
                        "                udp dport 27156 numgen inc mod 4 != 3 counter drop; }\n"
                        "}\n"
                        "NFT\n";
    ASSERT_EQ(std::system(rules), 0) << "nftables (Debian nftables) is needed";
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(20, "198.18.1.1")));
    ViewHarness &v = makeView();
    v.core.refresh().sdkSearch();
    EXPECT_EQ(v.core.table().count(), 20u);

    // Exactly the first three copies were dropped.
    FILE *list = ::popen("nft list table inet kestrel_loss", "r");
    ASSERT_NE(list, nullptr);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, list))
        text += buffer;
    ::pclose(list);
    EXPECT_NE(text.find("counter packets 3 "), std::string::npos) << text;
}

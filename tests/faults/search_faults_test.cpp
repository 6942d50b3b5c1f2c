// The broadcast side under faults: search requests and replies lost on the way, devices that
// vanish or restart while a refresh runs, and address and DHCP changes sent to a device that is
// restarting. Every listed row must be true (address and MAC as the fleet has them, once each),
// a device that did not answer is not listed, and a command no device carried out fails in its
// row.

#include "fault_support.h"

#include <QJsonObject>

#include <map>
#include <set>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

class SearchFaultsTest : public FaultSuiteTest {
protected:
    static QString normalisedMac(QString mac) { return mac.replace(QLatin1Char('-'), QLatin1Char(':')).toUpper(); }

    /// Checks every row against the fleet: its address belongs to a device of the fleet, with
    /// that MAC, and no device has two rows. Returns the listed addresses.
    std::set<std::string> expectRowsTrue()
    {
        std::map<std::string, QString> macByIp;
        for (const Listed &l : fleetList())
            macByIp[l.ip] = normalisedMac(QString::fromStdString(l.mac));
        std::set<std::string> listed;
        std::set<QString> macs;
        for (int r = 0; r < view->screen.listRowCount(); ++r) {
            const std::string ip = cell(r, ColIp).toStdString();
            const QString mac = normalisedMac(cell(r, ColMac));
            EXPECT_TRUE(macByIp.count(ip)) << "row " << r << " shows " << ip << ", which no device has";
            if (macByIp.count(ip)) {
                EXPECT_EQ(mac, macByIp[ip]) << ip;
            }
            EXPECT_TRUE(listed.insert(ip).second) << ip << " listed twice";
            EXPECT_TRUE(macs.insert(mac).second) << mac.toStdString() << " listed twice";
        }
        return listed;
    }

    static ::testing::AssertionResult nftRules(const std::string &chainRules)
    {
        const std::string script = "nft -f - <<'NFT'\n"
                                   "table inet kestrel_loss {\n"
                                   + chainRules + "}\nNFT\n";
        if (std::system(script.c_str()) != 0)
            return ::testing::AssertionFailure() << "nft: " << chainRules;
        return ::testing::AssertionSuccess();
    }
};

} // namespace

// Only the last search request of each family reaches the devices, or one reply of nearly
// every device is lost: still every device is listed, once, as it is. The drops are counted
// (nftables numgen), not random: the first family's search goes out four times, the second
// family's every second of its 2.5 s window, three times.
TEST_F(SearchFaultsTest, LostRequestsAndRepliesStillListEveryDeviceAsItIs)
{
    timing().netSearchWindow = 2500ms;
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(21, "198.18.1.1").addNet(22, "198.18.2.1")));
    makeView();

    struct Case {
        const char *name;
        const char *chains;
    } cases[] = {
        {"all but the last request of each family lost",
         "  chain out { type filter hook output priority 0;\n"
         "    udp dport 27156 numgen inc mod 4 != 3 drop;\n"
         "    udp dport 27170 numgen inc mod 3 != 2 drop; }\n"},
        // Every fourth reply of the first family and every third of the second: one reply of
        // nearly every device.
        {"a reply of nearly every device lost",
         "  chain in { type filter hook input priority 0;\n"
         "    udp sport 27156 numgen inc mod 4 == 0 drop;\n"
         "    udp sport 27170 numgen inc mod 3 == 0 drop; }\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(nftRules(c.chains));
        ASSERT_TRUE(refresh());
        EXPECT_EQ(expectRowsTrue().size(), 43u);
        ASSERT_EQ(std::system("nft delete table inet kestrel_loss"), 0);
    }
}

// A device that vanishes (no packet of it arrives) or restarts while the refresh runs is not
// listed; the others are, as they are; once back, the next refresh lists it again.
TEST_F(SearchFaultsTest, RefreshLeavesOutADeviceThatIsGoneAndListsItOnceBack)
{
    for (const Fault fault : {Fault::Vanish, Fault::Restart}) {
        SCOPED_TRACE(faultName(fault));
        ASSERT_TRUE(startFleet());
        makeView();
        ASSERT_TRUE(refresh());
        command(ID_CONNECT_ALL);
        ASSERT_TRUE(inject(fault, Family::Sdk, kSdkFaulty));
        ASSERT_TRUE(inject(fault, Family::Net, kNetFaulty));
        ASSERT_TRUE(refresh());
        EXPECT_EQ(expectRowsTrue(), (std::set<std::string>{kSdkHealthy, kNetHealthy}));
        ASSERT_TRUE(clear(fault, Family::Sdk, kSdkFaulty));
        ASSERT_TRUE(clear(fault, Family::Net, kNetFaulty));
        ASSERT_TRUE(refresh());
        EXPECT_EQ(expectRowsTrue(), (std::set<std::string>{kSdkHealthy, kSdkFaulty, kNetHealthy, kNetFaulty}));
        view.reset();
        fleet.stop();
    }
}

// An address change and a DHCP switch reach every device but one that is restarting: its row
// says the change failed, the fleet shows it unchanged, and the others changed.
TEST_F(SearchFaultsTest, AddressChangeAndDhcpFailOnlyOnARestartingDevice)
{
    ASSERT_TRUE(startFleet());
    makeView();
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    for (const char *ip : {kSdkHealthy, kSdkFaulty, kNetHealthy, kNetFaulty})
        ASSERT_TRUE(waitConnected(ip)) << ip;

    ASSERT_TRUE(inject(Fault::Restart, Family::Sdk, kSdkFaulty));
    ASSERT_TRUE(inject(Fault::Restart, Family::Net, kNetFaulty));
    view->screen.listSelectAll();
    command(ID_DHCP_ON);
    EXPECT_EQ(status(kSdkHealthy), QStringLiteral("修改DHCP状态成功"));
    EXPECT_EQ(status(kNetHealthy), QStringLiteral("修改DHCP状态成功"));
    EXPECT_EQ(status(kSdkFaulty), QStringLiteral("修改DHCP状态失败"));
    EXPECT_EQ(status(kNetFaulty), QStringLiteral("修改DHCP状态失败"));
    EXPECT_EQ(fleet.command(std::string("get sdk ") + kSdkFaulty + " dhcp"), "ok 0");
    EXPECT_EQ(fleet.command(std::string("get net ") + kNetFaulty + " dhcp"), "ok 0");
    ASSERT_TRUE(clear(Fault::Restart, Family::Sdk, kSdkFaulty));
    ASSERT_TRUE(clear(Fault::Restart, Family::Net, kNetFaulty));

    // Down long enough for the whole command: each change waits for the quiet period.
    restartDown = 8s;
    // The sequence from 198.18.1.50 in table order: .1 -> .50, .2 (restarting) fails and
    // takes no address, .101 -> .51, .102 (restarting) fails.
    for (const char *ip : {kSdkHealthy, kSdkFaulty, kNetHealthy, kNetFaulty})
        ASSERT_TRUE(waitConnected(ip)) << ip;
    ASSERT_TRUE(inject(Fault::Restart, Family::Sdk, kSdkFaulty));
    ASSERT_TRUE(inject(Fault::Restart, Family::Net, kNetFaulty));
    view->screen.listSelectAll();
    view->screen.configIp = 0xC6120132u; // 198.18.1.50
    command(ID_MODIFY_IP);
    EXPECT_EQ(status("198.18.1.50"), QStringLiteral("修改成功 从 198.18.1.1 改至 198.18.1.50"));
    EXPECT_EQ(status(kSdkFaulty), QStringLiteral("修改IP失败"));
    EXPECT_EQ(status(kNetFaulty), QStringLiteral("修改IP失败"));
    std::set<std::string> fleetAddresses;
    for (const Listed &l : fleetList())
        fleetAddresses.insert(l.ip);
    EXPECT_TRUE(fleetAddresses.count(kSdkFaulty));
    EXPECT_TRUE(fleetAddresses.count(kNetFaulty));
    EXPECT_FALSE(fleetAddresses.count(kSdkHealthy));
    EXPECT_FALSE(fleetAddresses.count(kNetHealthy));
    ASSERT_TRUE(clear(Fault::Restart, Family::Sdk, kSdkFaulty));
    ASSERT_TRUE(clear(Fault::Restart, Family::Net, kNetFaulty));
    ASSERT_TRUE(refresh());
    expectRowsTrue();
    EXPECT_EQ(view->screen.listRowCount(), 4);
}

// Second-family devices that keep coming back while the view lets go of them: a refresh or a
// delete must leave no session and no reconnect behind, so that nothing calls into a device
// object after it has been freed.

#include "integration.h"

#include "netprotocol/net_device_data.h"

#include <atomic>
#include <thread>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

class NetLifecycleTest : public IntegrationTest {
protected:
    CNetDeviceData *netAt(int row) { return view->core.table().at(static_cast<std::size_t>(row))->net(); }

    std::string logins(const char *ip) { return fleet.command(std::string("net-get ") + ip + " logins"); }

    /// Connects every device, then drops the first one's session so that its reconnect timer
    /// is armed while the device is reachable again.
    void connectAndDropFirst()
    {
        command(ID_CONNECT_ALL);
        ASSERT_EQ(cell(0, ColState), QStringLiteral("已连接"));
        ASSERT_EQ(fleet.command("net-drop 198.18.1.101").rfind("ok", 0), 0u);
        ASSERT_TRUE(runUntil([&] { return netAt(0)->hasReconnectTimer(); }, 5s));
    }
};

} // namespace

TEST_F(NetLifecycleTest, DisconnectAllLeavesNoReconnectBehind)
{
    timing().reconnectPeriod = 200ms;
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(2, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    connectAndDropFirst();
    CNetDeviceData *device = netAt(0);

    view->core.connections().disconnectAll();
    EXPECT_FALSE(device->hasReconnectTimer());
    const std::string loginsAfter = logins("198.18.1.101");
    // Several reconnect periods later the device has not been logged in again.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(device->session(), nullptr);
    EXPECT_EQ(logins("198.18.1.101"), loginsAfter);
}

TEST_F(NetLifecycleTest, AddressWrittenWhileAReconnectLogsIn)
{
    // An address change stores the device's new address on the user-interface thread while
    // its reconnect timer may be logging in with the address on a timer thread.
    timing().reconnectPeriod = 20ms;
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(2, "198.18.1.101")));
    makeView();
    ASSERT_TRUE(refresh());
    connectAndDropFirst();
    CNetDeviceData *device = netAt(0);
    const QByteArray address = device->value(KeyIp).toLatin1();

    // The view is not pumped meanwhile, so the timer is not stopped by its reconnect notice:
    // it logs out and in again on every tick while the address is written. Each text is a new
    // one, as an address change stores it, so the one it replaces is freed.
    const std::string loginsBefore = logins("198.18.1.101");
    const auto until = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < until) {
        device->SetIp(QString::fromLatin1(address));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(logins("198.18.1.101"), loginsBefore) << "no reconnect ran while the address was written";
    EXPECT_EQ(device->value(KeyIp), QString::fromLatin1(address));
    EXPECT_TRUE(runUntil([&] { return device->isLoggedIn() && !device->hasReconnectTimer(); }, 5s));
}

TEST_F(NetLifecycleTest, DeleteAndRefreshWhileADeviceKeepsComingBack)
{
    timing().reconnectPeriod = 20ms;
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(3, "198.18.1.101")));
    makeView();

    // A control thread drops the first device's sessions over and over, so that reconnect
    // ticks run all the time while the view deletes and refreshes.
    std::atomic<bool> stop{false};
    std::thread flapper([&] {
        while (!stop) {
            fleet.command("net-drop 198.18.1.101");
            std::this_thread::sleep_for(15ms);
        }
    });
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(refresh());
        ASSERT_EQ(view->screen.listRowCount(), 3);
        command(ID_CONNECT_ALL);
        std::this_thread::sleep_for(100ms);
        view->screen.pump();
        if (round % 2 == 0) {
            view->screen.select(rowOf(QStringLiteral("198.18.1.101")));
            view->screen.answers.push_back(Answer::Yes);
            command(ID_DELETE_DEVICE);
            ASSERT_EQ(view->screen.listRowCount(), 2);
        }
        // Events for every device: a freed object would be written to here.
        for (const char *ip : {"198.18.1.101", "198.18.1.102", "198.18.1.103"})
            fleet.command(std::string("net-event ") + ip + " 1132");
    }
    stop = true;
    flapper.join();
    ASSERT_TRUE(refresh());
    view->core.connections().disconnectAll();
    view->core.table().ClearTable();
    // Device timers are gone at once; the memory release a refresh asks for runs on a one-shot
    // timer of its own for a moment.
    EXPECT_TRUE(runUntil([] { return TimerQueue::instance().activeCount() == 0; }, 2s))
        << TimerQueue::instance().activeCount();
    // No session is left for the device that kept coming back.
    const std::string before = logins("198.18.1.101");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(logins("198.18.1.101"), before);
}

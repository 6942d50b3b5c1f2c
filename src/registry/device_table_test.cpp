#include "registry/device_table.h"

#include "fake_screen.h"
#include "platform/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

std::vector<int> g_destroyed;

struct CountingDevice : CQZDeviceData {
    explicit CountingDevice(int id) : id(id) {}
    ~CountingDevice() override { g_destroyed.push_back(id); }
    int id;
};

void addSdk(DeviceTable &t, int id, const QString &ip, const QString &mac = {})
{
    t.Append(SdkDevice, new CountingDevice(id));
    t.at(t.count() - 1)->texts[ColIp] = ip;
    t.at(t.count() - 1)->texts[ColMac] = mac;
}

std::vector<int> order(DeviceTable &t)
{
    std::vector<int> ids;
    for (const DeviceEntry &e : t)
        ids.push_back(static_cast<CountingDevice *>(e.sdk())->id);
    return ids;
}

} // namespace

TEST(DeviceTable, ClearDestroysEveryDeviceFrontToBack)
{
    std::mutex lock;
    DeviceTable t(lock);
    t.ClearTable(); // empty: nothing happens
    g_destroyed.clear();
    addSdk(t, 1, "a");
    t.Append(NetProtocolDevice, new CNetDeviceData);
    addSdk(t, 2, "b");
    ASSERT_EQ(t.count(), 3u);
    t.ClearTable();
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(g_destroyed, (std::vector<int>{1, 2}));
}

TEST(DeviceTable, FindByIpReturnsFirstMatch)
{
    std::mutex lock;
    DeviceTable t(lock);
    addSdk(t, 1, "192.168.1.9");
    addSdk(t, 2, "192.168.1.10");
    addSdk(t, 3, "192.168.1.10");
    auto it = t.findByIp(QStringLiteral("192.168.1.10"));
    ASSERT_NE(it, t.end());
    EXPECT_EQ(static_cast<CountingDevice *>(it->sdk())->id, 2);
    EXPECT_EQ(t.findByIp(QStringLiteral("192.168.1.1")), t.end());
}

TEST(DeviceTable, SortIsStableOrdinalAndByMode)
{
    std::mutex lock;
    DeviceTable t(lock);
    addSdk(t, 1, "192.168.1.9", "BB");
    addSdk(t, 2, "192.168.1.10", "AA");
    addSdk(t, 3, "192.168.1.9", "AA");
    addSdk(t, 4, QString::fromUtf16(u"\u00e9"), "CC"); // above ASCII as a code unit
    t.SortTable(0);
    EXPECT_EQ(order(t), (std::vector<int>{2, 1, 3, 4})); // text order: "...10" < "...9"
    t.SortTable(1);
    EXPECT_EQ(order(t), (std::vector<int>{4, 1, 3, 2})); // equal keys keep their order
    t.SortTable(2);
    EXPECT_EQ(order(t), (std::vector<int>{3, 2, 1, 4}));
    t.SortTable(10); // unknown mode: unchanged
    EXPECT_EQ(order(t), (std::vector<int>{3, 2, 1, 4}));
    t.SortTable(8); // all state keys empty: unchanged
    EXPECT_EQ(order(t), (std::vector<int>{3, 2, 1, 4}));
}

TEST(DeviceTable, CompareOrdinalUsesUnsignedCodeUnits)
{
    EXPECT_LT(compareOrdinal(QStringLiteral("ab"), QStringLiteral("abc")), 0);
    EXPECT_EQ(compareOrdinal(QStringLiteral("abc"), QStringLiteral("abc")), 0);
    EXPECT_GT(compareOrdinal(QString::fromUtf16(u"\uff01"), QStringLiteral("z")), 0);
    EXPECT_LT(compareOrdinal(QStringLiteral("B"), QStringLiteral("a")), 0);
}

TEST(DeviceTable, DestroyingANetDeviceCancelsItsRunningReconnectTimer)
{
    // The reconnect timer ticks every millisecond on an object without credentials (each tick
    // fails at once, touching the object). Destroying the object must cancel the timer first;
    // AddressSanitizer reports any tick on freed memory.
    const auto saved = timing().reconnectPeriod;
    timing().reconnectPeriod = std::chrono::milliseconds(1);
    std::mutex lock;
    DeviceTable t(lock);
    for (int i = 0; i < 20; ++i) {
        auto *net = new CNetDeviceData;
        net->StartReconnectTimer();
        t.Append(NetProtocolDevice, net);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the timers tick meanwhile
    t.ClearTable();
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(TimerQueue::instance().activeCount(), 0u);
    timing().reconnectPeriod = saved;
}

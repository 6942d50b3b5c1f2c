/*
 * Exercises the device table through small lists held in memory: clearing, lookup by MAC, sorting
 * by mode number, text comparison, and the cancelling of timers on destruction. Test devices carry
 * an id, and the sort tests read the rows back as a list of ids to compare with the expected
 * order. Ids of destroyed devices collect in one global list shared by the tests, so a test that
 * checks it has to empty it first. Within a sort test each sort starts from the order the previous
 * one left, so the steps cannot be reordered freely.
 */
#include "registry/device_table.h"

#include "fake_screen.h"
#include "platform/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;

namespace {

std::vector<int> g_destroyed;

// The overridden destructor also runs when the table deletes the device through its base type,
// which is how the ids reach g_destroyed in order of destruction.
struct CountingDevice : CQZDeviceData {
    explicit CountingDevice(int id) : id(id) {}
    ~CountingDevice() override { g_destroyed.push_back(id); }
    int id;
};

// The table takes the device first and the texts are written afterwards through the last index,
// which relies on Append adding at the end. Only the displayed MAC text is set here; m_reply.mac,
// which the MAC index test fills, stays untouched.
void addSdk(DeviceTable &t, int id, const QString &ip, const QString &mac = {})
{
    t.Append(SdkDevicePtr(new CountingDevice(id)));
    t.at(t.count() - 1)->texts[ColIp] = ip;
    t.at(t.count() - 1)->texts[ColMac] = mac;
}

// Works only on tables whose entries are all CountingDevice: a net device has no sdk() pointer,
// and the cast result is dereferenced without a check.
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
    // The mutex is declared before the table, so it is destroyed after it.
    DeviceTable t(lock);
    t.ClearTable(); // empty: nothing happens
    g_destroyed.clear();
    addSdk(t, 1, "a");
    t.Append(NetDevicePtr(new CNetDeviceData));
    addSdk(t, 2, "b");
    ASSERT_EQ(t.count(), 3u);
    t.ClearTable();
    EXPECT_EQ(t.count(), 0u);
    // The net device in the middle row records no id, so three destroyed rows leave just 1 and 2.
    EXPECT_EQ(g_destroyed, (std::vector<int>{1, 2}));
}

TEST(DeviceTable, MacIndexFindsEachFamilyAndFollowsAppendsErasesAndSorts)
{
    std::mutex lock;
    DeviceTable t(lock);
    auto sdkWithMac = [](int id, std::uint8_t last) {
        auto *d = new CountingDevice(id);
        d->m_reply.mac = MacAddress{0x02, 0, 0, 0, 0, last};
        return SdkDevicePtr(d);
    };
    t.Append(sdkWithMac(1, 1));
    t.Append(sdkWithMac(2, 2));
    // Same MAC as SDK device 1, so each lookup has to pick the entry of its own family.
    t.Append(NetDevicePtr(makeNetDevice(description(QStringLiteral("02:00:00:00:00:01")))));
    // The index is built on first use; the families are never compared with each other.
    ASSERT_NE(t.findSdk(MacAddress{0x02, 0, 0, 0, 0, 2}), nullptr);
    EXPECT_EQ(static_cast<CountingDevice *>(t.findSdk(MacAddress{0x02, 0, 0, 0, 0, 2})->sdk())->id, 2);
    ASSERT_NE(t.findNet(QStringLiteral("02:00:00:00:00:01")), nullptr);
    EXPECT_NE(t.findNet(QStringLiteral("02:00:00:00:00:01"))->net(), nullptr);
    // This MAC belongs to an SDK device alone, so the net lookup must miss.
    EXPECT_EQ(t.findNet(QStringLiteral("02:00:00:00:00:02")), nullptr);
    // A later append joins the built index; a sort keeps it; an erase drops the entry.
    t.Append(sdkWithMac(3, 3));
    ASSERT_NE(t.findSdk(MacAddress{0x02, 0, 0, 0, 0, 3}), nullptr);
    t.SortTable(1);
    // The expected row comes from a linear scan, so the check holds whatever order the sort
    // produced.
    EXPECT_EQ(t.rowOf(*t.findSdk(MacAddress{0x02, 0, 0, 0, 0, 3})),
              static_cast<std::size_t>(std::distance(t.begin(), std::find_if(t.begin(), t.end(), [](const DeviceEntry &e) {
                  return e.sdk() && static_cast<CountingDevice *>(e.sdk())->id == 3;
              }))));
    // Erasing invalidates the current iterator, so the loop continues from the one erase returns.
    // The sdk() test comes first because the net entry would make the cast yield null.
    for (auto it = t.begin(); it != t.end();)
        it = it->sdk() && static_cast<CountingDevice *>(it->sdk())->id == 1 ? t.erase(it) : std::next(it);
    EXPECT_EQ(t.findSdk(MacAddress{0x02, 0, 0, 0, 0, 1}), nullptr);
    EXPECT_NE(t.findSdk(MacAddress{0x02, 0, 0, 0, 0, 2}), nullptr);
}

TEST(DeviceTable, SortIsStableAndByMode)
{
    std::mutex lock;
    DeviceTable t(lock);
    addSdk(t, 1, "192.168.1.9", "BB");
    addSdk(t, 2, "192.168.1.10", "AA");
    addSdk(t, 3, "192.168.1.9", "AA");
    addSdk(t, 4, QString::fromUtf16(u"\u00e9"), "CC"); // no address: after every address
    t.SortTable(0);
    EXPECT_EQ(order(t), (std::vector<int>{1, 3, 2, 4})); // addresses as numbers: .9 before .10
    t.SortTable(1);
    // Descending: the row without an address leads, then .10, then the two .9 rows still as 1
    // before 3.
    EXPECT_EQ(order(t), (std::vector<int>{4, 2, 1, 3})); // equal keys keep their order
    t.SortTable(2);
    EXPECT_EQ(order(t), (std::vector<int>{2, 3, 1, 4})); // MAC as text
    t.SortTable(kSortModeCount); // unknown mode: unchanged
    t.SortTable(-1);
    EXPECT_EQ(order(t), (std::vector<int>{2, 3, 1, 4}));
    t.SortTable(8); // all state keys empty: unchanged
    EXPECT_EQ(order(t), (std::vector<int>{2, 3, 1, 4}));
}

// Modes come in pairs, ascending then descending, and the mapping must work both ways for every
// column.
TEST(DeviceTable, EveryColumnHasTwoSortModes)
{
    for (int c = 0; c < ColumnCount; ++c) {
        SCOPED_TRACE(c);
        const int up = sortModeOf(c, false);
        const int down = sortModeOf(c, true);
        ASSERT_GE(up, 0);
        EXPECT_EQ(down, up + 1);
        EXPECT_EQ(sortModeColumn(up), c);
        EXPECT_EQ(sortModeColumn(down), c);
        EXPECT_FALSE(sortModeDescending(up));
        EXPECT_TRUE(sortModeDescending(down));
    }
    // The modes callers already keep mean what they meant.
    EXPECT_EQ(sortModeColumn(0), ColIp);
    EXPECT_EQ(sortModeColumn(2), ColMac);
    EXPECT_EQ(sortModeColumn(4), ColType);
    EXPECT_EQ(sortModeColumn(6), ColVersion);
    EXPECT_EQ(sortModeColumn(8), ColState);
    // One past the last mode, and below one past the last column, both give -1 instead of a wrong
    // neighbour.
    EXPECT_EQ(sortModeColumn(kSortModeCount), -1);
    EXPECT_EQ(sortModeOf(ColumnCount, false), -1);
}

TEST(DeviceTable, SortByNewModesUsesTheColumnsOrder)
{
    std::mutex lock;
    DeviceTable t(lock);
    const char16_t *versions[] = {u"V2.10.0", u"V2.9.1", u"V10.0", u"V2.9.1"};
    const char16_t *names[] = {u"camera 9", u"camera 10", u"Camera", u"camera 9"};
    for (int i = 0; i < 4; ++i) {
        addSdk(t, i + 1, QStringLiteral("198.18.0.%1").arg(i + 1));
        t.at(std::size_t(i))->texts[ColVersion] = QString::fromUtf16(versions[i]);
        t.at(std::size_t(i))->texts[ColName] = QString::fromUtf16(names[i]);
    }
    t.SortTable(sortModeOf(ColVersion, false));
    // Version parts compare as numbers: 2.9.1 (rows 2 and 4) comes before 2.10.0, and 10.0 is
    // last. As text, V10.0 would come first.
    EXPECT_EQ(order(t), (std::vector<int>{2, 4, 1, 3}));
    t.SortTable(sortModeOf(ColName, true)); // text, descending, stable
    // Names compare as text, so "camera 9" ranks above "camera 10". The two equal names stay 4
    // before 1, as the version sort left them.
    EXPECT_EQ(order(t), (std::vector<int>{4, 1, 2, 3}));
    t.SortTable(sortModeOf(ColName, false));
    // The capital C of "Camera" has a lower code than the small c, so device 3 leads.
    EXPECT_EQ(order(t), (std::vector<int>{3, 2, 4, 1}));
    // Entries keep their addresses across a sort.
    const DeviceEntry *lowest = &*std::find_if(t.begin(), t.end(), [](const DeviceEntry &e) {
        return e.text(ColIp) == QLatin1String("198.18.0.1");
    });
    t.SortTable(sortModeOf(ColIp, true));
    EXPECT_EQ(&*std::prev(t.end()), lowest);
}

TEST(DeviceTable, CompareOrdinalUsesUnsignedCodeUnits)
{
    EXPECT_LT(compareOrdinal(QStringLiteral("ab"), QStringLiteral("abc")), 0);
    EXPECT_EQ(compareOrdinal(QStringLiteral("abc"), QStringLiteral("abc")), 0);
    // U+FF01 would be negative as a signed 16-bit value and would then sort before "z".
    EXPECT_GT(compareOrdinal(QString::fromUtf16(u"\uff01"), QStringLiteral("z")), 0);
    // Case is not folded: B is 0x42 and a is 0x61.
    EXPECT_LT(compareOrdinal(QStringLiteral("B"), QStringLiteral("a")), 0);
}

TEST(DeviceTable, DestroyingANetDeviceCancelsItsRunningReconnectTimer)
{
    // The reconnect timer ticks every millisecond on an object without credentials (each tick
    // fails at once, touching the object). Destroying the object must cancel the timer first;
    // AddressSanitizer reports any tick on freed memory.
    const auto saved = timing().reconnectPeriod;
    // Shortened before the first timer starts and put back at the end, because the setting is
    // shared. The checks in between are EXPECT, so a failed one still reaches the restore.
    timing().reconnectPeriod = std::chrono::milliseconds(1);
    std::mutex lock;
    DeviceTable t(lock);
    for (int i = 0; i < 20; ++i) {
        auto *net = new CNetDeviceData;
        net->StartReconnectTimer();
        t.Append(NetDevicePtr(net));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the timers tick meanwhile
    t.ClearTable();
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(TimerQueue::instance().activeCount(), 0u);
    timing().reconnectPeriod = saved;
}

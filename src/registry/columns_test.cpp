// The column table: keys, titles and sort modes as files, the command line and the window's
// title clicks have always known them.

#include "registry/columns.h"
#include "registry/device_table.h"

#include <gtest/gtest.h>

using namespace kestrel;

TEST(ColumnTable, KeysTitlesAndSortModesStayAsStored)
{
    // Keys are what the command line's JSON and the saved widths and sort name; sort modes are
    // numbers kept in settings files. Neither may move.
    const struct {
        DeviceColumn column;
        const char *key;
        const char *title;
        int ascendingMode;
    } expected[] = {
        {ColIp, "ip", "IP地址", 0},         {ColPort, "port", "端口", 10},
        {ColMac, "mac", "物理地址", 2},     {ColType, "type", "设备类型", 4},
        {ColName, "name", "设备名", 12},    {ColState, "state", "连接状态", 8},
        {ColVersion, "version", "软件版本", 6}, {ColAlarm, "alarm", "报警输入", 14},
        {ColDisk, "disk", "磁盘状态", 16},  {ColDhcp, "dhcp", "DHCP", 18},
        {ColStatus, "status", "状态", 20},
    };
    ASSERT_EQ(std::size(expected), std::size_t(ColumnCount));
    for (const auto &e : expected) {
        SCOPED_TRACE(e.key);
        EXPECT_STREQ(columnInfo(e.column).key, e.key);
        EXPECT_EQ(columnOfKey(QLatin1StringView(e.key)), e.column);
        EXPECT_EQ(columnTitle(e.column), QString::fromUtf8(e.title));
        EXPECT_EQ(sortModeOf(e.column, false), e.ascendingMode);
        EXPECT_EQ(sortModeOf(e.column, true), e.ascendingMode + 1);
        EXPECT_EQ(sortModeColumn(e.ascendingMode), e.column);
        EXPECT_EQ(sortModeColumn(e.ascendingMode + 1), e.column);
    }
}

TEST(ColumnTable, OutsideTheTableIsNoColumn)
{
    EXPECT_EQ(columnOfKey(u"IP"), -1); // keys are exact
    EXPECT_EQ(columnOfKey(u""), -1);
    EXPECT_EQ(columnTitleId(-1), 0);
    EXPECT_EQ(columnTitleId(ColumnCount), 0);
    EXPECT_TRUE(columnTitle(ColumnCount).isEmpty());
    EXPECT_EQ(sortModeColumn(kSortModeCount), -1);
    EXPECT_EQ(sortModeColumn(-1), -1);
    EXPECT_EQ(sortModeOf(ColumnCount, false), -1);
    EXPECT_EQ(columnOrder(ColIp), ColumnOrder::Address);
    EXPECT_EQ(columnOrder(ColVersion), ColumnOrder::Version);
    EXPECT_EQ(columnOrder(ColName), ColumnOrder::Text);
}

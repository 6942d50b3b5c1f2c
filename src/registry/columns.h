#pragma once
// The list's columns in one table: each column's stable key (the command line's JSON key and
// the key its width and sort are kept under), its title, how it sorts, and what writes its text.
// The table's length and order are checked when this compiles: a column added to DeviceColumn
// without its line here does not build.

#include "platform/string_table.h"
#include "registry/device_order.h"

#include <QString>
#include <QAnyStringView>

#include <cstdint>
#include <iterator>

namespace kestrel {

enum DeviceColumn : int {
    ColIp = 0,
    ColPort = 1,
    ColMac = 2,
    ColType = 3,
    ColName = 4,
    ColState = 5,
    ColVersion = 6,
    ColAlarm = 7,
    ColDisk = 8,
    ColDhcp = 9,
    ColStatus = 10,
    ColumnCount = 11,
};

/// What writes a column's text.
enum class ColumnSource : std::uint8_t {
    Search,  ///< the refresh, from what the device announces (an address change or DHCP switch
             ///< writes what it changed)
    Session, ///< the status refresh, from the device's login
    Result,  ///< the outcome of the last command that reports in this column
};

struct ColumnInfo {
    DeviceColumn column;
    const char *key;     ///< stable ASCII name
    int titleId;         ///< string id of the title
    ColumnOrder order;   ///< how the table sorts by it
    int sortRank;        ///< its place among the sort modes (two modes each: ascending, descending)
    ColumnSource source;
};

inline constexpr ColumnInfo kColumns[] = {
    {ColIp, "ip", str::TitleIp, ColumnOrder::Address, 0, ColumnSource::Search},
    {ColPort, "port", str::TitlePort, ColumnOrder::Text, 5, ColumnSource::Search},
    {ColMac, "mac", str::TitleMac, ColumnOrder::Text, 1, ColumnSource::Search},
    {ColType, "type", str::TitleType, ColumnOrder::Text, 2, ColumnSource::Search},
    {ColName, "name", str::TitleName, ColumnOrder::Text, 6, ColumnSource::Search},
    {ColState, "state", str::TitleState, ColumnOrder::Text, 4, ColumnSource::Session},
    {ColVersion, "version", str::TitleVersion, ColumnOrder::Version, 3, ColumnSource::Session},
    {ColAlarm, "alarm", str::TitleAlarm, ColumnOrder::Text, 7, ColumnSource::Session},
    {ColDisk, "disk", str::TitleDisk, ColumnOrder::Text, 8, ColumnSource::Result},
    {ColDhcp, "dhcp", str::TitleDhcp, ColumnOrder::Text, 9, ColumnSource::Search},
    {ColStatus, "status", str::TitleStatus, ColumnOrder::Text, 10, ColumnSource::Result},
};

namespace detail {
constexpr bool columnTableIsSound()
{
    for (int c = 0; c < ColumnCount; ++c) {
        if (kColumns[c].column != c)
            return false;
        int rankTaken = 0; // each sort rank once
        for (int d = 0; d < ColumnCount; ++d)
            rankTaken += kColumns[d].sortRank == c ? 1 : 0;
        if (rankTaken != 1)
            return false;
    }
    // The status refresh writes one run of columns: a row's refreshed cells are told as ranges.
    for (int c = 0; c < ColumnCount; ++c)
        if ((kColumns[c].source == ColumnSource::Session) != (c >= ColState && c <= ColAlarm))
            return false;
    return true;
}
} // namespace detail

static_assert(std::size(kColumns) == ColumnCount, "one line per column");
static_assert(detail::columnTableIsSound(), "lines in column order, each sort rank once, session columns together");

/// The first and last column the status refresh writes.
inline constexpr int kFirstSessionColumn = ColState;
inline constexpr int kLastSessionColumn = ColAlarm;

/// Column `column`'s line; `column` must be a DeviceColumn below ColumnCount.
constexpr const ColumnInfo &columnInfo(int column) { return kColumns[column]; }

inline bool isColumn(int column) { return column >= 0 && column < ColumnCount; }

/// String id of column `column`'s title; 0 for no column.
inline int columnTitleId(int column) { return isColumn(column) ? kColumns[column].titleId : 0; }

/// Column `column`'s title; empty for no column.
QString columnTitle(int column);

/// The column whose key is `key`; -1 when none is.
int columnOfKey(QAnyStringView key);

/// The column of sort rank `rank`; -1 outside 0..ColumnCount-1.
int columnOfSortRank(int rank);

} // namespace kestrel

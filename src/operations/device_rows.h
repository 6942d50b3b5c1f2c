#pragma once
// The rows of the device list over the table: a rebuild (the screen shows the table's entries
// again, the selection kept by device), single cells written into the entry with the screen
// told, the status columns refreshed from the devices (the screen told of the cells that
// changed only), and the column-click sort.

#include "operations/alarm_inbox.h"
#include "operations/screen.h"
#include "registry/device_table.h"

#include <cstdint>
#include <vector>

namespace kestrel {

class DeviceRows {
public:
    DeviceRows(DeviceTable &table, Screen &screen, AlarmInbox &alarms)
        : m_table(table), m_screen(screen), m_alarms(alarms)
    {
    }

    /// Rebuilds every row from the table; the devices selected before stay selected.
    void FillRows();
    /// True when the rows show every entry of the table in its order, as the last rebuild left
    /// them: a rebuild now would change nothing.
    bool showsTableAsItIs() const;
    /// Writes `text` into the entry shown in `row`; the screen is told of the cell.
    void setCell(int row, DeviceColumn column, const QString &text);
    void setCell(DeviceEntry &entry, DeviceColumn column, const QString &text);
    /// Shows the entry of `row` as connected or not: DeviceEntry::connected and the state text
    /// made from it (a status refresh does the same from the device).
    void setConnected(int row, bool connected);
    /// Writes a command's result into a result column (status, or disk): the text the row shows
    /// and the value it stands for. A plain setCell of a result column leaves no result there.
    void setResult(DeviceEntry &entry, DeviceColumn column, const QString &text, int operation, ResultKind kind);
    /// State, version and alarm of every entry from its device, shown in its row.
    void RefreshStatusColumns();
    /// The same for one entry: a lost connection shows as soon as it has been handled.
    void refreshStatusOf(DeviceEntry &entry);
    void UpdateDeviceCount();
    /// Column title click: the sort mode it selects, or -1 when the column does not sort.
    int sortModeForColumn(int column) const;
    void sortBy(int mode);
    int sortMode() const { return m_sortMode; }
    /// Sets the mode the next intake sorts by; one outside 0..kSortModeCount-1 keeps the order
    /// of arrival.
    void setSortMode(int mode) { m_sortMode = mode; }

    /// The entries of the selected rows, in table order.
    std::vector<DeviceEntry *> selectedEntries();

private:
    DeviceTable &m_table;
    Screen &m_screen;
    AlarmInbox &m_alarms;
    int m_sortMode = 0;
    /// The entry each row showed after the last FillRows: the selection is carried over to
    /// the same devices by the next one.
    std::vector<std::uint64_t> m_rowIds;
    /// The cells a status refresh changed, kept between refreshes for its capacity.
    std::vector<CellRange> m_changedCells;

    /// What the last status refresh wrote for each row, so that the next one skips the rows
    /// that cannot have changed. Valid while the table's version is m_statusVersion.
    struct StatusRow {
        DeviceEntry *entry;
        Device *device;
        std::uint64_t shownStamp; ///< the device's session stamp the texts were written with
        bool alarmShown;          ///< the alarm cell names inputs, to be cleared next time
        bool known;               ///< texts written by a status refresh and not since
    };
    struct StatusTexts {
        QString connected;
        QString disconnected;
        QString noAlarm;
        QString alarmPresent;
    };
    static StatusTexts statusTexts();
    void rebuildStatusRows();
    /// Alarm flags that came before their device's login was stored go to that device now.
    void claimEarlyAlarms();
    /// Writes the row's status cells from its device; returns the changed ones (bit i: column
    /// ColState + i).
    unsigned refreshRow(StatusRow &status, const StatusTexts &texts);
    std::vector<StatusRow> m_statusRows;
    std::uint64_t m_statusVersion = ~std::uint64_t(0);
};

} // namespace kestrel

// Rows of the device list: rebuilt from the table (every column, the selection kept by device),
// status columns refreshed in place, and the column-click sort.

#include "netprotocol/net_device_data.h"
#include "platform/string_table.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

#include <unordered_set>
#include <vector>

namespace kestrel {

// Rebuilds the whole list in table order. Device pointers serve only as identities here, to find
// the selected devices again at their new rows.
void ViewCore::FillRows()
{
    // The devices selected before the rebuild stay selected, wherever a sort puts them. Rows map
    // to devices only while the list still shows what the last rebuild wrote.
    std::unordered_set<const void *> selected;
    const int shownRows = m_screen.listRowCount();
    // If the counts differ, say 5 rows shown against 4 remembered devices, the selection is
    // dropped, since a row number could name the wrong device.
    if (shownRows > 0 && std::size_t(shownRows) == m_rowDevices.size()) {
        for (int row = 0; row < shownRows; ++row)
            if (m_screen.listIsSelected(row))
                selected.insert(m_rowDevices[std::size_t(row)]);
    }

    m_screen.listSetRedraw(false);
    m_screen.listDeleteAllRows();
    m_rowDevices.clear();
    m_rowDevices.reserve(m_table.count());
    std::vector<int> reselect;
    int row = 0;
    for (const DeviceEntry &entry : m_table) {
        m_screen.listInsertRow(row, entry.texts[ColIp]);
        // Empty texts are skipped because the row has just been inserted and has no older text to
        // overwrite.
        for (int c = ColPort; c < ColumnCount; ++c)
            if (!entry.texts[std::size_t(c)].isEmpty())
                m_screen.listSetText(row, c, entry.texts[std::size_t(c)]);
        m_rowDevices.push_back(entry.device);
        if (selected.count(entry.device))
            reselect.push_back(row);
        ++row;
    }
    for (int c = 0; c < ColumnCount; ++c)
        m_screen.listAutosizeColumn(c);
    m_screen.listSetRedraw(true);
    if (!reselect.empty())
        m_screen.listSelectRows(reselect);
    m_screen.commandStateChanged();
}

void ViewCore::setCell(int row, DeviceColumn column, const QString &text)
{
    // The table keeps the text as well, so the next FillRows writes the same value again.
    if (DeviceEntry *entry = m_table.at(std::size_t(row)); entry && column >= 0 && column < ColumnCount)
        entry->texts[std::size_t(column)] = text;
    m_screen.listSetText(row, column, text);
}

// Updates three columns in place, without a rebuild, so rows and selection stay as they are.
// Showing an alarm also consumes it: the flags are cleared on reading, and the next refresh shows
// no alarm unless a new one came in.
void ViewCore::RefreshStatusColumns()
{
    const QString connected = loadString(str::Connected);
    const QString disconnected = loadString(str::Disconnected);
    const QString noAlarm = loadString(str::NoAlarmInput);
    const QString alarmPresent = loadString(str::AlarmPresent);
    m_screen.listSetRedraw(false);
    int row = 0;
    for (DeviceEntry &entry : m_table) {
        auto &texts = entry.texts;
        if (CQZDeviceData *sdk = entry.sdk(); sdk && sdk->loginHandle() != 0) {
            texts[ColState] = connected;
            QString version;
            sdk->GetVersionText(version);
            texts[ColVersion] = version;
            QString alarms;
            {
                // Flags are read and cleared under one lock, so an alarm set under that same lock
                // cannot slip in between and be wiped unseen.
                std::lock_guard lock(m_tableLock);
                claimEarlyAlarms(*sdk);
                const unsigned count = std::min<unsigned>(sdk->alarmInputCount(), CQZDeviceData::kAlarmInputCount);
                // Inputs are numbered from 1 and flags from 0: with flags 0 and 2 set, the text
                // becomes "1 3 ".
                for (unsigned n = 1; n <= count; ++n)
                    if (sdk->m_alarmInputs[n - 1])
                        alarms += QString::number(n) + QLatin1Char(' ');
                if (!alarms.isEmpty())
                    std::memset(sdk->m_alarmInputs, 0, sizeof sdk->m_alarmInputs);
            }
            texts[ColAlarm] = alarms.isEmpty() ? noAlarm : alarms;
        } else if (CNetDeviceData *net = entry.net(); net && net->isLoggedIn()) {
            texts[ColState] = connected;
            texts[ColVersion] = net->m_strValue[KeyJcpVer];
            // The exchange reads and clears in one step, so an alarm raised meanwhile is kept for
            // the next refresh.
            texts[ColAlarm] = net->m_bAlarm.exchange(0) ? alarmPresent : noAlarm;
        } else {
            texts[ColState] = disconnected;
            texts[ColVersion].clear();
            texts[ColAlarm].clear();
        }
        // The table may hold more entries than the list shows; their texts are still stored for
        // the next rebuild.
        if (row < m_screen.listRowCount()) {
            m_screen.listSetText(row, ColState, texts[ColState]);
            m_screen.listSetText(row, ColVersion, texts[ColVersion]);
            m_screen.listSetText(row, ColAlarm, texts[ColAlarm]);
        }
        ++row;
    }
    for (const int c : {ColState, ColVersion, ColAlarm})
        m_screen.listAutosizeColumn(c);
    m_screen.listSetRedraw(true);
}

// Each sortable column owns an even mode and the odd one after it. The first click on a column
// gives the even mode and the next click the odd one: from mode 2, clicking ColIp gives 0, then 1,
// then 0 again.
void ViewCore::onColumnClick(int column)
{
    int mode = -1;
    switch (column) {
    case ColIp:
        mode = m_sortMode == 0 ? 1 : 0;
        break;
    case ColMac:
        mode = m_sortMode == 2 ? 3 : 2;
        break;
    case ColType:
        mode = m_sortMode == 4 ? 5 : 4;
        break;
    case ColState:
        mode = m_sortMode == 8 ? 9 : 8;
        break;
    case ColVersion:
        mode = m_sortMode == 6 ? 7 : 6;
        break;
    default:
        return;
    }
    // Tested before m_sortMode is written, so a click refused while busy does not flip the
    // direction of the next one.
    if (m_busy)
        return;
    m_sortMode = mode;
    m_table.SortTable(m_sortMode);
    // m_rowDevices still has the order from before the sort, which is how FillRows can carry the
    // selection over.
    FillRows();
}

} // namespace kestrel

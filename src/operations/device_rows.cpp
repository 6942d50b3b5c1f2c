#include "operations/device_rows.h"

#include "platform/string_table.h"

#include <cstring>
#include <unordered_set>
#include <vector>

namespace kestrel {

void DeviceRows::FillRows()
{
    // The devices selected before the rebuild stay selected, wherever a sort puts them. Rows map
    // to entries only while the list still shows what the last rebuild wrote.
    std::unordered_set<std::uint64_t> selected;
    const int shownRows = m_screen.listRowCount();
    if (shownRows > 0 && std::size_t(shownRows) == m_rowIds.size()) {
        for (int row = 0; row < shownRows; ++row)
            if (m_screen.listIsSelected(row))
                selected.insert(m_rowIds[std::size_t(row)]);
    }

    m_screen.listSetRedraw(false);
    m_screen.listDeleteAllRows();
    m_rowIds.clear();
    m_rowIds.reserve(m_table.count());
    std::vector<int> reselect;
    int row = 0;
    for (const DeviceEntry &entry : m_table) {
        m_screen.listInsertRow(row, entry.texts[ColIp]);
        for (int c = ColPort; c < ColumnCount; ++c)
            if (!entry.texts[std::size_t(c)].isEmpty())
                m_screen.listSetText(row, c, entry.texts[std::size_t(c)]);
        m_rowIds.push_back(entry.id);
        if (selected.count(entry.id))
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

void DeviceRows::setCell(int row, DeviceColumn column, const QString &text)
{
    if (column < 0 || column >= ColumnCount)
        return;
    if (DeviceEntry *entry = m_table.at(std::size_t(row))) {
        setCell(*entry, column, text);
        return;
    }
    m_screen.listSetText(row, column, text);
}

void DeviceRows::setCell(DeviceEntry &entry, DeviceColumn column, const QString &text)
{
    if (column < 0 || column >= ColumnCount)
        return;
    entry.texts[std::size_t(column)] = text;
    if (column == ColState)
        entry.connected = text == loadString(str::Connected); // what the row shows decides
    const std::size_t row = m_table.rowOf(entry);
    if (row < std::size_t(m_screen.listRowCount()))
        m_screen.listSetText(int(row), column, text);
}

void DeviceRows::RefreshStatusColumns()
{
    const QString connected = loadString(str::Connected);
    const QString disconnected = loadString(str::Disconnected);
    const QString noAlarm = loadString(str::NoAlarmInput);
    const QString alarmPresent = loadString(str::AlarmPresent);
    m_screen.listSetRedraw(false);
    const int shownRows = m_screen.listRowCount();
    int row = 0;
    for (DeviceEntry &entry : m_table) {
        auto &texts = entry.texts;
        if (CQZDeviceData *sdk = entry.sdk(); sdk && sdk->loginHandle() != 0) {
            entry.connected = true;
            texts[ColState] = connected;
            QString version;
            sdk->GetVersionText(version);
            texts[ColVersion] = version;
            QString alarms;
            {
                std::lock_guard lock(m_table.lock());
                m_alarms.claim(*sdk);
                const unsigned count = std::min<unsigned>(sdk->alarmInputCount(), CQZDeviceData::kAlarmInputCount);
                for (unsigned n = 1; n <= count; ++n)
                    if (sdk->m_alarmInputs[n - 1])
                        alarms += QString::number(n) + QLatin1Char(' ');
                if (!alarms.isEmpty())
                    std::memset(sdk->m_alarmInputs, 0, sizeof sdk->m_alarmInputs);
            }
            texts[ColAlarm] = alarms.isEmpty() ? noAlarm : alarms;
        } else if (CNetDeviceData *net = entry.net(); net && net->isLoggedIn()) {
            entry.connected = true;
            texts[ColState] = connected;
            texts[ColVersion] = net->m_strValue[KeyJcpVer];
            texts[ColAlarm] = net->m_bAlarm.exchange(0) ? alarmPresent : noAlarm;
        } else {
            entry.connected = false;
            texts[ColState] = disconnected;
            texts[ColVersion].clear();
            texts[ColAlarm].clear();
        }
        if (row < shownRows) {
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

void DeviceRows::UpdateDeviceCount()
{
    m_screen.setDeviceCount(static_cast<int>(m_table.count()));
}

int DeviceRows::sortModeForColumn(int column) const
{
    switch (column) {
    case ColIp:
        return m_sortMode == 0 ? 1 : 0;
    case ColMac:
        return m_sortMode == 2 ? 3 : 2;
    case ColType:
        return m_sortMode == 4 ? 5 : 4;
    case ColState:
        return m_sortMode == 8 ? 9 : 8;
    case ColVersion:
        return m_sortMode == 6 ? 7 : 6;
    default:
        return -1;
    }
}

void DeviceRows::sortBy(int mode)
{
    if (mode < 0 || mode >= kSortModeCount)
        return;
    m_sortMode = mode;
    m_table.SortTable(m_sortMode);
    FillRows();
}

std::vector<DeviceEntry *> DeviceRows::selectedEntries()
{
    std::vector<DeviceEntry *> chosen;
    const int shownRows = m_screen.listRowCount();
    int row = 0;
    for (DeviceEntry &entry : m_table) {
        if (row >= shownRows)
            break;
        if (m_screen.listIsSelected(row))
            chosen.push_back(&entry);
        ++row;
    }
    return chosen;
}

bool DeviceRows::isSelected(const DeviceEntry &entry)
{
    const std::size_t row = m_table.rowOf(entry);
    return row < std::size_t(m_screen.listRowCount()) && m_screen.listIsSelected(int(row));
}

} // namespace kestrel

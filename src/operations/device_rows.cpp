#include "operations/device_rows.h"

#include "platform/string_table.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace kestrel {

namespace {

/// Runs of rows whose status cells changed in the same columns, gathered as one rectangle per
/// run of adjacent changed columns (only cells whose text changed are named) and told to the
/// screen in one call when the walk ends.
class ChangedCells {
public:
    ChangedCells(Screen &screen, std::vector<CellRange> &ranges) : m_screen(screen), m_ranges(ranges)
    {
        m_ranges.clear();
    }
    ~ChangedCells()
    {
        close();
        if (!m_ranges.empty())
            m_screen.cellRangesChanged(m_ranges);
        m_ranges.clear();
    }

    /// `mask`: bit i set when column kFirstSessionColumn + i changed in `row`.
    void add(int row, unsigned mask)
    {
        if (mask == 0)
            return;
        if (mask == m_mask && row == m_last + 1) {
            m_last = row;
            return;
        }
        close();
        m_first = m_last = row;
        m_mask = mask;
    }

    static constexpr int kStatusColumns = kLastSessionColumn - kFirstSessionColumn + 1;

private:
    void close()
    {
        for (int c = 0; c < kStatusColumns;) {
            if (!(m_mask & (1u << c))) {
                ++c;
                continue;
            }
            int end = c;
            while (end + 1 < kStatusColumns && (m_mask & (1u << (end + 1))))
                ++end;
            m_ranges.push_back(CellRange{m_first, m_last, kFirstSessionColumn + c, kFirstSessionColumn + end});
            c = end + 1;
        }
        m_mask = 0;
        m_first = m_last = -2;
    }

    Screen &m_screen;
    std::vector<CellRange> &m_ranges;
    unsigned m_mask = 0;
    int m_first = -2;
    int m_last = -2;
};

/// Writes `text` into `cell`; true when that changed it.
bool assign(QString &cell, const QString &text)
{
    // A cell written from the same shared text holds the same characters: no need to compare.
    if (cell.size() == text.size() && (cell.constData() == text.constData() || cell == text))
        return false;
    cell = text;
    return true;
}

} // namespace

bool DeviceRows::showsTableAsItIs() const
{
    if (m_rowIds.size() != m_table.count() || std::size_t(m_screen.listRowCount()) != m_rowIds.size())
        return false;
    std::size_t row = 0;
    for (const DeviceEntry &entry : m_table)
        if (entry.id != m_rowIds[row++])
            return false;
    return true;
}

void DeviceRows::FillRows()
{
    // The devices selected before the rebuild stay selected, wherever a sort puts them. Rows map
    // to entries only while the list still shows what the last rebuild showed.
    std::unordered_set<std::uint64_t> selected;
    const int shownRows = m_screen.listRowCount();
    if (shownRows > 0 && std::size_t(shownRows) == m_rowIds.size()) {
        for (const int row : m_screen.listSelectedRows())
            if (row >= 0 && row < shownRows)
                selected.insert(m_rowIds[std::size_t(row)]);
    }

    m_rowIds.clear();
    m_rowIds.reserve(m_table.count());
    std::vector<int> reselect;
    int row = 0;
    for (const DeviceEntry &entry : m_table) {
        m_rowIds.push_back(entry.id);
        if (!selected.empty() && selected.count(entry.id))
            reselect.push_back(row);
        ++row;
    }
    m_screen.rowsReset(row);
    if (!reselect.empty())
        m_screen.listSelectRows(reselect);
    m_screen.commandStateChanged();
}

void DeviceRows::setCell(int row, DeviceColumn column, const QString &text)
{
    if (column < 0 || column >= ColumnCount)
        return;
    if (DeviceEntry *entry = m_table.at(std::size_t(row)))
        setCell(*entry, column, text);
}

void DeviceRows::setCell(DeviceEntry &entry, DeviceColumn column, const QString &text)
{
    if (column < 0 || column >= ColumnCount)
        return;
    entry.texts[std::size_t(column)] = text;
    if (columnInfo(column).source == ColumnSource::Result)
        entry.result(column) = ResultValue{};
    // Told even when the text is the same: an operation's outcome was written.
    const std::size_t row = m_table.rowOf(entry);
    // A status cell written here is not what the last status refresh wrote: the next one looks.
    if (columnInfo(column).source == ColumnSource::Session && row < m_statusRows.size())
        m_statusRows[row].known = false;
    if (row < std::size_t(m_screen.listRowCount()))
        m_screen.cellsChanged(int(row), int(row), column, column);
}

void DeviceRows::setConnected(int row, bool connected)
{
    if (DeviceEntry *entry = m_table.at(std::size_t(row))) {
        setCell(*entry, ColState, loadString(connected ? str::Connected : str::Disconnected));
        entry->connected = connected;
    }
}

void DeviceRows::setResult(DeviceEntry &entry, DeviceColumn column, const QString &text, int operation, ResultKind kind)
{
    setCell(entry, column, text);
    if (column == ColStatus || column == ColDisk)
        entry.result(column) = ResultValue{static_cast<std::uint8_t>(operation), kind};
}

void DeviceRows::rebuildStatusRows()
{
    m_statusRows.clear();
    m_statusRows.reserve(m_table.count());
    for (DeviceEntry &entry : m_table)
        m_statusRows.push_back(StatusRow{&entry, &entry.device(), 0, false, false});
    m_statusVersion = m_table.version();
}

unsigned DeviceRows::refreshRow(StatusRow &status, const StatusTexts &t)
{
    DeviceEntry &entry = *status.entry;
    auto &texts = entry.texts;
    unsigned mask = 0;
    auto write = [&](DeviceColumn column, const QString &text) {
        if (assign(texts[std::size_t(column)], text))
            mask |= 1u << (column - kFirstSessionColumn);
    };
    Device &device = *status.device;
    SessionReading reading;
    // The stamp is taken before the reading: alarms that come in between make it stale, and the
    // next refresh reads again.
    const std::uint64_t stamp = device.sessionStamp();
    device.readSession(reading);
    entry.connected = reading.loggedIn;
    if (reading.loggedIn) {
        write(ColState, t.connected);
        write(ColVersion, reading.version);
        if (!reading.alarmInputs.isEmpty())
            write(ColAlarm, reading.alarmInputs);
        else
            write(ColAlarm, reading.alarmPresent ? t.alarmPresent : t.noAlarm);
    } else {
        write(ColState, t.disconnected);
        write(ColVersion, QString());
        write(ColAlarm, QString());
    }
    status.shownStamp = stamp;
    status.alarmShown = !reading.alarmInputs.isEmpty();
    status.known = true;
    return mask;
}

DeviceRows::StatusTexts DeviceRows::statusTexts()
{
    return StatusTexts{loadString(str::Connected), loadString(str::Disconnected), loadString(str::NoAlarmInput),
                       loadString(str::AlarmPresent)};
}

void DeviceRows::refreshStatusOf(DeviceEntry &entry)
{
    if (m_statusVersion != m_table.version() || m_statusRows.size() != m_table.count())
        rebuildStatusRows();
    const std::size_t row = m_table.rowOf(entry);
    if (row >= m_statusRows.size())
        return;
    claimEarlyAlarms();
    ChangedCells changed(m_screen, m_changedCells);
    const unsigned mask = refreshRow(m_statusRows[row], statusTexts());
    if (row < std::size_t(m_screen.listRowCount()))
        changed.add(int(row), mask);
}

void DeviceRows::RefreshStatusColumns()
{
    const StatusTexts texts = statusTexts();
    if (m_statusVersion != m_table.version() || m_statusRows.size() != m_table.count())
        rebuildStatusRows();
    const int shownRows = m_screen.listRowCount();
    claimEarlyAlarms();
    ChangedCells changed(m_screen, m_changedCells);
    // At 10 000 devices the walk waits on memory. A row whose device still gives the stamp its
    // texts were written with, and that shows no alarm to be cleared, cannot change: the device
    // object alone is read. Device objects a few rows ahead are fetched meanwhile.
    constexpr std::size_t kLookAhead = 8;
    const std::size_t count = m_statusRows.size();
    for (std::size_t row = 0; row < count; ++row) {
        if (row + kLookAhead < count)
            __builtin_prefetch(m_statusRows[row + kLookAhead].device);
        StatusRow &status = m_statusRows[row];
        if (status.known && !status.alarmShown && status.shownStamp != 0
            && status.device->sessionStamp() == status.shownStamp)
            continue;
        const unsigned mask = refreshRow(status, texts);
        if (int(row) < shownRows)
            changed.add(int(row), mask);
    }
}

void DeviceRows::claimEarlyAlarms()
{
    if (m_alarms.holdsEarlyFlags()) {
        std::lock_guard lock(m_table.lock());
        m_alarms.claimAll();
    }
}

void DeviceRows::UpdateDeviceCount()
{
    m_screen.setDeviceCount(static_cast<int>(m_table.count()));
}

int DeviceRows::sortModeForColumn(int column) const
{
    // A first click sorts ascending, the next one on the same title descending, and so on.
    const int ascending = sortModeOf(column, false);
    if (ascending < 0)
        return -1;
    return m_sortMode == ascending ? ascending + 1 : ascending;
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
    for (const int row : m_screen.listSelectedRows())
        if (DeviceEntry *entry = row < m_screen.listRowCount() ? m_table.at(std::size_t(row)) : nullptr)
            chosen.push_back(entry);
    return chosen;
}

} // namespace kestrel

/*
 * Answers the views' questions about rows and cells without storing cell texts. m_rows is the row
 * count announced to the views, and each lookup is checked against it before an entry is read. The
 * entry comes from m_searchRows while showMoreRows fills the list, otherwise from the table;
 * setTable and resetRows empty m_searchRows and so switch back to the table. Each change of shape
 * sits between the matching begin and end calls, which the views rely on to stay in step.
 */
#include "ui/device_list_model.h"

#include "platform/string_table.h"
#include "transport/datagram_transport.h"

#include <algorithm>

using namespace kestrel;

DeviceListModel::DeviceListModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

void DeviceListModel::setTable(DeviceTable *table)
{
    beginResetModel();
    m_table = table;
    m_rows = 0;
    m_searchRows.clear();
    endResetModel();
}

int DeviceListModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and cells of a table have no rows beneath them.
    return parent.isValid() ? 0 : m_rows;
}

int DeviceListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_titles.size());
}

const QString *DeviceListModel::textAt(int row, int column) const
{
    // The column is checked against ColumnCount, not the titles, so a text can be read before its
    // column has a title.
    if (!m_table || row < 0 || row >= m_rows || column < 0 || column >= ColumnCount)
        return nullptr;
    // m_searchRows is either empty or exactly m_rows long, so this test picks the same source for
    // every row shown.
    const DeviceEntry *entry = std::size_t(row) < m_searchRows.size() ? m_searchRows[std::size_t(row)]
                                                                        : m_table->at(std::size_t(row));
    return entry ? &entry->texts[std::size_t(column)] : nullptr;
}

const DeviceEntry *DeviceListModel::entryAt(int row) const
{
    if (!m_table || row < 0 || row >= m_rows)
        return nullptr;
    return std::size_t(row) < m_searchRows.size() ? m_searchRows[std::size_t(row)] : m_table->at(std::size_t(row));
}

QString DeviceListModel::text(int row, int column) const
{
    const QString *cell = textAt(row, column);
    return cell ? *cell : QString();
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return text(index.row(), index.column());
    case Qt::TextAlignmentRole:
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::ToolTipRole:
        return interfaceToolTip(index.row());
    default:
        return {};
    }
}

QVariant DeviceListModel::interfaceToolTip(int row) const
{
    const DeviceEntry *entry = entryAt(row);
    if (!entry)
        return {};
    const std::string name = interfaceName(entry->arrivalInterface());
    if (name.empty())
        return {};
    return formatString(str::InterfaceToolTip, {QString::fromStdString(name)});
}

QVariant DeviceListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= int(m_titles.size()))
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return m_titles.at(section);
    case Qt::TextAlignmentRole:
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

Qt::ItemFlags DeviceListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void DeviceListModel::insertColumnTitle(int column, const QString &title)
{
    const int count = int(m_titles.size());
    if (count >= ColumnCount || column < 0)
        return;
    // The views must be told the real position, so it is clamped first: with 3 titles, column 9
    // becomes 3.
    const int at = std::min(column, count);
    beginInsertColumns(QModelIndex(), at, at);
    m_titles.insert(at, title);
    endInsertColumns();
}

QString DeviceListModel::columnTitle(int column) const
{
    return column >= 0 && column < int(m_titles.size()) ? m_titles.at(column) : QString();
}

void DeviceListModel::resetRows(int rowCount)
{
    beginResetModel();
    m_rows = std::max(rowCount, 0);
    m_searchRows.clear();
    endResetModel();
}

// Extends a list that began empty: after a reset to 0 rows both counts are 0 and entries are
// accepted, while after a reset to 5 rows calls are ignored until the next reset.
void DeviceListModel::showMoreRows(std::span<const DeviceEntry *const> entries)
{
    // Only rows shown this way are extended: rows of a reset may show other entries.
    if (std::size_t(m_rows) != m_searchRows.size() || entries.size() <= m_searchRows.size())
        return;
    // The last row is inclusive: growing from 3 rows to 5 entries announces rows 3 to 4.
    beginInsertRows(QModelIndex(), m_rows, int(entries.size()) - 1);
    // Copies pointers, not entries, so the entries must stay alive and in place until the next
    // reset.
    m_searchRows.assign(entries.begin(), entries.end());
    m_rows = int(m_searchRows.size());
    endInsertRows();
}

void DeviceListModel::cellsChanged(int firstRow, int lastRow, int firstColumn, int lastColumn)
{
    // Clamps the rectangle to what is shown: with 10 rows, rows 8 to 20 become 8 to 9. With no
    // rows, bottom is -1 and no signal is sent.
    const int top = std::max(firstRow, 0);
    const int bottom = std::min(lastRow, m_rows - 1);
    const int left = std::max(firstColumn, 0);
    const int right = std::min(lastColumn, int(m_titles.size()) - 1);
    if (top > bottom || left > right)
        return;
    // One list of roles for every signal: a status refresh may send thousands.
    static const QList<int> kDisplay{Qt::DisplayRole};
    emit dataChanged(index(top, left), index(bottom, right), kDisplay);
}

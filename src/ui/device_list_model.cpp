#include "ui/device_list_model.h"

using namespace kestrel;

DeviceListModel::DeviceListModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

int DeviceListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_announcedRows;
}

int DeviceListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_titles.size());
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()) || index.column() >= ColumnCount)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return m_rows[std::size_t(index.row())][std::size_t(index.column())];
    case Qt::TextAlignmentRole:
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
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
    const int at = std::min(column, count);
    beginInsertColumns(QModelIndex(), at, at);
    m_titles.insert(at, title);
    endInsertColumns();
}

QString DeviceListModel::columnTitle(int column) const
{
    return column >= 0 && column < int(m_titles.size()) ? m_titles.at(column) : QString();
}

void DeviceListModel::deleteAllRows()
{
    if (m_batch) {
        if (!m_rows.empty())
            m_rowsChanged = true;
        m_rows.clear();
        return;
    }
    if (m_rows.empty() && m_announcedRows == 0)
        return;
    beginResetModel();
    m_rows.clear();
    m_announcedRows = 0;
    endResetModel();
}

void DeviceListModel::appendRow(const QString &text)
{
    Row row;
    row[ColIp] = text;
    if (m_batch) {
        m_rows.push_back(std::move(row));
        m_rowsChanged = true;
        return;
    }
    const int at = int(m_rows.size());
    beginInsertRows(QModelIndex(), at, at);
    m_rows.push_back(std::move(row));
    m_announcedRows = int(m_rows.size());
    endInsertRows();
}

void DeviceListModel::setText(int row, int column, const QString &text)
{
    if (row < 0 || row >= int(m_rows.size()) || column < 0 || column >= ColumnCount)
        return;
    QString &cell = m_rows[std::size_t(row)][std::size_t(column)];
    if (cell == text)
        return;
    cell = text;
    if (m_batch) {
        touch(row, column);
        return;
    }
    if (row < m_announcedRows && column < int(m_titles.size())) {
        const QModelIndex at = index(row, column);
        emit dataChanged(at, at, {Qt::DisplayRole});
    }
}

QString DeviceListModel::text(int row, int column) const
{
    if (row < 0 || row >= int(m_rows.size()) || column < 0 || column >= ColumnCount)
        return {};
    return m_rows[std::size_t(row)][std::size_t(column)];
}

void DeviceListModel::touch(int row, int column)
{
    if (m_touchTop < 0) {
        m_touchTop = m_touchBottom = row;
        m_touchLeft = m_touchRight = column;
        return;
    }
    m_touchTop = std::min(m_touchTop, row);
    m_touchBottom = std::max(m_touchBottom, row);
    m_touchLeft = std::min(m_touchLeft, column);
    m_touchRight = std::max(m_touchRight, column);
}

void DeviceListModel::setBatchMode(bool on)
{
    if (on == m_batch)
        return;
    m_batch = on;
    if (on)
        return;

    if (m_rowsChanged || m_announcedRows != int(m_rows.size())) {
        beginResetModel();
        m_announcedRows = int(m_rows.size());
        endResetModel();
    } else if (m_touchTop >= 0 && m_announcedRows > 0 && !m_titles.isEmpty()) {
        const int bottom = std::min(m_touchBottom, m_announcedRows - 1);
        const int right = std::min(m_touchRight, int(m_titles.size()) - 1);
        if (m_touchTop <= bottom && m_touchLeft <= right)
            emit dataChanged(index(m_touchTop, m_touchLeft), index(bottom, right), {Qt::DisplayRole});
    }
    m_rowsChanged = false;
    m_touchTop = m_touchBottom = m_touchLeft = m_touchRight = -1;
}

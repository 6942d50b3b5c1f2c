#pragma once
// The device list's rows: texts only, eleven per row, row i showing entry i of the device table.
// The core writes cells through the view's Screen functions; this model stores them.
//
// Batch mode (the list's "redraw off") lets a rebuild of 10 000 rows or a status refresh touch
// storage only; leaving batch mode tells the views once: a reset when rows were added or
// removed, otherwise one dataChanged over the rectangle of touched cells, which keeps the
// selection. While in batch mode rowCount() keeps reporting the rows the views were last told
// about, so a paint in between never sees a row that was not announced.

#include "registry/device_table.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <array>
#include <vector>

class DeviceListModel : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY(DeviceListModel)

public:
    using Row = std::array<QString, kestrel::ColumnCount>;

    explicit DeviceListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // Storage side, as the Screen functions need it. Rows and cells out of range are ignored.
    /// Inserts a column title; `column` past the end appends. At most ColumnCount columns.
    void insertColumnTitle(int column, const QString &title);
    QString columnTitle(int column) const;
    /// Rows stored, including those not yet announced in batch mode.
    int storedRowCount() const { return int(m_rows.size()); }
    void deleteAllRows();
    /// Appends a row with `text` in column 0 and empty other cells.
    void appendRow(const QString &text);
    void setText(int row, int column, const QString &text);
    QString text(int row, int column) const;

    void setBatchMode(bool on);
    bool batchMode() const { return m_batch; }

private:
    void touch(int row, int column);

    std::vector<Row> m_rows;
    QStringList m_titles;
    int m_announcedRows = 0;

    bool m_batch = false;
    bool m_rowsChanged = false;
    int m_touchTop = -1;
    int m_touchBottom = -1;
    int m_touchLeft = -1;
    int m_touchRight = -1;
};

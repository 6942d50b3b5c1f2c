#pragma once
// The device list's rows over the device table: row i shows the texts of entry i, read from the
// entry whenever a view asks; the model keeps no text of its own, only the column titles.
//
// The number of rows changes when the core resets the rows (after a rebuild, a delete, or the
// refresh emptying the list), and grows while a search shown as it runs takes in devices
// (showMoreRows). A search appends entries from the receiver's thread while the window keeps
// painting; those entries stay unseen until they are taken in, and no row beyond the rows
// announced is ever read. Every entry is read through the table's own lock (DeviceTable::at).

#include "registry/device_table.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <span>
#include <vector>

class DeviceListModel : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY(DeviceListModel)

public:
    explicit DeviceListModel(QObject *parent = nullptr);

    /// The table the rows show; none shows no texts. Resets the rows to none.
    void setTable(kestrel::DeviceTable *table);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    /// Inserts a column title; `column` past the end appends. At most ColumnCount columns.
    void insertColumnTitle(int column, const QString &title);
    QString columnTitle(int column) const;

    /// The rows now show entries 0 .. rowCount-1 of the table: one model reset.
    void resetRows(int rowCount);
    /// A running search took in more devices. `entries`: every device taken in so far, in row
    /// order (the leading entries of the table, which the search only appends behind). The rows
    /// grow to all of them with one row insertion at the end, the rows shown and the selection
    /// untouched. Until the next reset the rows read these entries directly: the table's row
    /// index is rebuilt after every append, and the receiver appends thousands a second.
    void showMoreRows(std::span<const kestrel::DeviceEntry *const> entries);
    /// The texts of these cells changed in their entries: one dataChanged for the part of the
    /// rectangle that is shown, nothing for cells outside it.
    void cellsChanged(int firstRow, int lastRow, int firstColumn, int lastColumn);

    /// The text row `row` shows in `column`; empty outside the shown rows.
    QString text(int row, int column) const;
    /// The same without a copy, or nullptr outside the shown rows.
    const QString *textAt(int row, int column) const;
    /// The entry row `row` shows, or nullptr outside the shown rows.
    const kestrel::DeviceEntry *entryAt(int row) const;
    /// The row's tool tip: the network interface its device was found on, when known.
    QVariant interfaceToolTip(int row) const;

private:
    kestrel::DeviceTable *m_table = nullptr;
    QStringList m_titles;
    int m_rows = 0;
    std::vector<const kestrel::DeviceEntry *> m_searchRows; ///< rows shown by showMoreRows
};

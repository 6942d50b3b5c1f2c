#pragma once
// Column fitting of the device list: a column is as wide as its title and its texts (an
// operator's own width is kept, DeviceListView). Every row of a list of up to
// kMeasuredRowsAll rows is measured; a longer one is measured at the rows in sight, the rows
// just written and kSampledRows rows spread over the list, and rows scrolled into sight widen
// their columns where they need it. Cells written outside a rebuild are fitted once, when the
// work that wrote them has returned.

#include "operations/screen.h"

#include <QObject>

#include <vector>

class DeviceListModel;
class DeviceListView;

class ColumnFitter : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(ColumnFitter)

public:
    ColumnFitter(DeviceListView *list, DeviceListModel *model, QObject *parent);

    static constexpr int kMeasuredRowsAll = 1000;
    static constexpr int kSampledRows = 500;

    /// Sizes a column to its title and its texts (the rows named above).
    void fitColumnToTexts(int column);
    /// Widens these columns where a row in sight needs it, and narrows none: rows that join
    /// the list below the rows in sight move no column and repaint nothing.
    void growColumnsToRowsInSight(const std::vector<int> &columns);
    /// Fits every column again now.
    void fitAllColumns();
    /// The rows were rebuilt: every text may be new, every column is fitted again now.
    void rowsReset();
    /// Cells of `range` were written: their rows are measured too (up to kSampledRows) when
    /// their columns are fitted. Returns the columns written, bit c for column c.
    unsigned noteWrittenCells(const kestrel::CellRange &range);
    /// Fits `columns` (bit c: column c) once control returns, with any others noted so far.
    void fitWhenReturned(unsigned columns);

private:
    void fitWrittenColumns();
    void fitColumns(const std::vector<int> &columns, bool growOnly);
    void fitColumns(const std::vector<int> &columns, bool growOnly, const std::vector<int> &rows);
    std::vector<int> rowsToMeasure() const;
    std::vector<int> rowsInSight() const;
    std::vector<int> allColumns() const;

    DeviceListView *m_list;
    DeviceListModel *m_model;
    std::vector<int> m_columnsToFit; ///< cells written outside a rebuild; fitted once control returns
    std::vector<int> m_rowsToFit;    ///< rows of those cells, at most kSampledRows
    bool m_fitInSightQueued = false;
};

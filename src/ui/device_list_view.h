#pragma once
// The device list's table view. Columns are as wide as their widest text and title, unless the
// operator has dragged a column to a width of their own: that width is kept (also across
// restarts, in the settings) until a double click on the column's edge fits it again. The last
// column also fills the list to its right edge, but is never narrower than that width: a long
// text elsewhere makes the list scroll sideways, it does not squeeze the last column. A cell
// whose text is not shown whole (cut by its column or by the list's edge) shows the whole text
// as its tool tip.

#include <QTableView>

#include <map>

class DeviceListView : public QTableView {
    Q_OBJECT
    Q_DISABLE_COPY(DeviceListView)

public:
    explicit DeviceListView(QWidget *parent = nullptr);

    void setModel(QAbstractItemModel *model) override;

    /// Sets `column` to `fittedWidth`, or to the operator's own width when there is one.
    void fitColumn(int column, int fittedWidth);
    /// The operator's own width of `column`, or 0 when the column is fitted to its contents.
    int userWidth(int column) const;
    /// The whole text of the cell when its column or the list's edge cuts it; empty otherwise.
    QString cutCellToolTip(const QModelIndex &index) const;

signals:
    /// The operator asked for `column` to fit its contents again (double click on its edge).
    void fitRequested(int column);

protected:
    bool viewportEvent(QEvent *event) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;

private:
    void watchRowCount();
    void sectionResizedByUser(int column, int newWidth);
    void loadUserWidths();
    void saveUserWidths() const;
    /// Gives the last column the room left at the list's right edge, at least its own width.
    void fillLastColumn();
    int lastColumn() const;

    std::map<int, int> m_userWidths;
    bool m_resizing = false; ///< a width is being set by the program, not dragged
    int m_appendingAt = -1;  ///< the first row of an insertion at the end, while it runs
    int m_lastFitted = 0;    ///< the width the last column's texts and title need
    int m_lastBeforeInsert = -1; ///< the last column while columns are being inserted
};

#pragma once
// The device list's selection, by row, as the core's Screen reports it: only rows the list
// shows count, so a command never reaches a row the find text hides. Counted from the
// selection's row spans, and only once per change of the selection: every command's enable
// rule asks for it, with up to every one of 10 000 rows selected. Ctrl+A where the list has
// the focus selects every row shown.

#include <QObject>

#include <vector>

class DeviceListModel;
class DeviceListView;
class FindFilter;

class RowSelection : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(RowSelection)

public:
    RowSelection(DeviceListView *list, DeviceListModel *model, const FindFilter &find, QObject *parent);
    ~RowSelection() override;

    bool isSelected(int row) const;
    int count() const;
    /// The selected rows the list shows, ascending.
    std::vector<int> rows() const;
    void selectAll();
    /// Replaces the selection with the shown rows of `rows` (ascending).
    void selectRows(const std::vector<int> &rows);
    void deselectRows(const std::vector<int> &rows);
    /// The selection, or what of it is shown, may have changed: counted again when asked.
    void forgetCount() { m_selectedCount = -1; }
    /// Tells the number of selected rows (countChanged).
    void reportCount();

signals:
    void countChanged(int count);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    DeviceListView *m_list;
    DeviceListModel *m_model;
    const FindFilter &m_find;
    mutable int m_selectedCount = -1; ///< rows selected; -1 once the selection may have changed
};

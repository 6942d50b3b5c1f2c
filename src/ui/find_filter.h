#pragma once
// The find field above the device list and what it does to the list: rows that contain the
// field's text (in any column, case-insensitively) stay shown, the others are hidden. The list
// follows a short pause in typing (Enter or an emptied field at once), rows joining and written
// cells. Escape in the field empties it; Ctrl+F goes to it. The text is kept for the next start.

#include <QObject>
#include <QString>

#include <cstddef>
#include <vector>

class QLineEdit;
class QTimer;
class QWidget;
class CommandWait;
class DeviceListModel;
class DeviceListView;

class FindFilter : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(FindFilter)

public:
    /// The field and its shortcut are made children of `view`.
    FindFilter(DeviceListView *list, DeviceListModel *model, CommandWait &wait, QWidget *view);

    /// The delay between the last key typed into the find field and the list following it.
    static constexpr int kFindDelayMs = 150;

    QLineEdit *field() const { return m_find; }
    /// The find text the list follows now (the field's, once its pause has passed).
    const QString &text() const { return m_findText; }
    /// True when the find text hides table row `row`.
    bool isRowHidden(int row) const
    {
        return row >= 0 && std::size_t(row) < m_hidden.size() && m_hidden[std::size_t(row)];
    }
    int hiddenCount() const { return m_hiddenCount; }
    /// The stored text goes into the field, and the list follows it.
    void restore();
    /// The list follows the find field's text at once, without its pause (as Enter in it does).
    void findNow();
    /// Hides the rows that do not contain the find text and shows the others again; hidden rows
    /// leave the selection. Runs on its own after the field's pause, a rebuild, rows joining
    /// and written cells; nothing runs while the find text is empty and nothing is hidden.
    void applyFindFilter();
    /// The rows were rebuilt (every row shows again): the find text hides its rows anew.
    void rowsReset();
    /// Written texts may match the find text or no longer: one pass once the work returns.
    void findMayBeStale();

signals:
    /// A pass over every row has run; `leaving` are the rows it hid or showed again, which
    /// leave the selection.
    void filtered(const std::vector<int> &leaving);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void findTextEdited();
    /// Hides or shows rows first..last by the find text; returns whether any row changed.
    bool filterRows(int first, int last, std::vector<int> &leaving);
    void rowsInserted(int first, int last);

    DeviceListView *m_list;
    DeviceListModel *m_model;
    CommandWait &m_wait;
    QLineEdit *m_find = nullptr;
    QTimer *m_findTimer = nullptr;
    QString m_findText;           ///< the text the rows are filtered by; empty: none hidden
    std::vector<char> m_hidden;   ///< per table row: hidden by the find text (empty: none)
    int m_hiddenCount = 0;
    bool m_findQueued = false;    ///< a pass after written cells waits for control to return
    bool m_findDeferred = false;  ///< such a pass waits for the command that waits to end
};

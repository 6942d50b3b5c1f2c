#pragma once
// The device view: the find field, the device list and the parameter panel, top to bottom. It
// owns the kestrel::ViewCore that holds the table and routes every command, posted message and
// view timer; the list's model reads its texts from that table, row i showing entry i, in the
// table's one order (a title click sorts the table through the core). The view lays these out
// and wires them; each concern is a class of its own:
//
//   QtScreen       the Qt side of the core's Screen (list notifications, panel, boxes, cursor)
//   CommandWait    the nested wait loop, wake-ups, view timers, and input while a command waits
//   ColumnFitter   columns as wide as their texts
//   FindFilter     the find field, hiding the rows that do not contain its text
//   RowSelection   the selected rows the list shows, so a command never reaches a hidden row
//   RowMenu        the row menu: web page, copy, the commands on the selection
//   BatchSummary   the outcome of the last command, for the status bar
//   SortHeader     title clicks sort the table; the sort mark shows its order
//   ListStateStore sort, find text and widths kept in the settings, by column key

#include "ui/column_fitter.h"
#include "ui/device_list_view.h"

#include <QWidget>

#include <map>
#include <memory>
#include <vector>

class QAction;
class BatchSummary;
class CParamSetWnd;
class CommandWait;
class DeviceListModel;
class FindFilter;
class QtScreen;
class RowMenu;
class RowSelection;
class SortHeader;

namespace kestrel {
class ViewCore;
}

class CKestrelView : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY(CKestrelView)

public:
    explicit CKestrelView(QWidget *parent = nullptr);
    ~CKestrelView() override;

    static constexpr int kMinimumWidth = 480; ///< the panel wraps onto three lines
    static constexpr int kMinimumRows = 4;    ///< rows the list shows at the minimum size

    /// Sets the title, adds the columns when missing and runs a refresh (opens sockets).
    void initialUpdate();
    /// The window goes away: logs every device out and empties the table. Runs once.
    void windowDestroyed();

    /// The toolbar command `id` as an action, or nullptr; the frame places them.
    QAction *commandAction(int id) const;
    /// True while a command waits (the window then takes no input but the quit command).
    bool isWaiting() const;
    /// The one rule for what the operator asks of the window (a command, a title click, the row
    /// menu, a double click, keeping logins): it runs only while no command waits and the window
    /// has not gone. Input that arrives meanwhile is dropped.
    bool acceptsInput() const;
    /// The command that closes the window: the one input taken while a command waits.
    void setQuitAction(QAction *action);

    kestrel::ViewCore &core() { return *m_core; }
    /// The core's Screen, as this window implements it.
    QtScreen &screen() const { return *m_screen; }
    /// The outcome of the last command, as the status bar shows it.
    BatchSummary &summary() const { return *m_summary; }
    ColumnFitter &columnFitter() const { return *m_fitter; }
    FindFilter &find() const { return *m_find; }
    RowMenu &rowMenu() const { return *m_rowMenu; }

    // Forwarded to the screen, for the frame and the tests.
    int listRowCount() const;
    /// The text the list shows in a cell (its entry's); empty outside the shown rows.
    QString listText(int row, int column) const;
    int listSelectedCount() const;
    void listSelectAll();
    void listSelectRows(const std::vector<int> &rows);

    static constexpr int kMeasuredRowsAll = ColumnFitter::kMeasuredRowsAll;
    DeviceListView *deviceList() const { return m_list; }
    DeviceListModel *listModel() const { return m_model; }
    CParamSetWnd *paramPanel() const { return m_paramPanel; }

signals:
    /// The number of selected rows changed (or may have: the rows were rebuilt).
    void selectionCountChanged(int count);

public slots:
    /// Recomputes the enabled state of the fifteen command actions.
    void updateCommandStates();

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void createList();
    void createActions();
    void runCommand(int id);

    DeviceListModel *m_model = nullptr;
    DeviceListView *m_list = nullptr;
    CParamSetWnd *m_paramPanel = nullptr;
    CommandWait *m_wait = nullptr;
    FindFilter *m_find = nullptr;
    RowSelection *m_selection = nullptr;
    ColumnFitter *m_fitter = nullptr;
    BatchSummary *m_summary = nullptr;
    QtScreen *m_screen = nullptr;
    RowMenu *m_rowMenu = nullptr;
    SortHeader *m_sort = nullptr;
    std::map<int, QAction *> m_actions;
    bool m_windowDestroyed = false;
    bool m_shownOnce = false;

    // Declared last so that it goes first: its destructor may still reach the timers above
    // through the Screen.
    std::unique_ptr<kestrel::ViewCore> m_core;
};

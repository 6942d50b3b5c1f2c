#pragma once
// The device view: the find field, the device list and the parameter panel, top to bottom, and
// the Qt side of the core's Screen. It owns the kestrel::ViewCore that holds the table and routes
// every command, posted message and view timer; the list's model reads its texts from that
// table, row i showing entry i, in the table's one order (a title click sorts the table through
// the core). The find text only hides the rows that do not contain it; the selection functions
// report the selected rows the list shows, so a command never reaches a hidden row.
//
// Event discipline (all on the user-interface thread):
//   - wake() may be called from any thread; it queues one call of dispatchPosted.
//   - waitFor() runs everything except user input as it is posted, so the window keeps
//     painting (a nested event loop, ended by a watcher thread when the wait is over); mailbox
//     wake-ups and view-timer ticks that arrive meanwhile are held here and re-queued once the
//     outermost wait returns (the core also keeps them while a command runs and drains its
//     mailbox when the command ends).

#include "ui/device_list_view.h"
#include "ui/device_web_page.h"
#include "operations/screen.h"

#include <QWidget>

#include <map>
#include <memory>
#include <vector>

class QAction;
class QLineEdit;
class QMenu;
class QTimer;
class CParamSetWnd;
class DeviceListModel;

namespace kestrel {
class ViewCore;
}

class CKestrelView : public QWidget, public kestrel::Screen {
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
    /// True while a command waits inside waitFor().
    bool isWaiting() const { return m_waitDepth > 0; }
    /// The one command the operator can give while a command waits: closing the window (a
    /// running cycle then ends at once). Every other input to the window is dropped meanwhile.
    void setQuitAction(QAction *action) { m_quitAction = action; }
    /// The outcome of the last command on the devices still listed (batch commands, address
    /// change, connect), as the status bar shows it; empty while a command runs or none is left.
    QString batchSummary() const { return m_batchSummary; }

    kestrel::ViewCore &core() { return *m_core; }
    /// The text the list shows in a cell (its entry's); empty outside the shown rows.
    QString listText(int row, int column) const;
    /// Sizes a column to its title and its texts: every row of a list of up to
    /// kMeasuredRowsAll rows, otherwise the rows in sight, rows just written and kSampledRows
    /// rows spread over the list. An operator's own width is kept.
    void fitColumnToTexts(int column);
    /// Widens these columns where a row in sight needs it, and narrows none: rows that join
    /// the list below the rows in sight move no column and repaint nothing.
    void growColumnsToRowsInSight(const std::vector<int> &columns);

    static constexpr int kMeasuredRowsAll = 1000;
    static constexpr int kSampledRows = 500;
    DeviceListView *deviceList() const { return m_list; }
    DeviceListModel *listModel() const { return m_model; }
    CParamSetWnd *paramPanel() const { return m_paramPanel; }
    QLineEdit *findField() const { return m_find; }
    /// The find text the list follows now (the field's, once its pause has passed).
    const QString &findText() const { return m_findText; }
    /// True when the find text hides table row `row`.
    bool isRowHidden(int row) const
    {
        return row >= 0 && std::size_t(row) < m_hidden.size() && m_hidden[std::size_t(row)];
    }
    /// The list follows the find field's text at once, without its pause (as Enter in it does).
    void findNow();
    /// Hides the rows that do not contain the find text and shows the others again; hidden rows
    /// leave the selection. Runs on its own after the field's pause, a rebuild, rows joining
    /// and written cells; nothing runs while the find text is empty and nothing is hidden.
    void applyFindFilter();

    /// The delay between the last key typed into the find field and the list following it.
    static constexpr int kFindDelayMs = 150;
    /// Replaces what hands a device's web page to the browser (tests watch the URL).
    void setUrlOpener(kestrel::ui::UrlOpener opener) { m_openUrl = std::move(opener); }
    /// Opens the web page of the device in table row `row`; false when there is none to open.
    bool openWebPage(int row);

    // kestrel::Screen
    int listColumnCount() const override;
    void listInsertColumn(int column, const QString &title) override;
    int listRowCount() const override;
    void rowsReset(int rowCount) override;
    void cellsChanged(int firstRow, int lastRow, int firstColumn, int lastColumn) override;
    void cellRangesChanged(std::span<const kestrel::CellRange> ranges) override;
    bool listIsSelected(int row) const override;
    int listSelectedCount() const override;
    std::vector<int> listSelectedRows() const override;
    void listSelectAll() override;
    void listSelectRows(const std::vector<int> &rows) override;
    QString panelUser() const override;
    QString panelPassword() const override;
    std::uint32_t panelConfigIp() const override;
    std::uint32_t panelSubnetMask() const override;
    std::uint32_t panelGateway() const override;
    void setDeviceCount(int count) override;
    void setTitle(const QString &title) override;
    void messageBox(const QString &text, kestrel::MessageIcon icon, const QString &caption) override;
    kestrel::Answer question(const QString &text, const QString &caption, kestrel::Buttons buttons,
                             kestrel::MessageIcon icon,
                             kestrel::DefaultButton defaultButton = kestrel::DefaultButton::Affirmative) override;
    void setWaitCursor(bool on) override;
    void startTimer(int id, std::chrono::milliseconds period) override;
    void stopTimer(int id) override;
    void wake() override;
    void waitFor(kestrel::Completion &completion) override;
    void commandStateChanged() override;

signals:
    /// The number of selected rows changed (or may have: the rows were rebuilt).
    void selectionCountChanged(int count);
    /// The summary changed: "成功 …，失败 …，未连接 …" (with "不支持 …" when some device does not
    /// support the command), "已连接 …，未连接 …" after a connect, or empty.
    void batchSummaryChanged(const QString &text);

public slots:
    /// Recomputes the enabled state of the fifteen command actions.
    void updateCommandStates();

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createList();
    void createActions();
    void createFindField();
    void createContextMenu();
    void showContextMenu(const QPoint &position);
    void findTextEdited();
    void restoreListState();
    void showSortIndicator();
    void saveSortState() const;
    void copyColumnsOfSelection(int column);
    /// Hides or shows rows first..last by the find text; returns whether any row changed.
    bool filterRows(int first, int last, std::vector<int> &leaving);
    void deselectRows(const std::vector<int> &rows);
    void findMayBeStale();
    void runCommand(int id);
    void dispatchMailbox();
    void viewTimerFired(int id);
    void resumeDeferredWork();
    void fitWrittenColumns();
    void fitColumns(const std::vector<int> &columns, bool growOnly);
    void fitColumns(const std::vector<int> &columns, bool growOnly, const std::vector<int> &rows);
    std::vector<int> rowsToMeasure() const;
    std::vector<int> rowsInSight() const;
    void noteWrittenRows(int firstRow, int lastRow);
    void reportSelectionCount();
    /// How many devices command `id` changes or removes (-1: it asks nothing about devices).
    int devicesReached(int id) const;
    static bool summarises(int id);
    void beginSummary(int id);
    void endSummary();
    void forgetSummary();
    void summaryMayBeStale();
    void showSummary();
    void setBatchSummary(const QString &text);

    /// The last command the status bar sums up: the devices it reached and those it passed over,
    /// counted again, as the list shows them, whenever rows or their result cells change.
    struct Summary {
        int command = 0;             ///< 0: nothing to sum up
        bool running = false;        ///< the command runs; nothing is shown meanwhile
        bool awaitingFormat = false; ///< the command returned; a format it started still runs
        std::vector<std::uint64_t> reached;    ///< entries it ran on (a connect: tried)
        std::vector<std::uint64_t> passedOver; ///< selected entries not connected
        std::vector<int> reachedRows;          ///< while it runs: the rows of `reached`
        std::vector<char> written;             ///< while it runs, per row: result cell written
    };
    Summary m_summary;
    Summary m_summaryBefore; ///< while a command runs: the summary it replaced
    bool m_summaryQueued = false;
    QString m_batchSummary;

    DeviceListModel *m_model = nullptr;
    DeviceListView *m_list = nullptr;
    QLineEdit *m_find = nullptr;
    QTimer *m_findTimer = nullptr;
    QString m_findText;           ///< the text the rows are filtered by; empty: none hidden
    std::vector<char> m_hidden;   ///< per table row: hidden by the find text (empty: none)
    int m_hiddenCount = 0;
    bool m_findQueued = false;    ///< a pass after written cells waits for control to return
    bool m_findDeferred = false;  ///< such a pass waits for the command that waits to end
    QMenu *m_contextMenu = nullptr;
    std::map<int, QAction *> m_rowActions; ///< open, copy address/MAC/row, by string id
    std::uint64_t m_contextDevice = 0;      ///< the entry the row menu was opened on, or 0
    bool m_sortShown = false;               ///< the sort mark is on the title row
    kestrel::ui::UrlOpener m_openUrl;
    CParamSetWnd *m_paramPanel = nullptr;
    std::map<int, QAction *> m_actions;
    std::map<int, QTimer *> m_timers;

    int m_questionDevices = -1; ///< named by a question while a command runs; -1: none
    int m_waitDepth = 0;
    QAction *m_quitAction = nullptr;
    bool m_mailboxDeferred = false;
    std::vector<int> m_columnsToFit; ///< cells written outside a rebuild; fitted once control returns
    std::vector<int> m_rowsToFit;    ///< rows of those cells, at most kSampledRows
    /// The rows in sight while one piece of work writes cells (nothing scrolls meanwhile); looked
    /// up at its first write and forgotten once control returns.
    int m_sightTop = 0;
    int m_sightBottom = -1;
    bool m_sightKnown = false;
    bool m_fitInSightQueued = false;
    mutable int m_selectedCount = -1; ///< rows selected; -1 once the selection may have changed
    int m_waitCursorDepth = 0;
    bool m_windowDestroyed = false;
    bool m_shownOnce = false;

    // Declared last so that it goes first: its destructor may still reach the timers above
    // through the Screen.
    std::unique_ptr<kestrel::ViewCore> m_core;
};

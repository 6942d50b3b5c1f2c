#pragma once
// The main window: a menu bar (file commands, the fifteen device commands, About), one toolbar
// with the device commands above the device view (on a narrow window its groups of buttons wrap
// onto further toolbar lines), and a status bar with the outcome of the last batch command and
// the number of selected rows. Menus and toolbar share the view's actions, so that both follow
// one enable state. Geometry and toolbar state are kept in the settings.
//
// A refresh is shown as it runs: devices join the list as their replies are taken in, and the
// status bar says how many were found and how long the search waits for more, then the result.

#include <QMainWindow>

#include <atomic>
#include <vector>

class QLabel;
class QMenu;
class QTimer;
class QToolBar;
class CKestrelDoc;
class CKestrelView;

class CMainFrame : public QMainWindow {
    Q_OBJECT
    Q_DISABLE_COPY(CMainFrame)

public:
    explicit CMainFrame(QWidget *parent = nullptr);
    ~CMainFrame() override;

    /// The interface font, set application-wide at start-up.
    static QFont interfaceFont();

    CKestrelView *view() const { return m_view; }
    CKestrelDoc *document() const { return m_doc; }
    QToolBar *commandBar() const { return m_toolBar; }
    QMenu *fileMenu() const { return m_fileMenu; }
    QMenu *deviceMenu() const { return m_deviceMenu; }
    QMenu *helpMenu() const { return m_helpMenu; }

    /// The About box's text: versions of the tool, its device libraries and Qt, and the licence.
    static QString aboutText();

    /// Restores the saved geometry and toolbar state (before the window is first shown).
    void readSettings();

    /// Says, the first time only, that there is no keyring to keep devices' logins in; waits
    /// for a running command to end first.
    void tellNoKeyring();

    /// Toolbar lines a narrow window spreads the command groups over.
    static constexpr int kToolBarLines = 3;

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void createToolBar();
    /// Puts each group of commands on the first toolbar line with room for it.
    void layOutToolBars();
    void createFileActions();
    void createMenus();
    void createStatusBar();
    /// The search's state in the status bar, and the live rows it shows.
    void createSearchStatus();
    /// Takes in what the running search has found: new rows, the count, the state or result.
    void showSearchProgress();
    /// The search's result with `listed` devices in the list.
    void showListedCount(int listed);
    void writeSettings();
    /// The row menu's entries that keep a device's login in the keyring or forget it.
    void createCredentialEntries();
    void updateCredentialEntries();
    void keepCredentials();
    void forgetCredentials();

    void save();
    void print();
    void about();

    CKestrelDoc *m_doc = nullptr;
    CKestrelView *m_view = nullptr;
    QToolBar *m_toolBar = nullptr; ///< the first toolbar line; holds every command when wide enough
    std::vector<QToolBar *> m_toolBars;
    std::vector<std::vector<QAction *>> m_commandGroups;
    std::vector<int> m_lineOfGroup; ///< toolbar line of each command group, as last laid out
    std::vector<QAction *> m_fileActions; ///< save, print, exit
    QMenu *m_fileMenu = nullptr;
    QMenu *m_deviceMenu = nullptr;
    QMenu *m_helpMenu = nullptr;
    QLabel *m_summaryLabel = nullptr;
    QLabel *m_selectionLabel = nullptr;
    QLabel *m_searchLabel = nullptr;
    QTimer *m_searchClock = nullptr;       ///< counts the quiet period down while a cycle runs
    std::atomic<bool> m_progressQueued{false}; ///< a showSearchProgress call is queued
    bool m_searchResultShown = false; ///< the label holds a search's result, not its progress
    int m_searchPassedOver = 0;       ///< devices that search left out of the list
    QAction *m_keepCredentials = nullptr;
    QAction *m_forgetCredentials = nullptr;
    bool m_toldNoKeyring = false;
};

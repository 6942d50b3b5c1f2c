#pragma once
// The main window: one toolbar with the fifteen device commands above the device view (on a
// narrow window its groups of buttons wrap onto further toolbar lines). No menu
// bar and no status bar; save (the list as CSV) and print are reached by their standard keys,
// refresh also by F5. Geometry and toolbar state are kept in the settings.

#include <QMainWindow>

#include <vector>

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

    /// Restores the saved geometry and toolbar state (before the window is first shown).
    void readSettings();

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
    void writeSettings();

    void save();
    void print();

    CKestrelDoc *m_doc = nullptr;
    CKestrelView *m_view = nullptr;
    QToolBar *m_toolBar = nullptr; ///< the first toolbar line; holds every command when wide enough
    std::vector<QToolBar *> m_toolBars;
    std::vector<std::vector<QAction *>> m_commandGroups;
    std::vector<int> m_lineOfGroup; ///< toolbar line of each command group, as last laid out
};

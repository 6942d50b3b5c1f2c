#pragma once
// The main window: one toolbar with the fifteen device commands above the device view. No menu
// bar and no status bar; new, open, save (the list as CSV) and print are reached by their
// standard keys only. Geometry and toolbar state are kept in the settings.

#include <QMainWindow>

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

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void createToolBar();
    void createFileActions();
    void writeSettings();

    void newFile();
    void open();
    void save();
    void print();

    CKestrelDoc *m_doc = nullptr;
    CKestrelView *m_view = nullptr;
    QToolBar *m_toolBar = nullptr;
};

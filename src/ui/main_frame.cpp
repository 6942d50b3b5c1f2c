#include "ui/main_frame.h"

#include "platform/settings.h"
#include "platform/string_table.h"
#include "ui/device_list_csv.h"
#include "ui/device_list_printer.h"
#include "ui/icons.h"
#include "ui/kestrel_doc.h"
#include "ui/kestrel_view.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrinter>
#include <QSettings>
#include <QTimer>
#include <QToolBar>

using namespace kestrel;

namespace {

// Window-framework keys, kept apart from the application's own settings table.
const QString kGeometryKey = QStringLiteral("MainFrame/Geometry");
const QString kStateKey = QStringLiteral("MainFrame/State");

constexpr QSize kToolbarIconSize(48, 24);
constexpr QSize kDefaultSize(1000, 600);

bool startsGroup(int commandId)
{
    // A separator stands before each of these.
    return commandId == ID_CONNECT_ALL || commandId == ID_SYNC_TIME || commandId == ID_ALARM_OUT_ON
        || commandId == ID_TALK_ON || commandId == ID_DHCP_ON;
}

} // namespace

CMainFrame::CMainFrame(QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("mainFrame"));
    setWindowIcon(ui::applicationIcon());
    setContextMenuPolicy(Qt::NoContextMenu);

    m_doc = new CKestrelDoc(this);
    m_view = new CKestrelView(this);
    setCentralWidget(m_view);
    connect(m_doc, &CKestrelDoc::reinitialised, m_view, &CKestrelView::initialUpdate);

    createToolBar();
    createFileActions();
    resize(kDefaultSize);
}

CMainFrame::~CMainFrame() = default;

QFont CMainFrame::interfaceFont()
{
    // The face the tool was designed with; where it is missing, fontconfig picks the system
    // sans font, and the CJK fallback draws the Chinese texts.
    QFont font(QStringLiteral("Microsoft Sans Serif"), 9);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

void CMainFrame::createToolBar()
{
    m_toolBar = new QToolBar(loadString(str::ToolbarTitle), this);
    m_toolBar->setObjectName(QStringLiteral("toolBar"));
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setAllowedAreas(Qt::TopToolBarArea);
    m_toolBar->setIconSize(kToolbarIconSize);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    for (const int id : kToolbarCommands) {
        if (startsGroup(id))
            m_toolBar->addSeparator();
        m_toolBar->addAction(m_view->commandAction(id));
    }
    addToolBar(Qt::TopToolBarArea, m_toolBar);
}

void CMainFrame::createFileActions()
{
    struct FileCommand {
        const char *name;
        QKeySequence::StandardKey key;
        void (CMainFrame::*slot)();
    };
    static constexpr FileCommand kCommands[] = {
        {"actionNew", QKeySequence::New, &CMainFrame::newFile},
        {"actionOpen", QKeySequence::Open, &CMainFrame::open},
        {"actionSave", QKeySequence::Save, &CMainFrame::save},
        {"actionPrint", QKeySequence::Print, &CMainFrame::print},
    };
    for (const FileCommand &command : kCommands) {
        auto *action = new QAction(this);
        action->setObjectName(QLatin1String(command.name));
        action->setShortcut(command.key);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, command.slot);
        addAction(action);
    }
}

void CMainFrame::readSettings()
{
    QSettings settings(Settings::organisation(), Settings::application());
    const QByteArray geometry = settings.value(kGeometryKey).toByteArray();
    if (geometry.isEmpty() || !restoreGeometry(geometry))
        resize(kDefaultSize);
    restoreState(settings.value(kStateKey).toByteArray());
    m_toolBar->show();
}

void CMainFrame::writeSettings()
{
    QSettings settings(Settings::organisation(), Settings::application());
    settings.setValue(kGeometryKey, saveGeometry());
    settings.setValue(kStateKey, saveState());
}

void CMainFrame::closeEvent(QCloseEvent *event)
{
    // A waiting command is still on the stack; the window goes once it has returned. A
    // broadcast cycle it waits for ends at once, so that is a moment away.
    if (m_view->isWaiting() || m_view->core().busy()) {
        m_view->core().stopRunningCycle();
        QTimer::singleShot(50, this, &QWidget::close);
        event->ignore();
        return;
    }
    writeSettings();
    m_view->windowDestroyed();
    event->accept();
}

void CMainFrame::newFile()
{
    m_doc->newDocument();
}

void CMainFrame::open()
{
    const QString path = QFileDialog::getOpenFileName(this);
    if (!path.isEmpty())
        m_doc->openDocument(path);
}

void CMainFrame::save()
{
    const QString caption = loadString(str::SaveListCaption);
    const QString path = QFileDialog::getSaveFileName(this, caption, QString(), QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty())
        return;
    if (QFileInfo::exists(path)
        && m_view->question(loadString(str::ReplaceFileQuestion), caption, Buttons::YesNo, MessageIcon::Question)
            != Answer::Yes)
        return;
    const FileWriteResult result = saveDeviceListCsv(*m_view->listModel(), path);
    if (!result.ok) {
        const QString text = formatString(str::WriteFileFailed, {QDir::toNativeSeparators(path)});
        m_view->messageBox(text + QLatin1Char('\n') + result.error, MessageIcon::Error, caption);
    }
}

void CMainFrame::print()
{
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted)
        printDeviceList(*m_view->listModel(), printer, font());
}

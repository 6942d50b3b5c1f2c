/*
 * Builds the main window around one document and one view, and connects the view's commands, the
 * search and the keyring to menus, toolbars and status bar. The view's actions are grouped once,
 * and toolbars and device menu then show the same action objects. Search progress may be announced
 * on any thread; the listener only queues a call, and the window's own thread takes in the replies
 * and updates list and label. A clock repeats that call while the search runs, so the countdown
 * moves without new replies. Closing and the missing-keyring message are put off by timers until a
 * running command has returned.
 */
#include "ui/main_frame.h"

#include "platform/settings.h"
#include "platform/string_table.h"
#include "ui/batch_summary.h"
#include "ui/column_fitter.h"
#include "ui/device_list_csv.h"
#include "ui/device_list_model.h"
#include "ui/device_list_printer.h"
#include "ui/icons.h"
#include "ui/kestrel_doc.h"
#include "ui/kestrel_view.h"
#include "ui/qt_screen.h"
#include "operations/kept_credentials.h"
#include "view/batch_commands.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>
#include <QTimer>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <utility>

using namespace kestrel;

namespace {

constexpr QSize kToolbarIconSize(48, 24);
constexpr QSize kDefaultSize(1000, 600);

bool startsGroup(int commandId)
{
    // A separator stands before the connect commands and before each group of batch commands.
    if (commandId == ID_CONNECT_ALL)
        return true;
    // An id that is no batch command gives null here and so starts no group.
    const BatchCommand *batch = findBatchCommand(commandId);
    return batch && batch->startsGroup;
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

    // The order counts. createToolBar fills m_commandGroups and createFileActions fills
    // m_fileActions, and createMenus reads both. createSearchStatus puts its label in front of the
    // one made by createStatusBar.
    createToolBar();
    createFileActions();
    createMenus();
    createStatusBar();
    createSearchStatus();
    createCredentialEntries();
    resize(kDefaultSize);
    layOutToolBars();
}

// The view is a child widget, deleted by the base class after this class's own members are gone.
// The listener captures `this` and writes m_progressQueued, so it has to be detached here, while
// both still exist.
CMainFrame::~CMainFrame()
{
    // The receiver may still tell of replies until the view's core has gone.
    m_view->core().setSearchProgressListener(nullptr);
}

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
    // One toolbar holds every command while the window is wide enough. A narrower window moves
    // whole groups of buttons onto further toolbar lines below it, so that every command stays
    // in view; the overflow button of a single toolbar would unfold over the list instead.
    for (int line = 0; line < kToolBarLines; ++line) {
        auto *bar = new QToolBar(loadString(str::ToolbarTitle), this);
        // saveState and restoreState tell toolbars apart by object name, so each line needs its
        // own, the same in every run: toolBar, toolBar2, toolBar3.
        bar->setObjectName(line == 0 ? QStringLiteral("toolBar") : QStringLiteral("toolBar%1").arg(line + 1));
        bar->setMovable(false);
        bar->setFloatable(false);
        bar->setAllowedAreas(Qt::TopToolBarArea);
        bar->setIconSize(kToolbarIconSize);
        bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
        bar->setContextMenuPolicy(Qt::PreventContextMenu);
        // The break makes each further bar start a line of its own instead of joining the one
        // before it.
        if (line > 0)
            addToolBarBreak(Qt::TopToolBarArea);
        addToolBar(Qt::TopToolBarArea, bar);
        m_toolBars.push_back(bar);
    }
    m_toolBar = m_toolBars.front();

    std::vector<QAction *> group;
    // A group is stored when the next one starts, and std::exchange leaves `group` empty for it.
    // The emptiness test keeps the first command from storing an empty group, and the last group
    // is stored after the loop, as no later command does it.
    for (const int id : kToolbarCommands) {
        if (startsGroup(id) && !group.empty())
            m_commandGroups.push_back(std::exchange(group, {}));
        group.push_back(m_view->commandAction(id));
    }
    m_commandGroups.push_back(group);
    layOutToolBars();
}

void CMainFrame::layOutToolBars()
{
    // front() below needs at least one toolbar, and a resize event could come before createToolBar
    // has made any.
    if (m_toolBars.empty())
        return;
    // Widths as the toolbar lays them out: buttons of one size, separators, and the margins.
    QToolBar *first = m_toolBars.front();
    const int spacing = first->style()->pixelMetric(QStyle::PM_ToolBarItemSpacing, nullptr, first);
    const int margins = 2 * (first->style()->pixelMetric(QStyle::PM_ToolBarItemMargin, nullptr, first)
                             + first->style()->pixelMetric(QStyle::PM_ToolBarFrameWidth, nullptr, first));
    const int separator = first->style()->pixelMetric(QStyle::PM_ToolBarSeparatorExtent, nullptr, first) + spacing;
    // A button that is never shown, set up like those on the bars, gives the width under the
    // current style even while the bars are still empty. The first group must hold a command,
    // whose icon is used.
    QToolButton probe;
    probe.setIconSize(kToolbarIconSize);
    probe.setToolButtonStyle(Qt::ToolButtonIconOnly);
    probe.setAutoRaise(true);
    probe.setIcon(m_commandGroups.front().front()->icon());
    const int button = probe.sizeHint().width() + spacing;
    // At least 1, so that a very narrow window does not give a negative width.
    const int available = std::max(1, width() - margins - 4);

    // Whole groups, greedily, onto as few lines as there are.
    std::vector<int> lineOfGroup;
    int line = 0;
    int used = 0;
    for (const auto &group : m_commandGroups) {
        const int w = int(group.size()) * button;
        if (used > 0 && used + separator + w > available && line + 1 < kToolBarLines) {
            ++line;
            used = 0;
        }
        used += (used > 0 ? separator : 0) + w;
        lineOfGroup.push_back(line);
    }
    // Most steps of a resize change no group's line, and the bars are then left as they are.
    if (lineOfGroup == m_lineOfGroup)
        return;
    m_lineOfGroup = lineOfGroup;

    // Every bar is emptied before any is filled, since a group may move in either direction.
    // clear() takes the actions off the bar without deleting them, so the device menu keeps its
    // entries.
    for (QToolBar *bar : m_toolBars)
        bar->clear();
    for (std::size_t g = 0; g < m_commandGroups.size(); ++g) {
        QToolBar *bar = m_toolBars[std::size_t(lineOfGroup[g])];
        if (!bar->actions().isEmpty())
            bar->addSeparator();
        for (QAction *action : m_commandGroups[g])
            bar->addAction(action);
    }
    // Lines without commands are hidden so that they take no height from the list; the first stays
    // in any case.
    for (std::size_t i = 0; i < m_toolBars.size(); ++i)
        m_toolBars[i]->setVisible(i == 0 || !m_toolBars[i]->actions().isEmpty());
}

void CMainFrame::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    layOutToolBars();
}

void CMainFrame::createFileActions()
{
    struct FileCommand {
        const char *name;
        int text;
        QKeyCombination key;
        void (CMainFrame::*slot)();
    };
    // There is no document to start anew or to open: the list comes from the network only.
    static constexpr FileCommand kCommands[] = {
        {"actionSave", str::SaveListCommand, Qt::CTRL | Qt::Key_S, &CMainFrame::save},
        {"actionPrint", str::PrintCommand, Qt::CTRL | Qt::Key_P, &CMainFrame::print},
        {"actionExit", str::ExitCommand, Qt::CTRL | Qt::Key_Q, nullptr},
    };
    for (const FileCommand &command : kCommands) {
        auto *action = new QAction(loadString(command.text), this);
        action->setObjectName(QLatin1String(command.name));
        action->setShortcut(QKeySequence(command.key));
        action->setShortcutContext(Qt::WindowShortcut);
        // A command without a slot closes the window, so Exit goes through closeEvent just like
        // the window's close button.
        if (command.slot)
            connect(action, &QAction::triggered, this, command.slot);
        else
            connect(action, &QAction::triggered, this, &QWidget::close);
        addAction(action);
        m_fileActions.push_back(action);
    }
    // The exit command must stay last in kCommands: it is found by position here, and createMenus
    // sets its separator before the last action.
    m_fileActions.back()->setMenuRole(QAction::QuitRole);
    m_view->setQuitAction(m_fileActions.back());
}

void CMainFrame::createMenus()
{
    QMenuBar *bar = menuBar();
    bar->setObjectName(QStringLiteral("menuBar"));

    m_fileMenu = bar->addMenu(loadString(str::MenuFile));
    m_fileMenu->setObjectName(QStringLiteral("fileMenu"));
    for (QAction *action : m_fileActions) {
        if (action == m_fileActions.back())
            m_fileMenu->addSeparator();
        m_fileMenu->addAction(action);
    }

    // The toolbar's own actions, in toolbar order and groups.
    m_deviceMenu = bar->addMenu(loadString(str::MenuDevice));
    m_deviceMenu->setObjectName(QStringLiteral("deviceMenu"));
    for (const auto &group : m_commandGroups) {
        if (!m_deviceMenu->actions().isEmpty())
            m_deviceMenu->addSeparator();
        for (QAction *action : group)
            m_deviceMenu->addAction(action);
    }

    m_helpMenu = bar->addMenu(loadString(str::MenuHelp));
    m_helpMenu->setObjectName(QStringLiteral("helpMenu"));
    auto *aboutAction = m_helpMenu->addAction(loadString(str::AboutCommand), this, &CMainFrame::about);
    aboutAction->setObjectName(QStringLiteral("actionAbout"));
    aboutAction->setMenuRole(QAction::AboutRole);

    // Tool tips name the keys that reach a command.
    for (QMenu *menu : {m_fileMenu, m_deviceMenu, m_helpMenu})
        for (QAction *action : menu->actions()) {
            if (action->isSeparator())
                continue;
            // The tip is read before it is replaced, and a second pass over the same action would
            // add the keys twice, so this runs once, after all menus are filled. Toolbar buttons
            // show the new text too, as they share the actions.
            const QString tip = action->toolTip();
            if (!action->shortcut().isEmpty())
                action->setToolTip(formatString(str::ToolTipWithShortcut,
                                                {tip, action->shortcut().toString(QKeySequence::NativeText)}));
        }
}

void CMainFrame::createStatusBar()
{
    QStatusBar *bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    m_summaryLabel = new QLabel(bar);
    m_summaryLabel->setObjectName(QStringLiteral("batchSummary"));
    m_summaryLabel->setTextFormat(Qt::PlainText);
    // The stretch gives the summary all spare width. Widgets added this way are covered while
    // showMessage shows a temporary text; the permanent label added below stays in view.
    bar->addWidget(m_summaryLabel, 1);
    m_selectionLabel = new QLabel(bar);
    m_selectionLabel->setObjectName(QStringLiteral("selectedRows"));
    m_selectionLabel->setTextFormat(Qt::PlainText);
    bar->addPermanentWidget(m_selectionLabel);

    auto showSelection = [this](int count) {
        m_selectionLabel->setText(formatString(str::SelectedRows, {QString::number(count)}));
    };
    // Gives the label its text before the first selectionCountChanged arrives.
    showSelection(0);
    connect(m_view, &CKestrelView::selectionCountChanged, this, showSelection);
    connect(&m_view->summary(), &BatchSummary::textChanged, m_summaryLabel, &QLabel::setText);
}

void CMainFrame::createSearchStatus()
{
    m_searchLabel = new QLabel(statusBar());
    m_searchLabel->setObjectName(QStringLiteral("searchStatus"));
    m_searchLabel->setTextFormat(Qt::PlainText);
    // Index 0 places it to the left of the batch summary.
    statusBar()->insertWidget(0, m_searchLabel);
    m_searchClock = new QTimer(this);
    m_searchClock->setObjectName(QStringLiteral("searchClock"));
    m_searchClock->setInterval(250);
    // Once a search has ended, the count follows the rows the list keeps (a delete removes some).
    auto rowsChanged = [this] {
        // While a search runs, showSearchProgress writes the label itself, and a model reset must
        // not put a result text in its place.
        if (m_searchResultShown)
            showListedCount(m_view->listRowCount());
    };
    connect(m_view->listModel(), &QAbstractItemModel::modelReset, this, rowsChanged);
    connect(m_view->listModel(), &QAbstractItemModel::rowsRemoved, this, rowsChanged);
    connect(m_searchClock, &QTimer::timeout, this, &CMainFrame::showSearchProgress);
    // The listener touches no widget: it sets the atomic flag and posts to this object's thread.
    // exchange returns the old value, so only the caller that finds it false queues a call.
    m_view->core().setSearchProgressListener([this] {
        // Any thread, the receiver's among them: one queued call at a time, however many
        // batches are told before it runs.
        if (!m_progressQueued.exchange(true))
            QMetaObject::invokeMethod(this, &CMainFrame::showSearchProgress, Qt::QueuedConnection);
    });
}

void CMainFrame::showSearchProgress()
{
    using Stage = Refresh::Progress::Stage;
    // Cleared before the replies are taken in. A batch announced from here on queues another call;
    // cleared afterwards, one arriving in between would find the flag still set and wait for the
    // next clock tick or batch.
    m_progressQueued.store(false);
    const Refresh::Progress progress = m_view->core().takeInSearchReplies();
    // With no search there is nothing to count down, and the label keeps the text it has.
    if (progress.stage == Stage::Idle) {
        m_searchClock->stop();
        return;
    }
    if (progress.stage == Stage::Done) {
        // The intake has rebuilt the rows and counted them.
        m_searchClock->stop();
        // Kept for later calls of showListedCount, which rowsChanged makes when rows go, and set
        // before the call below because that reads it.
        m_searchPassedOver = progress.passedOver;
        m_searchResultShown = true;
        showListedCount(progress.found);
        return;
    }
    m_searchResultShown = false;
    if (progress.stage == Stage::Searching) {
        // The devices taken in lead the table, in order of arrival; later the core rebuilds the
        // rows itself, sorted.
        DeviceListModel *model = m_view->listModel();
        // The count from before tells whether rows were added, so that the columns are measured
        // again only then and not at every clock tick.
        const int shown = model->rowCount();
        model->showMoreRows(progress.rows);
        if (model->rowCount() != shown)
            m_view->columnFitter().growColumnsToRowsInSight({ColIp, ColPort, ColMac, ColType, ColName});
    }
    m_view->screen().setDeviceCount(progress.found);
    const QString found = QString::number(progress.found);
    if (progress.stage == Stage::Searching && progress.quietEnds) {
        // Rounded up, so 2.1 seconds left shows as 3 and 0 appears only once the time is up. A
        // deadline already passed gives 0 or a negative number, which max turns into 0. The steady
        // clock keeps the countdown right when the system time is changed.
        const auto left = *progress.quietEnds - std::chrono::steady_clock::now();
        const auto seconds = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
        m_searchLabel->setText(formatString(str::SearchRunning, {found, QString::number(seconds)}));
    } else {
        // Also reached while searching when no end of the quiet period is set, since there is then
        // nothing to count down.
        m_searchLabel->setText(formatString(str::SearchAwaitingResults, {found}));
    }
    // start() on a running timer begins its interval anew, so each batch taken in puts the next
    // tick 250 ms off.
    if (progress.stage == Stage::Searching)
        m_searchClock->start();
    else
        m_searchClock->stop();
}

void CMainFrame::showListedCount(int listed)
{
    // With 12 devices listed and 3 passed over the text gets 12 and 3; after two rows are deleted
    // it gets 10 and 3, as the second number belongs to the search and not to the list.
    m_searchLabel->setText(m_searchPassedOver > 0
                               ? formatString(str::SearchResultPassedOver,
                                              {QString::number(listed), QString::number(m_searchPassedOver)})
                               : formatString(str::SearchResult, {QString::number(listed)}));
}

QString CMainFrame::aboutText()
{
    const QString version = QStringLiteral(KESTREL_VERSION);
    QString licence = QStringLiteral(KESTREL_LICENSE);
    if (licence.isEmpty())
        licence = loadString(str::LicenceUnspecified);
    // The values fill the text's places in this order, so the version is given three times.
    // qVersion() names the Qt library loaded at run time, not the one built against.
    return formatString(str::AboutText,
                        {version, licence, version, version, QString::fromLatin1(qVersion())});
}

void CMainFrame::about()
{
    QMessageBox box(QMessageBox::Information, loadString(str::AboutCommand), aboutText(), QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("aboutBox"));
    box.setTextFormat(Qt::PlainText);
    box.setIconPixmap(windowIcon().pixmap(QSize(64, 64)));
    box.exec();
}

void CMainFrame::readSettings()
{
    // A first start has no saved geometry, and restoreGeometry returns false for data it cannot
    // use; both lead to the default size.
    const QByteArray geometry = Settings::value(SettingKey::WindowGeometry).toByteArray();
    if (geometry.isEmpty() || !restoreGeometry(geometry))
        resize(kDefaultSize);
    restoreState(Settings::value(SettingKey::WindowState).toByteArray());
    // The toolbar lines follow the width, whatever the saved state says about them.
    m_lineOfGroup.clear();
    layOutToolBars();
}

void CMainFrame::writeSettings()
{
    Settings::setValue(SettingKey::WindowGeometry, saveGeometry());
    Settings::setValue(SettingKey::WindowState, saveState());
}

void CMainFrame::closeEvent(QCloseEvent *event)
{
    // A waiting command is still on the stack; the window goes once it has returned. A
    // broadcast cycle it waits for ends at once, so that is a moment away.
    if (m_view->isWaiting() || m_view->core().loop().busy()) {
        // The later close() comes back into this handler, every 50 ms until neither test holds.
        // Only the pass that accepts the event writes the settings and tells the view.
        m_view->core().cycle().stop();
        QTimer::singleShot(50, this, &QWidget::close);
        event->ignore();
        return;
    }
    writeSettings();
    m_view->windowDestroyed();
    event->accept();
}

void CMainFrame::save()
{
    const QString caption = loadString(str::SaveListCaption);
    QString folder = Settings::value(SettingKey::SaveFolder).toString();
    // A remembered folder that has since been removed or is not mounted gives way to the documents
    // folder.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString suggested = QDir(folder).filePath(defaultCsvFileName(QDateTime::currentDateTime()));
    // The dialog's own overwrite question is off because it would test the name as typed: for
    // "cameras" it would not notice an existing cameras.csv.
    const QString chosen = QFileDialog::getSaveFileName(this, caption, suggested, loadString(str::CsvFilter), nullptr,
                                                        QFileDialog::DontConfirmOverwrite);
    if (chosen.isEmpty())
        return;
    // The suffix is added before the existence check, so that the question names the right file.
    const QString path = withCsvSuffix(chosen);
    // Stored before the replace question, so the folder is remembered even when the operator
    // answers No or the writing fails.
    Settings::setValue(SettingKey::SaveFolder, QFileInfo(path).absolutePath());
    if (QFileInfo::exists(path)
        && m_view->screen().question(loadString(str::ReplaceFileQuestion), caption, Buttons::YesNo, MessageIcon::Question)
            != Answer::Yes)
        return;
    const FileWriteResult result = saveDeviceListCsv(*m_view->listModel(), path);
    if (!result.ok) {
        const QString text = formatString(str::WriteFileFailed, {QDir::toNativeSeparators(path)});
        m_view->screen().messageBox(text + QLatin1Char('\n') + result.error, MessageIcon::Error, caption);
    }
}

void CMainFrame::print()
{
    QPrinter printer(QPrinter::HighResolution);
    // The dialog puts the operator's choices into `printer`, which is then handed on to the
    // printing; cancelling prints nothing.
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted)
        printDeviceList(*m_view->listModel(), printer, font());
}

// --- devices' own logins ---------------------------------------------------------------

void CMainFrame::createCredentialEntries()
{
    // The menu is looked up by object name. Without it the two actions stay null, which does no
    // harm, since updateCredentialEntries is connected only once both exist.
    auto *menu = m_view->findChild<QMenu *>(QStringLiteral("listContextMenu"));
    if (!menu)
        return;
    m_keepCredentials = new QAction(loadString(str::KeepCredentialsCommand), this);
    m_keepCredentials->setObjectName(QStringLiteral("actionKeepCredentials"));
    m_forgetCredentials = new QAction(loadString(str::ForgetCredentialsCommand), this);
    m_forgetCredentials->setObjectName(QStringLiteral("actionForgetCredentials"));
    connect(m_keepCredentials, &QAction::triggered, this, &CMainFrame::keepCredentials);
    connect(m_forgetCredentials, &QAction::triggered, this, &CMainFrame::forgetCredentials);
    // After the connect command, which the login belongs to.
    QAction *before = nullptr;
    // With the connect command at index 2 of 6, the entries go in before index 3. If it is last or
    // not in the menu, `before` stays null and insertActions appends them at the end.
    const QList<QAction *> actions = menu->actions();
    if (const qsizetype at = actions.indexOf(m_view->commandAction(ID_CONNECT_SELECTED)); at >= 0 && at + 1 < actions.size())
        before = actions.at(at + 1);
    menu->insertActions(before, {m_keepCredentials, m_forgetCredentials});
    connect(menu, &QMenu::aboutToShow, this, &CMainFrame::updateCredentialEntries);
}

void CMainFrame::updateCredentialEntries()
{
    // Keep: a selected device logged in by the last connect (with the panel's values or its
    // own). Forget: any selected device. Neither without a keyring.
    CredentialStore *store = m_view->core().connections().credentialStore();
    // Both start false, so a missing keyring, a busy view or an empty selection disables both
    // entries.
    bool anyLoggedIn = false;
    bool anySelected = false;
    if (store && store->available() && m_view->acceptsInput()) {
        for (const DeviceEntry *entry : m_view->core().rows().selectedEntries()) {
            anySelected = true;
            anyLoggedIn = anyLoggedIn || m_view->core().connections().credentialsInUse(*entry).has_value();
        }
    }
    m_keepCredentials->setEnabled(anyLoggedIn);
    m_forgetCredentials->setEnabled(anySelected);
}

void CMainFrame::keepCredentials()
{
    // Tested again because the entries were enabled when the menu opened, and the view may have
    // stopped taking input since.
    CredentialStore *store = m_view->core().connections().credentialStore();
    if (!store || !m_view->acceptsInput())
        return;
    // The keyring writes each entry to disk: some tens of milliseconds per device.
    m_view->screen().setWaitCursor(true);
    const KeptCredentialsOutcome outcome = keepCredentialsInUse(m_view->core().connections(), *store, m_view->screen(),
                                                                m_view->core().rows().selectedEntries());
    // The wait cursor is taken back before a message box can open and wait for the operator. Both
    // outcomes can be reported: with 3 logins kept and 2 failed, the status bar says 3 and the box
    // says 2.
    m_view->screen().setWaitCursor(false);
    if (outcome.changed > 0)
        statusBar()->showMessage(formatString(str::CredentialsKept, {QString::number(outcome.changed)}), 5000);
    // Without a keyring the operator has been told already (tellNoKeyring).
    if (outcome.failed > 0 && store->available())
        m_view->screen().messageBox(formatString(str::CredentialsNotKept, {QString::number(outcome.failed)}),
                           MessageIcon::Warning, QString());
}

void CMainFrame::forgetCredentials()
{
    CredentialStore *store = m_view->core().connections().credentialStore();
    if (!store || !m_view->acceptsInput())
        return;
    m_view->screen().setWaitCursor(true);
    // The namespace is needed: inside this class the plain name finds the member function, which
    // takes no arguments.
    const KeptCredentialsOutcome outcome =
        kestrel::forgetCredentials(*store, m_view->screen(), m_view->core().rows().selectedEntries());
    m_view->screen().setWaitCursor(false);
    if (outcome.changed > 0)
        statusBar()->showMessage(formatString(str::CredentialsForgotten, {QString::number(outcome.changed)}), 5000);
}

void CMainFrame::tellNoKeyring()
{
    if (m_toldNoKeyring)
        return;
    // Calls itself again every 100 ms until the command has returned. Several calls may be pending
    // at once; the first to get through sets the flag, and the others end at the test above.
    if (m_view->isWaiting()) {
        // Found out during a connect: say it once the command has ended.
        QTimer::singleShot(100, this, &CMainFrame::tellNoKeyring);
        return;
    }
    // Set before the box opens, so that a call arriving while it is on screen does not open a
    // second one.
    m_toldNoKeyring = true;
    m_view->screen().messageBox(loadString(str::NoKeyring), MessageIcon::Information, QString());
}

// The main frame: toolbar layout, tool tips and pictures, the enable rules of the fifteen
// commands, the file keys and the saved window state.

#include "gui_test_support.h"

#include "platform/settings.h"
#include "ui/icons.h"
#include "ui/kestrel_view.h"
#include "ui/batch_summary.h"
#include "ui/column_fitter.h"
#include "ui/find_filter.h"
#include "ui/qt_screen.h"
#include "ui/row_menu.h"
#include "ui/main_frame.h"
#include "ui/param_set_wnd.h"
#include "ui/device_list_view.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QMenuBar>
#include <QPixmap>
#include <QScopeGuard>
#include <QSettings>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>

using namespace kestrel;

// Each test builds its own CMainFrame, so widget state does not pass from one test to the next,
// and reaches the widgets through object names, command ids and the view. The tables in the _data
// slots feed the slot of the same name, one run per row. The tests that need devices first insert
// the columns, then fill rows, and only then select or measure. Those that need focus or real
// geometry show the frame and wait until it is exposed. State that outlives a frame goes through
// QSettings, which one test checks to lie below the run's own configuration folder.
class TestMainFrame : public QObject {
    Q_OBJECT

private slots:
    void toolbarOrderAndSeparators();
    void toolbarIsFixed();
    void commandToolTipsAndPictures_data();
    void commandToolTipsAndPictures();
    void applicationIconRenders();
    void enableRules_data();
    void enableRules();
    void fileKeys_data();
    void fileKeys();
    void noNewOrOpenKeys();
    void refreshAndDeleteKeys();
    void geometryAndToolbarStateAreRestored();
    void settingsStayInTheRunsOwnFolder();
    void smallWindowsKeepThePanelAndSomeRows_data();
    void smallWindowsKeepThePanelAndSomeRows();
};

// Flattens the bar into one list of names with "|" for each separator, so a single comparison
// covers order, grouping and completeness: 15 commands and 5 separators give 20 entries. A command
// added, moved or regrouped must be changed here too.
void TestMainFrame::toolbarOrderAndSeparators()
{
    CMainFrame frame;
    QStringList layout;
    for (QAction *action : frame.commandBar()->actions())
        layout << (action->isSeparator() ? QStringLiteral("|") : action->objectName());
    const QStringList expected = {
        "actionRefresh", "actionSetIp", "|", "actionConnectAll", "actionConnectSelected", "actionDelete", "|",
        "actionSyncTime", "actionDiskState", "actionFormatDisk", "actionRestoreFactory", "|", "actionAlarmOutOn", "actionAlarmOutOff", "|",
        "actionTalkOn", "actionTalkOff", "|", "actionDhcpOn", "actionDhcpOff",
    };
    QCOMPARE(layout, expected);
}

void TestMainFrame::toolbarIsFixed()
{
    CMainFrame frame;
    // The bar is looked up by object name and not just through commandBar(), because QMainWindow
    // uses that name to recognise a toolbar when it saves and restores its state. Renaming it
    // would orphan a stored layout.
    QToolBar *bar = frame.findChild<QToolBar *>(QStringLiteral("toolBar"));
    QVERIFY(bar);
    QCOMPARE(bar, frame.commandBar());
    QCOMPARE(bar->windowTitle(), QStringLiteral("标准"));
    QVERIFY(!bar->isMovable());
    QVERIFY(!bar->isFloatable());
    // The picture test asks the icons for this same size, so the two must change together.
    QCOMPARE(bar->iconSize(), QSize(48, 24));
    QCOMPARE(frame.toolBarArea(bar), Qt::TopToolBarArea);
}

// The ids are written as plain numbers, so a renumbered command fails here even if its constant is
// changed everywhere else. They run from 32771 to 32786, and 32780 has no row.
void TestMainFrame::commandToolTipsAndPictures_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("refresh") << 32771 << "刷新设备 (F5)";
    QTest::newRow("modify_ip") << 32772 << "修改IP";
    QTest::newRow("connect_all") << 32773 << "连接所有设备";
    QTest::newRow("connect_selected") << 32774 << "连接选中设备";
    QTest::newRow("delete") << 32775 << "删除设备 (Del)";
    QTest::newRow("sync_time") << 32776 << "校时";
    QTest::newRow("disk_state") << 32777 << "刷新SD卡状态";
    QTest::newRow("format") << 32778 << "格式化SD卡";
    QTest::newRow("factory_restore") << 32779 << "恢复出厂设置";
    QTest::newRow("alarm_out_on") << 32781 << "打开报警输出";
    QTest::newRow("alarm_out_off") << 32782 << "关闭报警输出";
    QTest::newRow("talk_on") << 32783 << "打开语音对讲";
    QTest::newRow("talk_off") << 32784 << "关闭语音对讲";
    QTest::newRow("dhcp_on") << 32785 << "开启DHCP";
    QTest::newRow("dhcp_off") << 32786 << "关闭DHCP";
}

void TestMainFrame::commandToolTipsAndPictures()
{
    QFETCH(int, command);
    QFETCH(QString, toolTip);
    CMainFrame frame;
    // The id is first turned into an object name, so this also proves that the name table and the
    // names given to the actions agree. findChild searches the whole tree below the frame,
    // whichever object owns the action.
    auto *action = frame.findChild<QAction *>(QLatin1String(actionObjectName(command)));
    QVERIFY2(action, "no action for the command");
    QCOMPARE(action->toolTip(), toolTip);
    // Qt shows a status tip in the status bar while the pointer is over an action; an empty one
    // leaves the text there alone.
    QVERIFY(action->statusTip().isEmpty());

    QVERIFY(!action->icon().isNull());
    // QIcon may return a pixmap smaller than the size asked for, so a picture without a fitting
    // size shows up in the size comparison below and not in the null check.
    const QPixmap pixmap = action->icon().pixmap(QSize(48, 24));
    QVERIFY(!pixmap.isNull());
    QCOMPARE(pixmap.size(), QSize(48, 24));
    // Something is drawn: more opaque pixels than a stray line would make.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    // A pixel counts when its alpha is above 128, which leaves out faint antialiased edges. Of the
    // 48 x 24 = 1152 pixels at least 61 must count: a one-pixel line across the full width gives
    // 48 and fails.
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            opaque += qAlpha(image.pixel(x, y)) > 128;
    QVERIFY2(opaque > 60, qPrintable(QStringLiteral("only %1 opaque pixels").arg(opaque)));
}

void TestMainFrame::applicationIconRenders()
{
    CMainFrame frame;
    QVERIFY(!frame.windowIcon().isNull());
    // The exact size is required for each step, so an icon whose largest picture is below 256
    // pixels fails at the last one.
    for (const int size : {16, 32, 48, 256}) {
        const QPixmap pixmap = ui::applicationIcon().pixmap(QSize(size, size));
        QVERIFY(!pixmap.isNull());
        QCOMPARE(pixmap.size(), QSize(size, size));
    }
}

// A searchSocket of -1 means no open cycle and any value from 0 up means an open one; formatBusy
// is 0 or 1. The enabled column is the complete list: a command missing from it must be disabled.
void TestMainFrame::enableRules_data()
{
    QTest::addColumn<bool>("selection");
    QTest::addColumn<int>("searchSocket");
    QTest::addColumn<int>("formatBusy");
    QTest::addColumn<QList<int>>("enabled");

    const QList<int> all = {32771, 32772, 32773, 32774, 32775, 32776, 32777, 32778,
                            32779, 32781, 32782, 32783, 32784, 32785, 32786};
    // Only refresh and connect all work without a selected row.
    QTest::newRow("no_selection") << false << -1 << 0 << QList<int>{32771, 32773};
    QTest::newRow("selection") << true << -1 << 0 << all;
    // An open cycle takes away the first four commands, 32771 to 32774, and leaves the other
    // eleven to the selection.
    QTest::newRow("cycle_open_with_selection")
        << true << 1000 << 0
        << QList<int>{32775, 32776, 32777, 32778, 32779, 32781, 32782, 32783, 32784, 32785, 32786};
    // Nothing is left here: the two commands that need no selection are among the four that an
    // open cycle blocks.
    QTest::newRow("cycle_open_no_selection") << false << 1000 << 0 << QList<int>{};
    // A running format keeps the first five commands, delete included, and blocks those from 32776
    // on.
    QTest::newRow("format_busy_with_selection") << true << -1 << 1 << QList<int>{32771, 32772, 32773, 32774, 32775};
    QTest::newRow("format_busy_no_selection") << false << -1 << 1 << QList<int>{32771, 32773};
}

void TestMainFrame::enableRules()
{
    QFETCH(bool, selection);
    QFETCH(int, searchSocket);
    QFETCH(int, formatBusy);
    QFETCH(QList<int>, enabled);

    CMainFrame frame;
    CKestrelView *view = frame.view();
    guitest::insertColumns(*view);
    guitest::fillRows(*view, 3);

    ViewCore &core = view->core();
    // Passing nullopt twice takes back both pretended states. The guard is declared after the
    // frame and so runs before the frame is destroyed, while core is still valid; it also runs
    // when a failed check leaves the function early.
    const auto restore = qScopeGuard([&core] { core.commands().pretendForEnableRules(std::nullopt, std::nullopt); });
    // Only the sign of the socket matters: -1 gives false, 1000 gives true. No real socket or
    // format is involved.
    core.commands().pretendForEnableRules(searchSocket >= 0, formatBusy != 0);
    // Brings the actions in line with the pretended state. The row is selected after this call and
    // no second call follows, so the selection has to trigger its own update.
    view->screen().commandStateChanged();
    // A new selection alone brings the actions up to date.
    if (selection)
        view->deviceList()->selectRow(1);

    for (const int id : kToolbarCommands) {
        QAction *action = view->commandAction(id);
        QVERIFY(action);
        // Compares in both directions, so a command that is enabled without being listed fails
        // just like a listed one that is disabled.
        QVERIFY2(action->isEnabled() == enabled.contains(id), qPrintable(QString::number(id)));
    }
}

void TestMainFrame::fileKeys_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QKeySequence>("keys");
    QTest::newRow("save") << "actionSave" << QKeySequence(Qt::CTRL | Qt::Key_S);
    QTest::newRow("print") << "actionPrint" << QKeySequence(Qt::CTRL | Qt::Key_P);
    QTest::newRow("exit") << "actionExit" << QKeySequence(Qt::CTRL | Qt::Key_Q);
}

void TestMainFrame::fileKeys()
{
    QFETCH(QString, action);
    QFETCH(QKeySequence, keys);
    CMainFrame frame;
    auto *found = frame.findChild<QAction *>(action);
    QVERIFY(found);
    QCOMPARE(found->shortcut(), keys);
    // An action's shortcut works only while the action is attached to a widget. These have no
    // toolbar button, so they must be added to the frame itself.
    QVERIFY(frame.actions().contains(found));
    QVERIFY(!frame.commandBar()->actions().contains(found));
}

void TestMainFrame::noNewOrOpenKeys()
{
    // Ctrl+N and Ctrl+O would only clear the list and search again.
    CMainFrame frame;
    // shortcuts() returns every key of an action, while shortcut() returns just the first, so an
    // alternative key is caught as well.
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_N), QKeySequence(Qt::CTRL | Qt::Key_O)})
        for (const QAction *action : frame.findChildren<QAction *>())
            QVERIFY2(!action->shortcuts().contains(keys), qPrintable(action->objectName()));
}

void TestMainFrame::refreshAndDeleteKeys()
{
    CMainFrame frame;
    CKestrelView *view = frame.view();
    QCOMPARE(view->commandAction(ID_REFRESH_DEVICES)->shortcut(), QKeySequence(Qt::Key_F5));

    guitest::insertColumns(*view);
    guitest::fillRows(*view, 3);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    view->deviceList()->selectRow(1);
    view->deviceList()->setFocus();
    // Focus arrives with window activation, which may come later than the exposure, so it is
    // polled for. Without it the key would not be tested in the state a user has.
    QTRY_VERIFY(view->deviceList()->hasFocus());

    // Delete in the list asks to delete the selected device; the answer here is No.
    QString asked;
    // Queued before the key is pressed, because the message box holds up keyClick until it is
    // answered. The timer fires in the box's own event loop, notes the text and clicks No; queued
    // afterwards, it would never get its turn.
    QTimer::singleShot(0, &frame, [&asked] {
        QTRY_VERIFY(QApplication::activeModalWidget());
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        asked = box->text();
        box->button(QMessageBox::No)->click();
    });
    QTest::keyClick(view->deviceList(), Qt::Key_Delete);
    // The box is closed by now and the text is known. It must name the row selected above, and the
    // answer No must leave all three rows in place.
    QCOMPARE(asked, QStringLiteral("是否要删除设备：IP地址=198.18.0.2，设备类型=IPC-2100？"));
    QCOMPARE(view->listRowCount(), 3);

    // Delete in a panel field edits the field and asks nothing.
    auto *user = view->paramPanel()->findChild<QLineEdit *>(QStringLiteral("userEdit"));
    QVERIFY(user);
    user->setFocus();
    // With the cursor before the first character, Delete turns the default "admin" into "dmin",
    // which shows that the field and not the list received the key.
    user->setCursorPosition(0);
    asked.clear();
    QTest::keyClick(user, Qt::Key_Delete);
    QCOMPARE(user->text(), QStringLiteral("dmin"));
    QVERIFY(asked.isEmpty());
}

void TestMainFrame::settingsStayInTheRunsOwnFolder()
{
    // What these tests store (geometry, toolbar state) must reach no other test run.
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    QVERIFY(!home.isEmpty());
    // Opened with the same organisation and application as the program's settings, and only asked
    // for its file name; nothing is written.
    QSettings settings(Settings::organisation(), Settings::application());
    // The slash ends the prefix at a folder boundary: with a home of /tmp/run1, a file below
    // /tmp/run10 does not pass.
    QVERIFY2(settings.fileName().startsWith(home + QLatin1Char('/')), qPrintable(settings.fileName()));
}

void TestMainFrame::geometryAndToolbarStateAreRestored()
{
    {
        // The inner block ends the first frame before the stored keys are read and the second
        // frame is built, so the two never exist side by side.
        CMainFrame frame;
        frame.readSettings();
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        frame.resize(900, 500);
        QTRY_COMPARE(frame.size(), QSize(900, 500));
        QVERIFY(frame.close());
    }
    QSettings settings(Settings::organisation(), Settings::application());
    // Checked apart from the restored size, so that a failure tells whether saving or restoring
    // went wrong.
    QVERIFY(!settings.value(QStringLiteral("MainFrame/Geometry")).toByteArray().isEmpty());
    QVERIFY(!settings.value(QStringLiteral("MainFrame/State")).toByteArray().isEmpty());

    CMainFrame again;
    again.readSettings();
    QCOMPARE(again.size(), QSize(900, 500));
    // The second frame is never shown, so isVisible() would be false for any child. isVisibleTo()
    // asks whether the bar would appear once the frame does.
    QVERIFY(again.commandBar()->isVisibleTo(&again));
}

void TestMainFrame::smallWindowsKeepThePanelAndSomeRows_data()
{
    QTest::addColumn<QSize>("asked");
    QTest::newRow("tiny") << QSize(200, 150);
    QTest::newRow("small") << QSize(500, 350);
    QTest::newRow("narrow_tall") << QSize(300, 800);
    QTest::newRow("toolbar_overflows") << QSize(700, 400);
}

void TestMainFrame::smallWindowsKeepThePanelAndSomeRows()
{
    QFETCH(QSize, asked);
    CMainFrame frame;
    CKestrelView *view = frame.view();
    guitest::insertColumns(*view);
    guitest::fillRows(*view, 30);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    frame.resize(asked);
    // The window may refuse to become as narrow as asked, so the wait accepts the smaller of the
    // asked width and the minimum hint.
    QTRY_VERIFY(frame.width() >= std::min(asked.width(), frame.minimumSizeHint().width()));
    QCoreApplication::processEvents();
    // Taken after the pending events have run, so that layout requests posted by the resize are
    // done before any geometry is read.
    const QSize shown = frame.size();
    QVERIFY2(shown.width() >= asked.width() || shown.width() == frame.minimumSize().width()
                 || shown.width() == frame.minimumSizeHint().width(),
             qPrintable(QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height())));

    // The panel: every control whole inside it, the panel whole inside the view.
    CParamSetWnd *panel = view->paramPanel();
    QVERIFY(view->rect().contains(panel->geometry()));
    // Direct children only: a widget nested deeper has its geometry relative to its own parent,
    // which cannot be compared with the panel's rectangle.
    for (QWidget *control : panel->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        QVERIFY2(panel->rect().contains(control->geometry()), qPrintable(control->objectName()));

    // The column titles and a few rows show, and nothing of the toolbar lies over them.
    QTableView *list = view->deviceList();
    QVERIFY(list->horizontalHeader()->isVisible());
    // The viewport is the list without its header and scroll bars, so this height belongs to rows
    // alone.
    QVERIFY2(list->viewport()->height() >= CKestrelView::kMinimumRows * list->verticalHeader()->defaultSectionSize(),
             qPrintable(QString::number(list->viewport()->height())));
    // The header and the toolbars have different parents, so both are mapped into frame
    // coordinates before they are compared.
    const QRect titles(list->horizontalHeader()->mapTo(&frame, QPoint(0, 0)), list->horizontalHeader()->size());
    for (QToolBar *bar : frame.findChildren<QToolBar *>()) {
        // A hidden bar may keep an old rectangle that says nothing about what is covered on
        // screen.
        if (!bar->isVisible())
            continue;
        const QRect barRect(bar->mapTo(&frame, QPoint(0, 0)), bar->size());
        QVERIFY2(!barRect.intersects(titles), qPrintable(bar->objectName()));
    }
    // Every command keeps a button in view: no overflow button hides one.
    for (const int id : kToolbarCommands) {
        // A command may sit on any of the visible bars, so all are searched for its button.
        // QToolBar hides the buttons it moves into its overflow menu, which the visibility check
        // below detects.
        QAction *action = view->commandAction(id);
        QWidget *button = nullptr;
        for (QToolBar *bar : frame.findChildren<QToolBar *>())
            if (bar->isVisible() && bar->actions().contains(action))
                button = bar->widgetForAction(action);
        QVERIFY2(button && button->isVisible(), qPrintable(QString::number(id)));
        // A button can count as visible and still reach past the window edge, so its whole
        // rectangle must lie inside the frame.
        const QRect at(button->mapTo(&frame, QPoint(0, 0)), button->size());
        QVERIFY2(frame.rect().contains(at), qPrintable(QString::number(id)));
    }
}

KESTREL_GUI_TEST_MAIN(TestMainFrame)
#include "tst_cmainframe.moc"

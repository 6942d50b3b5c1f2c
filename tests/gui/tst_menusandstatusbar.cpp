// The menu bar and the status bar of the main window: every menu entry reaches its command, the
// device menu shares the toolbar's actions, and the status bar shows the selected rows and the
// outcome of the last batch command. Nothing here opens a socket: the devices have no login,
// so every device command fails at once, and commands that would search are never clicked.

#include "gui_test_support.h"

#include "netprotocol/net_device_data.h"
#include "sdk/qz_device_data.h"
#include "ui/device_list_view.h"
#include "ui/kestrel_view.h"
#include "ui/batch_summary.h"
#include "ui/column_fitter.h"
#include "ui/find_filter.h"
#include "ui/qt_screen.h"
#include "ui/row_menu.h"
#include "ui/main_frame.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

using namespace kestrel;

namespace {

// One row to be set up by addDevices. The connection and the selection are independent, so a test
// can select an unconnected device or leave a connected one unselected.
struct ListedDevice {
    DeviceKind kind;
    bool connected;
    bool selected;
};

/// Puts `devices` into the view's table and rows, with their connection state and selection.
void addDevices(CKestrelView &view, const QList<ListedDevice> &devices)
{
    guitest::insertColumns(view);
    ViewCore &core = view.core();
    // The index serves as table position, row number and address suffix at once, which holds only
    // if the view's table is empty on entry: i = 0 becomes row 0 with address 198.18.2.1. A second
    // call on the same view would write the addresses over the earlier devices.
    for (int i = 0; i < devices.size(); ++i) {
        if (devices[i].kind == SdkDevice)
            core.table().Append(std::make_unique<CQZDeviceData>());
        else
            core.table().Append(std::make_unique<CNetDeviceData>());
        core.table().at(std::size_t(i))->texts[ColIp] = QStringLiteral("198.18.2.%1").arg(i + 1);
    }
    // The rows are made from the table, so this follows the appends. The connection state and the
    // selection are set by row number and therefore come after it.
    core.rows().FillRows();
    std::vector<int> selected;
    for (int i = 0; i < devices.size(); ++i) {
        core.rows().setConnected(i, devices[i].connected);
        if (devices[i].selected)
            selected.push_back(i);
    }
    // The selection is applied in one call once every row has its connection state.
    view.listSelectRows(selected);
}

/// What the next modal dialog was; it is closed with Escape (No, Cancel or the only button).
struct SeenDialog {
    // The fields stay empty until the dialog has been found, so a test can wait on them. The class
    // name is that of the dialog's own meta-object, for example "QFileDialog".
    QString className;
    QString title;
    // Filled for a QMessageBox only; for other dialogs it stays empty and the title is what a test
    // can compare.
    QString text;
};

// Returns at once and leaves a timer polling, so call it before the command that opens the dialog:
// a modal dialog run in its own event loop would hold the test there, while the timer still fires
// inside that loop. `seen` is captured by reference and must live until the dialog has been
// closed.
void closeNextDialog(SeenDialog &seen)
{
    // Owned by the application so that it outlives this function; it deletes itself after the
    // first dialog it handles.
    auto *poll = new QTimer(qApp);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, &seen] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // With no dialog up yet, or one that is not yet visible, the next tick 10 ms later looks
        // again.
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the dialog is closed, so one call handles one dialog. The deletion is
        // deferred because this lambda belongs to the timer's own connection and is still running.
        poll->stop();
        poll->deleteLater();
        // Everything is read before the dialog is closed, since closing may end its life.
        seen.className = QString::fromLatin1(dialog->metaObject()->className());
        seen.title = dialog->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            seen.text = box->text();
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            dialog->reject();
        }
    });
    poll->start();
}

/// Opens `menu` from the menu bar and clicks `action` in it, as a user would.
void clickMenuEntry(CMainFrame &frame, QMenu *menu, QAction *action)
{
    // actionGeometry gives coordinates local to the widget that shows the action, so the title is
    // clicked on the menu bar and the entry on the menu itself.
    QMenuBar *bar = frame.menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
    // The entry's position is read only once the menu is open. A failed check here returns from
    // this helper alone, and the calling test carries on to its own checks.
    QTRY_VERIFY(menu->isVisible());
    const QRect entry = menu->actionGeometry(action);
    // An action that is not in this menu has an empty rectangle, so this also proves that the
    // entry is there.
    QVERIFY(entry.isValid());
    QTest::mouseClick(menu, Qt::LeftButton, {}, entry.center());
}

// Finds a label by its object name, anywhere below the status bar. Returns null if there is none,
// which the tests check before use.
QLabel *statusLabel(CMainFrame &frame, const char *name)
{
    return frame.statusBar()->findChild<QLabel *>(QLatin1String(name));
}

} // namespace

// Qt Test keeps its data columns as meta types, so QList<ListedDevice> can be a column only with
// this declaration. It has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(ListedDevice)

class TestMenusAndStatusBar : public QObject {
    Q_OBJECT

private slots:
    void menusAndTheirEntries();
    void deviceMenuSharesTheToolbarActions();
    // Qt Test pairs a test with its data by the `_data` suffix and runs the test once for each
    // row, so the two names must change together.
    void everyMenuEntryTriggersItsCommand_data();
    void everyMenuEntryTriggersItsCommand();
    void exitClosesTheWindow();
    void aboutNamesTheVersions();
    void selectedRowsAreCounted();
    void batchSummary_data();
    void batchSummary();
    void declinedCommandLeavesTheSummary();
};

void TestMenusAndStatusBar::menusAndTheirEntries()
{
    CMainFrame frame;
    QMenuBar *bar = frame.menuBar();
    QStringList titles;
    for (QAction *action : bar->actions())
        titles << action->text();
    // Compares the whole list, so an extra, missing or reordered menu fails as well.
    QCOMPARE(titles, (QStringList{"文件", "设备", "帮助"}));

    struct Entry {
        QMenu *menu;
        const char *name;
        const char *text;
        QKeySequence keys;
        const char *toolTip;
    };
    const Entry entries[] = {
        {frame.fileMenu(), "actionSave", "保存列表", QKeySequence(Qt::CTRL | Qt::Key_S), "保存列表 (Ctrl+S)"},
        {frame.fileMenu(), "actionPrint", "打印", QKeySequence(Qt::CTRL | Qt::Key_P), "打印 (Ctrl+P)"},
        {frame.fileMenu(), "actionExit", "退出", QKeySequence(Qt::CTRL | Qt::Key_Q), "退出 (Ctrl+Q)"},
        {frame.helpMenu(), "actionAbout", "关于 Kestrel", QKeySequence(), "关于 Kestrel"},
        {frame.deviceMenu(), "actionRefresh", "刷新设备", QKeySequence(Qt::Key_F5), "刷新设备 (F5)"},
        {frame.deviceMenu(), "actionDelete", "删除设备", QKeySequence(Qt::Key_Delete), "删除设备 (Del)"},
        {frame.deviceMenu(), "actionSyncTime", "校时", QKeySequence(), "校时"},
    };
    // Looks each action up by object name in the whole frame, then checks that the expected menu
    // holds that very action. An empty key sequence means that the action must have no shortcut.
    for (const Entry &e : entries) {
        auto *action = frame.findChild<QAction *>(QLatin1String(e.name));
        QVERIFY2(action, e.name);
        QVERIFY2(e.menu->actions().contains(action), e.name);
        QCOMPARE(action->text(), QString::fromUtf8(e.text));
        QCOMPARE(action->shortcut(), e.keys);
        QCOMPARE(action->toolTip(), QString::fromUtf8(e.toolTip));
    }
    // Exit is set apart from the file commands.
    const QList<QAction *> file = frame.fileMenu()->actions();
    // Save, print, the separator and exit make four, with the separator at index 2. The size is
    // checked first because at() needs a valid index.
    QCOMPARE(file.size(), 4);
    QVERIFY(file.at(2)->isSeparator());
}

void TestMenusAndStatusBar::deviceMenuSharesTheToolbarActions()
{
    CMainFrame frame;
    // The same actions in the same order and groups: one enable state for menu and toolbar.
    QStringList menu;
    // Separators are written as "|", so the comparison covers the grouping as well as the order.
    for (QAction *action : frame.deviceMenu()->actions())
        menu << (action->isSeparator() ? QStringLiteral("|") : action->objectName());
    QStringList toolbar;
    for (QAction *action : frame.commandBar()->actions())
        toolbar << (action->isSeparator() ? QStringLiteral("|") : action->objectName());
    QCOMPARE(menu, toolbar);
    // Equal names could still belong to two separate objects. Here the action behind each command
    // id must itself be in both the menu and the toolbar, which is what gives them a single enable
    // state.
    for (const int id : kToolbarCommands) {
        QAction *action = frame.view()->commandAction(id);
        QVERIFY(frame.deviceMenu()->actions().contains(action));
        QVERIFY(frame.commandBar()->actions().contains(action));
    }
    // No selection: the selection commands are greyed in the menu as on the toolbar.
    QVERIFY(!frame.view()->commandAction(ID_SYNC_TIME)->isEnabled());
}

void TestMenusAndStatusBar::everyMenuEntryTriggersItsCommand_data()
{
    // A row describes one of two outcomes. With a dialog class, the column is -1 and goes unused;
    // without one, column and cell name the text that the command must write into row 0.
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("dialog");     ///< class of the dialog it opens, or empty
    QTest::addColumn<QString>("dialogText"); ///< its title or message text (QMessageBox)
    QTest::addColumn<int>("column");         ///< else the cell of row 0 it writes
    QTest::addColumn<QString>("cell");

    const QString box = QStringLiteral("QMessageBox");
    QTest::newRow("save") << "fileMenu" << "actionSave" << "QFileDialog" << loadString(str::SaveListCaption) << -1
                          << QString();
    // The title is left empty, so only the class of the print dialog is checked.
    QTest::newRow("print") << "fileMenu" << "actionPrint" << "QPrintDialog" << QString() << -1 << QString();
    QTest::newRow("about") << "helpMenu" << "actionAbout" << box << "关于 Kestrel" << -1 << QString();
    // The question names the address that addDevices gives to index 0. No device type is set
    // there, and the question shows "？" in its place.
    QTest::newRow("delete") << "deviceMenu" << "actionDelete" << box << "是否要删除设备：IP地址=198.18.2.1，设备类型=？"
                            << -1 << QString();
    QTest::newRow("restore") << "deviceMenu" << "actionRestoreFactory" << box << "是否恢复默认出厂设置?" << -1 << QString();
    // The count is 1 although two devices are listed, because only the first is selected and
    // connected.
    QTest::newRow("format") << "deviceMenu" << "actionFormatDisk" << box
                            << "格式化将清除1台设备SD卡上的全部数据，且无法恢复。是否继续？" << -1 << QString();
    QTest::newRow("sync_time") << "deviceMenu" << "actionSyncTime" << QString() << QString() << int(ColStatus)
                               << "校时失败";
    QTest::newRow("disk_state") << "deviceMenu" << "actionDiskState" << QString() << QString() << int(ColDisk)
                                << "获取磁盘信息失败";
    QTest::newRow("alarm_on") << "deviceMenu" << "actionAlarmOutOn" << QString() << QString() << int(ColStatus)
                              << "设置报警输出失败";
    QTest::newRow("alarm_off") << "deviceMenu" << "actionAlarmOutOff" << QString() << QString() << int(ColStatus)
                               << "设置报警输出失败";
    QTest::newRow("talk_on") << "deviceMenu" << "actionTalkOn" << QString() << QString() << int(ColStatus)
                             << "设置对讲失败";
    QTest::newRow("talk_off") << "deviceMenu" << "actionTalkOff" << QString() << QString() << int(ColStatus)
                              << "设置对讲失败";
    // Refresh, modify IP, connect and DHCP search or log in over the network: they are the
    // toolbar's own actions (deviceMenuSharesTheToolbarActions) and are not clicked here.
}

void TestMenusAndStatusBar::everyMenuEntryTriggersItsCommand()
{
    QFETCH(QString, menu);
    QFETCH(QString, action);
    QFETCH(QString, dialog);
    QFETCH(QString, dialogText);
    QFETCH(int, column);
    QFETCH(QString, cell);

    CMainFrame frame;
    // Row 0 is the target. Row 1 is neither connected nor selected and shows whether a command
    // strays beyond the selection; the selection must exist before the action is checked for being
    // enabled.
    addDevices(*frame.view(), {{SdkDevice, true, true}, {SdkDevice, false, false}});
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    auto *m = frame.findChild<QMenu *>(menu);
    auto *a = frame.findChild<QAction *>(action);
    QVERIFY(m && a);
    QVERIFY(a->isEnabled());

    SeenDialog seen;
    if (!dialog.isEmpty())
        closeNextDialog(seen);
    clickMenuEntry(frame, m, a);
    if (!dialog.isEmpty()) {
        QTRY_COMPARE(seen.className, dialog);
        // A message box is compared by its text unless its title already matches; other dialogs
        // are compared by title. The && binds before the ?:, so both conditions together choose
        // the text.
        if (!dialogText.isEmpty())
            QCOMPARE(dialog == QLatin1String("QMessageBox") && seen.title != dialogText ? seen.text : seen.title,
                     dialogText);
        QCOMPARE(frame.view()->listRowCount(), 2); // a declined delete keeps the rows
    } else {
        QTRY_COMPARE(frame.view()->listText(0, column), cell);
        QCOMPARE(frame.view()->listText(1, column), QString()); // not selected
    }
    QVERIFY(frame.isVisible());
}

void TestMenusAndStatusBar::exitClosesTheWindow()
{
    CMainFrame frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    clickMenuEntry(frame, frame.fileMenu(), frame.findChild<QAction *>(QStringLiteral("actionExit")));
    QTRY_VERIFY(!frame.isVisible());
}

void TestMenusAndStatusBar::aboutNamesTheVersions()
{
    const QString text = CMainFrame::aboutText();
    const QStringList lines = text.split(QLatin1Char('\n'));
    QVERIFY(lines.first().startsWith(QLatin1String("Kestrel ")));
    // "Kestrel " is 8 characters long, so the rest of the first line is the version, which must be
    // three numbers joined by dots. Both libraries must be listed with that same version.
    const QString version = lines.first().mid(8);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+$")).match(version).hasMatch(),
             qPrintable(version));
    QVERIFY(text.contains(QStringLiteral("vardasdk %1").arg(version)));
    QVERIFY(text.contains(QStringLiteral("peltnetprotocol %1").arg(version)));
    QVERIFY(text.contains(QStringLiteral("Qt %1").arg(QString::fromLatin1(qVersion()))));
    QVERIFY(text.contains(QStringLiteral("许可证：")));
}

void TestMenusAndStatusBar::selectedRowsAreCounted()
{
    CMainFrame frame;
    QLabel *selected = statusLabel(frame, "selectedRows");
    QVERIFY(selected);
    QCOMPARE(selected->text(), QStringLiteral("已选择 0 台"));
    CKestrelView *view = frame.view();
    addDevices(*view, {{SdkDevice, true, true}, {SdkDevice, true, false}, {NetProtocolDevice, false, true},
                       {SdkDevice, false, false}});
    // Rows 0 and 2 are selected, which gives 2; row 2 is not connected and counts all the same.
    // The comparisons in this test do not wait, so the label has to follow a selection change at
    // once.
    QCOMPARE(selected->text(), QStringLiteral("已选择 2 台"));
    view->listSelectAll();
    QCOMPARE(selected->text(), QStringLiteral("已选择 4 台"));
    // Cleared on the list widget itself, so the label must also follow changes that do not come
    // through the view's own functions.
    view->deviceList()->clearSelection();
    QCOMPARE(selected->text(), QStringLiteral("已选择 0 台"));
    view->listSelectRows({1, 2, 3});
    QCOMPARE(selected->text(), QStringLiteral("已选择 3 台"));
    // Emptied rows take their selection with them (as the refresh empties the list).
    view->screen().rowsReset(0);
    QCOMPARE(selected->text(), QStringLiteral("已选择 0 台"));
}

void TestMenusAndStatusBar::batchSummary_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QList<ListedDevice>>("devices");
    QTest::addColumn<QString>("summary");

    // Three of the four devices are selected: the two connected ones fail for want of a login and
    // the third is passed over, so 0 + 2 + 1 = 3. The unselected fourth appears in no count, and
    // the "不支持" part is absent when nothing is unsupported.
    QTest::newRow("sync_two_run_one_passed_over")
        << int(ID_SYNC_TIME)
        << QList<ListedDevice>{{SdkDevice, true, true}, {SdkDevice, true, true}, {SdkDevice, false, true},
                         {SdkDevice, true, false}}
        << "成功 0 台，失败 2 台，未连接 1 台";
    // The second family has no alarm output and no SD card: counted apart, not as failed.
    QTest::newRow("alarm_on_net_device_not_supported")
        << int(ID_ALARM_OUT_ON) << QList<ListedDevice>{{NetProtocolDevice, true, true}, {SdkDevice, false, true}}
        << "成功 0 台，失败 0 台，不支持 1 台，未连接 1 台";
    QTest::newRow("disk_state_net_device_not_supported")
        << int(ID_DISK_STATE) << QList<ListedDevice>{{NetProtocolDevice, true, true}, {SdkDevice, true, true}}
        << "成功 0 台，失败 1 台，不支持 1 台，未连接 0 台";
    // An unconnected device counts as unconnected even if its family lacks the command: both land
    // in that count, and no "不支持" part appears.
    QTest::newRow("disk_state_nothing_connected")
        << int(ID_DISK_STATE) << QList<ListedDevice>{{SdkDevice, false, true}, {NetProtocolDevice, false, true}}
        << "成功 0 台，失败 0 台，未连接 2 台";
    QTest::newRow("format_fails_without_login")
        << int(ID_FORMAT_DISK) << QList<ListedDevice>{{SdkDevice, true, true}, {NetProtocolDevice, true, true}}
        << "成功 0 台，失败 1 台，不支持 1 台，未连接 0 台";
}

void TestMenusAndStatusBar::batchSummary()
{
    QFETCH(int, command);
    QFETCH(QList<ListedDevice>, devices);
    QFETCH(QString, summary);

    CMainFrame frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QLabel *label = statusLabel(frame, "batchSummary");
    QVERIFY(label);
    QCOMPARE(label->text(), QString());
    addDevices(*frame.view(), devices);

    SeenDialog seen;
    // Owned by the frame, so for commands that ask nothing it ticks on until the frame goes.
    auto *poll = new QTimer(&frame); // the format question: answered with OK
    poll->setInterval(10);
    connect(poll, &QTimer::timeout, poll, [poll] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            poll->stop();
            box->button(QMessageBox::Ok)->click();
        }
    });
    poll->start();
    frame.view()->commandAction(command)->trigger();
    QTRY_COMPARE(label->text(), summary);
    // The text held by the view's summary must agree with what the label shows.
    QCOMPARE(frame.view()->summary().text(), summary);
}

void TestMenusAndStatusBar::declinedCommandLeavesTheSummary()
{
    CMainFrame frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QLabel *label = statusLabel(frame, "batchSummary");
    QVERIFY(label);
    // Both rows are selected but only the first is connected, hence one failure and one
    // unconnected in the summary below.
    addDevices(*frame.view(), {{SdkDevice, true, true}, {SdkDevice, false, true}});
    frame.view()->commandAction(ID_SYNC_TIME)->trigger();
    const QString before = QStringLiteral("成功 0 台，失败 1 台，未连接 1 台");
    QCOMPARE(label->text(), before);

    // A factory restore declined at its question runs on nothing and reports nothing.
    SeenDialog seen;
    closeNextDialog(seen);
    frame.view()->commandAction(ID_RESTORE_FACTORY)->trigger();
    // Compared without waiting: the trigger returns only after the question has been closed. The
    // status cell must then still hold the result of the earlier time sync.
    QCOMPARE(seen.text, QStringLiteral("是否恢复默认出厂设置?"));
    QCOMPARE(frame.view()->listText(0, ColStatus), QStringLiteral("校时失败"));
    QCOMPARE(label->text(), before);
}

KESTREL_GUI_TEST_MAIN(TestMenusAndStatusBar)
#include "tst_menusandstatusbar.moc"

// Finding, sorting and the row menu of the device list: the find field hides the rows that do
// not contain its text and commands run on the selected rows the list shows; every column sorts
// the table on a click on its title (addresses as numbers, versions naturally); a right click
// opens the row's menu; a double click opens the device's web page. Order and find text outlive
// the window.

#include "gui_test_support.h"

#include "netprotocol/net_device_data.h"
#include "sdk/qz_device_data.h"
#include "ui/device_list_view.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>

using namespace kestrel;

namespace {

// The pointers are borrowed. putRows copies the texts into the table, so they need to live only
// until it returns.
struct Row {
    const char *ip;
    const char *mac;
    const char *name;
    const char *version;
};

/// Devices of the first family taken in as an intake does (the table sorted by the current
/// mode) and shown by a rebuild; `connected` ones show "connected" (no login: their commands
/// fail at once, and say so in their row).
void putRows(CKestrelView &view, const QList<Row> &rows, bool connected = false)
{
    ViewCore &core = view.core();
    // The old devices go first, so a second call replaces the list instead of adding to it.
    core.table().ClearTable();
    for (const Row &r : rows) {
        DeviceEntry &entry = core.table().Append(std::make_unique<CQZDeviceData>());
        entry.texts[ColIp] = QString::fromUtf8(r.ip);
        entry.texts[ColPort] = QStringLiteral("37777");
        entry.texts[ColMac] = QString::fromUtf8(r.mac);
        entry.texts[ColType] = QStringLiteral("IPC-D3220");
        entry.texts[ColName] = QString::fromUtf8(r.name);
        entry.texts[ColVersion] = QString::fromUtf8(r.version);
    }
    // Sorting comes before FillRows because the list shows the table's order; rows filled first
    // would keep the order of the input.
    core.table().SortTable(core.rows().sortMode());
    core.rows().FillRows();
    // Connection marks are set by list row, so they have to wait until FillRows has made the rows.
    if (connected)
        for (int row = 0; row < view.listRowCount(); ++row)
            core.rows().setConnected(row, true);
}

/// The table row of the device with address `ip`.
int tableRowOf(CKestrelView &view, const QString &ip)
{
    // Hidden rows are searched too: the find field hides rows without removing them, so a row
    // number means the same with or without a find text.
    for (int row = 0; row < view.listRowCount(); ++row)
        if (view.listText(row, ColIp) == ip)
            return row;
    // No row has this address; pointOf turns this into a point outside the viewport.
    return -1;
}

/// Selects the rows of these addresses, and no other.
void selectAddresses(CKestrelView &view, const QStringList &addresses)
{
    // Each address has to be in the list, since the row number is passed on unchecked. An empty
    // list of addresses gives an empty selection.
    std::vector<int> rows;
    for (const QString &ip : addresses)
        rows.push_back(tableRowOf(view, ip));
    // Callers may name the addresses in any order; the rows are handed over ascending.
    std::sort(rows.begin(), rows.end());
    view.listSelectRows(rows);
}

/// Where the list shows the device with address `ip`, in its viewport.
QPoint pointOf(CKestrelView &view, const QString &ip)
{
    const int row = tableRowOf(view, ip);
    // A missing or hidden row has no place to click, so the point lies outside the viewport and
    // hits no row.
    if (row < 0 || view.deviceList()->isRowHidden(row))
        return {-1, -1};
    // The centre of the name cell, in viewport coordinates. Mouse and menu events must therefore
    // go to the viewport, not to the list widget around it.
    return view.deviceList()->visualRect(view.listModel()->index(row, ColName)).center();
}

/// The rows the list shows.
int shownCount(CKestrelView &view)
{
    return int(guitest::shownTexts(view, ColIp).size());
}

QStringList selectedAddresses(CKestrelView &view)
{
    QStringList ips;
    // This asks the screen interface that the commands are tested against, not Qt's selection
    // model.
    for (const int row : view.screen().listSelectedRows())
        ips << view.listText(row, ColIp);
    ips.sort();
    return ips;
}

void showView(CKestrelView &view)
{
    // Columns come first, as the rows put in later need them. Size and exposure follow, because
    // visualRect gives usable click points only once the list is laid out.
    guitest::insertColumns(view);
    view.resize(1200, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
}

// Deliberately not in address order. Two names contain "lobby" and two "yard", one of them with a
// capital, and the versions sort differently as text (V10.0 first) than by number (V10.0 last).
const QList<Row> kFleet = {
    {"198.18.1.10", "02:4B:00:10:00:0A", "lobby east", "V2.10.0"},
    {"198.18.1.9", "02:4B:00:10:00:09", "Yard north", "V2.9.1"},
    {"198.18.2.1", "02:4B:00:10:01:01", "yard south", "V10.0"},
    {"10.0.0.1", "02:4B:00:10:02:01", "lobby west", "V2.9.10"},
};

} // namespace

// Tests that need a window build their own view with showView, fill it with putRows and then act
// through real mouse, key and menu events. Checks read back what the list shows, and often the
// table behind it too. The one thing shared between tests is the stored settings, which init
// clears.
class TestDeviceListFind : public QObject {
    Q_OBJECT

private slots:
    void init();
    void settingsStayInTheRunsOwnFolder();
    void rightClickSelectsAndOpensTheRowMenu_data();
    void rightClickSelectsAndOpensTheRowMenu();
    void copyFromTheRowMenu_data();
    void copyFromTheRowMenu();
    void doubleClickOpensTheWebPage_data();
    void doubleClickOpensTheWebPage();
    void rowMenuOpensTheWebPageOfTheRowClicked();
    void batchCommandRunsOnShownSelectedRowsOnly();
    void findTextMatchesAnyColumnAndFollowsNewRows();
    void controlFFocusesTheFindFieldAndEscapeClearsIt();
    void titleClickSortsInTheColumnsOrder_data();
    void titleClickSortsInTheColumnsOrder();
    void sortAndFindTextAreKept();
};

void TestDeviceListFind::init()
{
    // Qt Test runs this before every test function and every data row. Without it a sort order or
    // find text stored by one test would greet the next one's window.
    guitest::forgetListState();
}

void TestDeviceListFind::settingsStayInTheRunsOwnFolder()
{
    // What these tests store (order, find text) must reach no other test run.
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    // With an empty folder name the prefix checked below would be just "/", which any absolute
    // path passes.
    QVERIFY(!home.isEmpty());
    QSettings settings(Settings::organisation(), Settings::application());
    // The slash is part of the prefix, so a sibling folder whose name merely begins the same way
    // does not pass.
    QVERIFY2(settings.fileName().startsWith(home + QLatin1Char('/')), qPrintable(settings.fileName()));
}

void TestDeviceListFind::rightClickSelectsAndOpensTheRowMenu_data()
{
    QTest::addColumn<QStringList>("selectedBefore");
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<QStringList>("selectedAfter");
    // A right click outside the selection drops it and selects the clicked row alone.
    QTest::newRow("unselected_row_alone") << QStringList{"198.18.1.9", "198.18.2.1"} << "10.0.0.1"
                                          << QStringList{"10.0.0.1"};
    QTest::newRow("nothing_selected_before") << QStringList{} << "198.18.1.10" << QStringList{"198.18.1.10"};
    // A right click inside the selection keeps all of it, so a menu command can run on several
    // rows.
    QTest::newRow("selected_row_keeps_the_selection") << QStringList{"198.18.1.9", "198.18.2.1"} << "198.18.2.1"
                                                      << QStringList{"198.18.1.9", "198.18.2.1"};
}

void TestDeviceListFind::rightClickSelectsAndOpensTheRowMenu()
{
    QFETCH(QStringList, selectedBefore);
    QFETCH(QString, clicked);
    QFETCH(QStringList, selectedAfter);
    CKestrelView view;
    showView(view);
    putRows(view, kFleet, true);
    selectAddresses(view, selectedBefore);

    QWidget *viewport = view.deviceList()->viewport();
    // The event carries the point twice, relative to the viewport and on the screen. The row under
    // the pointer is found from the first; the second is where a menu would pop up.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, pointOf(view, clicked), viewport->mapToGlobal(pointOf(view, clicked)));
    QApplication::sendEvent(viewport, &menuEvent);

    auto *menu = view.findChild<QMenu *>(QStringLiteral("listContextMenu"));
    QVERIFY(menu);
    // The menu may come up only after the event loop has run, hence the wait.
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(selectedAddresses(view), selectedAfter);
    // The view's count is checked beside the list of addresses, so the two ways of asking cannot
    // drift apart.
    QCOMPARE(view.listSelectedCount(), int(selectedAfter.size()));

    QStringList names;
    for (const QAction *action : menu->actions())
        if (!action->isSeparator())
            names << action->objectName();
    // The order counts as well as the names. Separators were skipped, so moving one does not break
    // this.
    QCOMPARE(names, (QStringList{"actionOpenWebPage", "actionCopyAddress", "actionCopyMac", "actionCopyRow",
                                 "actionSetIp", "actionConnectSelected", "actionDelete", "actionSyncTime",
                                 "actionDiskState", "actionFormatDisk", "actionRestoreFactory", "actionAlarmOutOn",
                                 "actionAlarmOutOff", "actionTalkOn", "actionTalkOff", "actionDhcpOn",
                                 "actionDhcpOff"}));
    // Rows are selected and connected, nothing runs: every entry can be chosen, and the
    // commands are the toolbar's own actions.
    for (QAction *action : menu->actions()) {
        if (action->isSeparator())
            continue;
        QVERIFY2(action->isEnabled(), qPrintable(action->objectName()));
    }
    // The very same QAction object, not a copy: whatever enables or disables the toolbar's command
    // does so in the menu too.
    QCOMPARE(menu->actions().at(menu->actions().size() - 1), view.commandAction(ID_DHCP_OFF));
    // An open popup takes mouse and key input, so it is closed before the view goes.
    menu->hide();
}

void TestDeviceListFind::copyFromTheRowMenu_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QString>("clipboard");
    // All eleven columns joined by tabs. The four empty ones after the version keep their tabs, so
    // a pasted row stays aligned.
    const QString row9 = QStringLiteral("198.18.1.9\t37777\t02:4B:00:10:00:09\tIPC-D3220\tYard north\t已连接\tV2.9.1\t\t\t\t");
    QTest::newRow("mac") << "actionCopyMac" << QStringList{} << "02:4B:00:10:00:09";
    QTest::newRow("address") << "actionCopyAddress" << QStringList{} << "198.18.1.9";
    QTest::newRow("whole_row") << "actionCopyRow" << QStringList{} << row9;
    // Several rows: one line each, in the list's order (the table's: addresses ascending).
    QTest::newRow("macs_of_the_selection") << "actionCopyMac" << QStringList{"198.18.1.9", "10.0.0.1"}
                                           << "02:4B:00:10:02:01\n02:4B:00:10:00:09";
}

void TestDeviceListFind::copyFromTheRowMenu()
{
    QFETCH(QString, action);
    QFETCH(QStringList, selected);
    QFETCH(QString, clipboard);
    CKestrelView view;
    showView(view);
    putRows(view, kFleet, true);
    selectAddresses(view, selected);
    // The clipboard outlives a test. A known text here keeps the result of an earlier data row
    // from passing for this one's.
    QApplication::clipboard()->setText(QStringLiteral("before"));

    QWidget *viewport = view.deviceList()->viewport();
    const QPoint at = pointOf(view, QStringLiteral("198.18.1.9"));
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &menuEvent);
    auto *menu = view.findChild<QMenu *>(QStringLiteral("listContextMenu"));
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QAction *entry = view.findChild<QAction *>(action);
    QVERIFY(entry);
    // findChild searches the whole view, so this proves that the action is in this menu.
    // actionGeometry below gives an empty rectangle for an action that is not.
    QVERIFY(menu->actions().contains(entry));
    QVERIFY(entry->isEnabled());
    // The entry is clicked where the menu draws it, so the path from the click to the action is
    // tested, not just the action.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    QTRY_COMPARE(QApplication::clipboard()->text(), clipboard);
}

void TestDeviceListFind::doubleClickOpensTheWebPage_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("webPort"); // the description's value; first family: unused
    QTest::addColumn<QString>("url");
    QTest::newRow("first_family_port_80") << int(SdkDevice) << "198.18.3.7" << "" << "http://198.18.3.7/";
    // A port other than 80 is written into the address.
    QTest::newRow("second_family_own_port") << int(NetProtocolDevice) << "198.18.3.8" << "8080"
                                            << "http://198.18.3.8:8080/";
    // Port 80 is the default for http and is left out, so the result looks like a first-family
    // address.
    QTest::newRow("second_family_port_80") << int(NetProtocolDevice) << "198.18.3.9" << "80" << "http://198.18.3.9/";
    // Blanks and line ends around the number are dropped before it is read: " 8000\r\n" gives
    // 8000.
    QTest::newRow("second_family_value_with_blanks") << int(NetProtocolDevice) << "198.18.3.10" << " 8000\r\n"
                                                     << "http://198.18.3.10:8000/";
    // A value that is not a number falls back to port 80 instead of blocking the page.
    QTest::newRow("second_family_no_number") << int(NetProtocolDevice) << "198.18.3.11" << "web"
                                             << "http://198.18.3.11/";
    // 70000 is above 65535, the highest port, and falls back in the same way.
    QTest::newRow("second_family_port_out_of_range") << int(NetProtocolDevice) << "198.18.3.12" << "70000"
                                                     << "http://198.18.3.12/";
}

void TestDeviceListFind::doubleClickOpensTheWebPage()
{
    QFETCH(int, kind);
    QFETCH(QString, address);
    QFETCH(QString, webPort);
    QFETCH(QString, url);
    CKestrelView view;
    showView(view);
    QList<QUrl> opened;
    // The opener is replaced so that no browser starts; the addresses are collected for the
    // comparison at the end.
    view.rowMenu().setUrlOpener([&opened](const QUrl &u) {
        opened << u;
        return true;
    });
    // A neighbour first, so that the row matters.
    putRows(view, {{"198.18.3.1", "02:4B:00:10:03:01", "neighbour", ""}});
    // putRows clears the table, so the target can only be appended after it. The second FillRows
    // then shows both devices.
    DeviceTable &table = view.core().table();
    DeviceEntry *entry = nullptr;
    if (kind == SdkDevice) {
        // First-family devices need no description: their page address comes from the entry's
        // address alone.
        entry = &table.Append(std::make_unique<CQZDeviceData>());
    } else {
        auto net = std::make_unique<CNetDeviceData>();
        QString mac;
        // Values run straight into the next key, as in "%1DEVICE-ID:", so a port value ends where
        // the next key begins. Trailing blanks or line ends from the test data thus belong to the
        // value.
        QVERIFY(net->SetDescription(QStringLiteral("DEVICE-NAME:cam DEVICE-CONFIG:DEVICE-DEVTYPE:IPC DEVICE-UPDATE:"
                                                   "DEVICE-JCPVER:V1 DEVICE-CHANNELS:1 DEVICE-MODE:0 "
                                                   "DEVICE-RTSPPORT:554 DEVICE-WEBPORT:%1DEVICE-ID:7 "
                                                   "DEVICE-VERKERNEL:DEVICE-VERSERVER:DEVICE-VERWEB:"
                                                   "DEVICE-NETTYPE:DEVICE-IP:%2DEVICE-SUBMASK:255.255.0.0 "
                                                   "DEVICE-GATEWAY:DEVICE-MAC:02:4B:00:10:03:99DEVICE-TIME:")
                                        .arg(webPort, address),
                                    mac));
        // The port is available only after parsing, and net is given away to the table on the next
        // line, so this has to happen here.
        QVERIFY(net->ParseDescription());
        entry = &table.Append(std::move(net));
    }
    // The list takes address and name from the entry's texts, not from the description. pointOf
    // needs this address to find the row.
    entry->texts[ColIp] = address;
    entry->texts[ColName] = QStringLiteral("target");
    view.core().rows().FillRows();

    // A user's double click begins with a single one, so both are sent. The comparison allows
    // exactly one address, which also proves that the first click opens nothing.
    QTest::mouseClick(view.deviceList()->viewport(), Qt::LeftButton, {}, pointOf(view, address));
    QTest::mouseDClick(view.deviceList()->viewport(), Qt::LeftButton, {}, pointOf(view, address));
    QCOMPARE(opened, QList<QUrl>{QUrl(url)});
}

void TestDeviceListFind::rowMenuOpensTheWebPageOfTheRowClicked()
{
    CKestrelView view;
    showView(view);
    QList<QUrl> opened;
    view.rowMenu().setUrlOpener([&opened](const QUrl &u) {
        opened << u;
        return true;
    });
    // The rows are not connected: opening the web page must be possible without a connection, as
    // the enabled check below shows.
    putRows(view, kFleet);
    // The entry decides, not the cell: an address changed in the entry is the one opened.
    view.core().rows().setCell(tableRowOf(view, QStringLiteral("198.18.2.1")), ColIp, QStringLiteral("198.18.2.100"));
    // Anything queued by the cell write runs now, so the point is measured in the list as it will
    // be clicked.
    QCoreApplication::processEvents();
    QWidget *viewport = view.deviceList()->viewport();
    const QPoint at = pointOf(view, QStringLiteral("198.18.2.100"));
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &menuEvent);
    auto *menu = view.findChild<QMenu *>(QStringLiteral("listContextMenu"));
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QAction *open = view.findChild<QAction *>(QStringLiteral("actionOpenWebPage"));
    QVERIFY(open && open->isEnabled());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(open).center());
    QTRY_COMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("http://198.18.2.100/"))});
}

void TestDeviceListFind::batchCommandRunsOnShownSelectedRowsOnly()
{
    CKestrelView view;
    showView(view);
    putRows(view, kFleet, true);
    view.listSelectAll();
    // All four rows are selected before the find text is typed, so the two that it hides start out
    // selected.
    QCOMPARE(view.listSelectedCount(), 4);

    // Capitals on purpose: they must match "Yard north" and "yard south". The keys take effect
    // after a short pause, hence the wait.
    QTest::keyClicks(view.find().field(), QStringLiteral("YARD"));
    QTRY_COMPARE(shownCount(view), 2);
    // The model and the table keep every row; hiding a row took it out of the selection.
    QCOMPARE(view.listModel()->rowCount(), 4);
    QCOMPARE(view.listRowCount(), 4);
    QCOMPARE(selectedAddresses(view), (QStringList{"198.18.1.9", "198.18.2.1"}));
    QCOMPARE(view.listSelectedCount(), 2);
    // Asked twice, of the screen interface and of Qt's selection model: a hidden row still
    // selected in the latter would be selected again when shown.
    QVERIFY(!view.screen().listIsSelected(tableRowOf(view, QStringLiteral("10.0.0.1"))));
    QVERIFY(!view.deviceList()->selectionModel()->isRowSelected(tableRowOf(view, QStringLiteral("10.0.0.1"))));

    // Ctrl+A in the list selects what it shows, though the list's own select-all reaches
    // the hidden rows too.
    view.deviceList()->setFocus();
    QTest::keyClick(view.deviceList(), Qt::Key_A, Qt::ControlModifier);
    // Not 4: the two hidden rows stay out even though the shortcut means "all".
    QCOMPARE(view.listSelectedCount(), 2);
    QCOMPARE(selectedAddresses(view), (QStringList{"198.18.1.9", "198.18.2.1"}));

    view.commandAction(ID_SYNC_TIME)->trigger();
    // The devices have no login: the command fails on each device it runs on, and says so.
    QCOMPARE(view.summary().text(), QStringLiteral("成功 0 台，失败 2 台，未连接 0 台"));
    for (const Row &r : kFleet) {
        const QString ip = QString::fromUtf8(r.ip);
        // The find rule is repeated here to decide which rows the command ran on: yard rows hold
        // the failure text, while the lobby rows' status must still be empty.
        const bool shown = QString::fromUtf8(r.name).contains(QStringLiteral("yard"), Qt::CaseInsensitive);
        QCOMPARE(view.listText(tableRowOf(view, ip), ColStatus), shown ? QStringLiteral("校时失败") : QString());
    }
}

void TestDeviceListFind::findTextMatchesAnyColumnAndFollowsNewRows()
{
    CKestrelView view;
    showView(view);
    putRows(view, kFleet);
    QLineEdit *find = view.find().field();
    QVERIFY(find);

    struct Case {
        const char *text;
        QStringList ips; // shown, in the list's order
    };
    // The find text stays set from one case to the next. The empty one follows a text that matches
    // nothing, so it has to bring back every row.
    const Case cases[] = {
        {"198.18.1.", {"198.18.1.9", "198.18.1.10"}},                 // address
        {"00:10:02", {"10.0.0.1"}},                                     // MAC
        {"LOBBY", {"10.0.0.1", "198.18.1.10"}},                         // name, any case
        {"v2.9", {"10.0.0.1", "198.18.1.9"}},                           // version
        {"37777", {"10.0.0.1", "198.18.1.9", "198.18.1.10", "198.18.2.1"}}, // port, every row
        {"nothing like it", {}},
        {"", {"10.0.0.1", "198.18.1.9", "198.18.1.10", "198.18.2.1"}},
    };
    for (const Case &c : cases) {
        find->setText(QString::fromUtf8(c.text));
        // setText is acted on after the same pause as typing, so the list is polled until it
        // agrees.
        QTRY_COMPARE(guitest::shownTexts(view, ColIp), c.ips);
    }

    // Rows of a rebuild show only where they match.
    find->setText(QStringLiteral("yard"));
    QTRY_COMPARE(guitest::shownTexts(view, ColIp), (QStringList{"198.18.1.9", "198.18.2.1"}));
    // "yard" is still in the field. Of the two new rows only "yard gate" contains it.
    putRows(view, {{"198.18.5.1", "02:4B:00:10:05:01", "car park", ""},
                   {"198.18.5.2", "02:4B:00:10:05:02", "yard gate", ""}});
    // Compared without waiting: a rebuild applies the find text itself, so rows that do not match
    // never show up first.
    QCOMPARE(guitest::shownTexts(view, ColIp), QStringList{"198.18.5.2"});
    QCOMPARE(view.listRowCount(), 2);

    // Rows a running search takes in show only where they match, as they join.
    DeviceTable &table = view.core().table();
    view.screen().rowsReset(0); // the refresh empties the list
    table.ClearTable();
    // Holds every device taken in so far, and the whole of it goes to showMoreRows each time, not
    // just the new ones. The pointers lead into the table, so its entries must stay where they are
    // while it grows.
    std::vector<const DeviceEntry *> found;
    const auto takeIn = [&](const char *ip, const char *name) {
        DeviceEntry &entry = table.Append(std::make_unique<CQZDeviceData>());
        entry.texts[ColIp] = QString::fromUtf8(ip);
        entry.texts[ColName] = QString::fromUtf8(name);
        found.push_back(&entry);
    };
    // The first rows all match (none hidden yet); later ones join behind them.
    takeIn("198.18.6.1", "yard one");
    takeIn("198.18.6.2", "Yard gate");
    view.listModel()->showMoreRows(found);
    QCOMPARE(guitest::shownTexts(view, ColIp), (QStringList{"198.18.6.1", "198.18.6.2"}));
    find->setText(QStringLiteral("YARD")); // typed while the search runs: every row matches
    // Applies the text at once instead of after the pause, so the next rows join under the new
    // text.
    view.find().findNow();
    QCOMPARE(guitest::shownTexts(view, ColIp), (QStringList{"198.18.6.1", "198.18.6.2"}));
    takeIn("198.18.6.3", "hall");
    takeIn("198.18.6.4", "yard two");
    view.listModel()->showMoreRows(found);
    // "hall" joined as row 2 but is hidden, and "yard two" shows behind it. A filter that covered
    // only the first or last new row would fail here.
    QCOMPARE(guitest::shownTexts(view, ColIp), (QStringList{"198.18.6.1", "198.18.6.2", "198.18.6.4"}));
    takeIn("198.18.6.5", "hall two");
    view.listModel()->showMoreRows(found);
    // The last row to join was hidden, so the list has five rows while three are shown.
    QCOMPARE(view.listRowCount(), 5);
    QCOMPARE(guitest::shownTexts(view, ColIp), (QStringList{"198.18.6.1", "198.18.6.2", "198.18.6.4"}));

    // A written cell that comes to match shows its row once the work that wrote it returns;
    // one that no longer matches hides it.
    view.core().rows().FillRows();
    view.core().rows().setCell(2, ColName, QStringLiteral("yard three"));
    view.core().rows().setCell(0, ColName, QStringLiteral("gate"));
    QTRY_COMPARE(guitest::shownTexts(view, ColIp), (QStringList{"198.18.6.2", "198.18.6.3", "198.18.6.4"}));

    // An empty find text shows every row again, none of them selected.
    find->clear();
    // No wait: unlike typed text, an emptied field takes effect at once.
    QCOMPARE(shownCount(view), 5);
    QCOMPARE(view.listSelectedCount(), 0);
}

void TestDeviceListFind::controlFFocusesTheFindFieldAndEscapeClearsIt()
{
    CKestrelView view;
    showView(view);
    view.activateWindow();
    // Keyboard focus and shortcuts work only in the active window, so the keys wait for it.
    QVERIFY(QTest::qWaitForWindowActive(&view));
    putRows(view, kFleet);
    view.deviceList()->setFocus();
    QTRY_VERIFY(view.deviceList()->hasFocus());

    // The key goes to the list, not to the field: the shortcut has to work from where the operator
    // usually is.
    QTest::keyClick(view.deviceList(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(view.find().field()->hasFocus());
    QTest::keyClicks(view.find().field(), QStringLiteral("east"));
    // Only "lobby east" contains the text.
    QTRY_COMPARE(guitest::shownTexts(view, ColIp), QStringList{"198.18.1.10"});
    QTest::keyClick(view.find().field(), Qt::Key_Escape);
    QCOMPARE(view.find().field()->text(), QString());
    // Compared directly, since waiting here would hide a delay.
    QCOMPARE(shownCount(view), 4); // at once, no pause
}

void TestDeviceListFind::titleClickSortsInTheColumnsOrder_data()
{
    QTest::addColumn<int>("column");
    // How often the title is clicked. Zero checks the order that a new window starts with.
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QStringList>("texts");  // the column's texts, in table order
    QTest::addColumn<QStringList>("sorted"); // as the list shows them afterwards
    QTest::addColumn<int>("order");
    const QStringList ips{"198.18.1.10", "198.18.1.9", "198.18.2.1", "10.0.0.1"};
    QTest::newRow("address_numbers_at_start") << int(ColIp) << 0 << ips
                                              << QStringList{"10.0.0.1", "198.18.1.9", "198.18.1.10", "198.18.2.1"}
                                              << int(Qt::AscendingOrder);
    // The address column is already ascending at the start, so its first click reverses it. On
    // another column the first click sorts ascending and only the second reverses.
    QTest::newRow("address_second_click_descends")
        << int(ColIp) << 1 << ips << QStringList{"198.18.2.1", "198.18.1.10", "198.18.1.9", "10.0.0.1"}
        << int(Qt::DescendingOrder);
    QTest::newRow("address_third_click_ascends")
        << int(ColIp) << 2 << ips << QStringList{"10.0.0.1", "198.18.1.9", "198.18.1.10", "198.18.2.1"}
        << int(Qt::AscendingOrder);
    const QStringList versions{"V2.10.0", "V2.9.1", "V10.0", "V2.9.10"};
    // Runs of digits compare as numbers: 9 is below 10, so V2.9.10 comes before V2.10.0, and V10.0
    // is last although it would be first as text.
    QTest::newRow("version_natural") << int(ColVersion) << 1 << versions
                                     << QStringList{"V2.9.1", "V2.9.10", "V2.10.0", "V10.0"} << int(Qt::AscendingOrder);
    QTest::newRow("version_natural_descending")
        << int(ColVersion) << 2 << versions << QStringList{"V10.0", "V2.10.0", "V2.9.10", "V2.9.1"}
        << int(Qt::DescendingOrder);
    // Compared character by character and with case: capital C comes before small c, and "cam 10"
    // before "cam 9" because 1 is below 9. Finding ignores case, sorting by name does not.
    QTest::newRow("name_as_text") << int(ColName) << 1 << QStringList{"cam 10", "cam 9", "Cam 2", "cam 1"}
                                  << QStringList{"Cam 2", "cam 1", "cam 10", "cam 9"} << int(Qt::AscendingOrder);
    // Ports compare as text too: 37777 is first because of its 3, and 80 precedes 8080 because it
    // is the shorter beginning of it.
    QTest::newRow("port_as_text") << int(ColPort) << 1 << QStringList{"8080", "554", "37777", "80"}
                                  << QStringList{"37777", "554", "80", "8080"} << int(Qt::AscendingOrder);
    // An empty text is the smallest, so it ends up last when descending.
    QTest::newRow("status_column_sorts") << int(ColStatus) << 2 << QStringList{"b", "", "c", "a"}
                                         << QStringList{"c", "b", "a", ""} << int(Qt::DescendingOrder);
}

void TestDeviceListFind::titleClickSortsInTheColumnsOrder()
{
    QFETCH(int, column);
    QFETCH(int, clicks);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, sorted);
    QFETCH(int, order);
    CKestrelView view;
    showView(view);
    QList<Row> rows;
    QList<QByteArray> macs;
    // Numbers the MACs by index, with two digits: i = 3 gives 02:4B:00:10:04:03. The list owns the
    // bytes that the rows point to, and later leads from a MAC back to its index.
    for (int i = 0; i < texts.size(); ++i)
        macs << QStringLiteral("02:4B:00:10:04:%1").arg(i, 2, 10, QLatin1Char('0')).toUtf8();
    // One address for all, so the sort in putRows has nothing to reorder. Table row i must still
    // be device i when it gets texts[i] below.
    for (int i = 0; i < texts.size(); ++i)
        rows << Row{"198.18.4.1", macs[i].constData(), "", ""};
    putRows(view, rows);
    // Each device's texts in `column`, its MAC telling it apart.
    for (int i = 0; i < texts.size(); ++i)
        view.core().table().at(std::size_t(i))->texts[std::size_t(column)] = texts[i];
    // As an intake takes them in: sorted by the current mode (address ascending at start).
    view.core().table().SortTable(view.core().rows().sortMode());
    // The rows were filled with the old texts, so they are filled again from the sorted table.
    view.core().rows().FillRows();

    for (int i = 0; i < clicks; ++i)
        guitest::clickHeader(view.deviceList(), column);
    // Clicks sort before they return, so no wait is needed.
    QCOMPARE(guitest::shownTexts(view, column), sorted);
    const QHeaderView *header = view.deviceList()->horizontalHeader();
    QVERIFY(header->isSortIndicatorShown());
    // The arrow has to agree with the order shown, also for zero clicks, where nobody has touched
    // the header.
    QCOMPARE(header->sortIndicatorSection(), column);
    QCOMPARE(int(header->sortIndicatorOrder()), order);
    // The table is in the order the list shows, every row keeping its own texts.
    for (int r = 0; r < view.listRowCount(); ++r)
        QCOMPARE(view.core().table().at(std::size_t(r))->text(DeviceColumn(column)), sorted[r]);
    // The MAC shows which device a row is. Its key must be the text given to that device, so
    // sorting one column's cells without the rest of the row would be caught.
    const QStringList shownMacs = guitest::shownTexts(view, ColMac);
    const QStringList shownKeys = guitest::shownTexts(view, column);
    for (int r = 0; r < shownMacs.size(); ++r)
        QCOMPARE(shownKeys[r], texts[macs.indexOf(shownMacs[r].toUtf8())]);
}

void TestDeviceListFind::sortAndFindTextAreKept()
{
    {
        // Stands in for an earlier run. The block ends before the view is built, so the settings
        // are written when it reads them.
        QSettings settings(Settings::organisation(), Settings::application());
        settings.setValue(QStringLiteral("DeviceList/SortColumn"), int(ColName));
        settings.setValue(QStringLiteral("DeviceList/SortOrder"), int(Qt::DescendingOrder));
        settings.setValue(QStringLiteral("DeviceList/FindText"), QStringLiteral("lobby"));
    }
    {
        CKestrelView view;
        showView(view);
        putRows(view, kFleet);
        const QHeaderView *header = view.deviceList()->horizontalHeader();
        // Neither column nor order is the start default (address, ascending), so they can only
        // come from the settings.
        QCOMPARE(header->sortIndicatorSection(), int(ColName));
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(view.find().field()->text(), QStringLiteral("lobby"));
        // Both stored values show at once: "lobby" leaves two rows, and descending puts west
        // before east.
        QCOMPARE(guitest::shownTexts(view, ColName), (QStringList{"lobby west", "lobby east"}));

        // The operator's changes are kept for the next start.
        guitest::clickHeader(view.deviceList(), ColVersion);
        view.find().field()->setText(QStringLiteral("yard"));
        // Waits until the new find text has taken effect before the block's end destroys the
        // window.
        QTRY_COMPARE(guitest::shownTexts(view, ColName), (QStringList{"Yard north", "yard south"}));
    }
    // A second window in the same process plays the next start; it can know the last choices only
    // from the settings.
    CKestrelView view;
    showView(view);
    putRows(view, kFleet);
    const QHeaderView *header = view.deviceList()->horizontalHeader();
    QCOMPARE(header->sortIndicatorSection(), int(ColVersion));
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(view.find().field()->text(), QStringLiteral("yard"));
    // Natural order once more: as text, V10.0 would come first.
    QCOMPARE(guitest::shownTexts(view, ColVersion), (QStringList{"V2.9.1", "V10.0"}));
}

KESTREL_GUI_TEST_MAIN(TestDeviceListFind)
#include "tst_devicelistfind.moc"

// The device view as the core's screen: layout, batch updates of the list, select-all, the
// column-click route, message boxes, the wait cursor, and painting while a command waits.

#include "netprotocol/net_messages.h"
#include "gui_test_support.h"

#include "ui/device_list_model.h"
#include "ui/param_set_wnd.h"
#include "view/messages.h"
#include "platform/timing.h"
#include "view/view_core.h"

#include <peltnetprotocol.h>

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

using namespace kestrel;
using namespace std::chrono_literals;

namespace {

/// Signals a completion at the first paint of the watched widget and the first queued call
/// delivered to another object, once armed.
class EventProbe : public QObject {
public:
    Completion painted;
    Completion queuedCall;
    std::atomic<bool> armed{false};

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (armed && event->type() == QEvent::Paint && watched == m_paintTarget)
            painted.signal();
        if (armed && event->type() == QEvent::MetaCall && watched == m_callTarget)
            queuedCall.signal();
        return false;
    }
    void watch(QWidget *paintTarget, QObject *callTarget)
    {
        m_paintTarget = paintTarget;
        m_callTarget = callTarget;
        paintTarget->installEventFilter(this);
        callTarget->installEventFilter(this);
    }

private:
    QWidget *m_paintTarget = nullptr;
    QObject *m_callTarget = nullptr;
};

void clickHeader(QTableView *list, int column)
{
    QHeaderView *header = list->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

} // namespace

class TestKestrelView : public QObject {
    Q_OBJECT

private slots:
    void init() { guitest::forgetListState(); }
    void layout_data();
    void layout();
    void rebuildInBatchModeResetsOnce();
    void statusRefreshKeepsSelection();
    void shownListHearsOfChangesInSightOnly();
    void autosizeInBatchModeMeasuresShownRows();
    void columnTitlesAndAlignment();
    void selectAllFromInsideTheView_data();
    void selectAllFromInsideTheView();
    void selectAllOutsideTheViewDoesNothing();
    void columnClickSetsSortMode_data();
    void columnClickSetsSortMode();
    void questionReturnsTheButtonClicked_data();
    void questionReturnsTheButtonClicked();
    void waitCursorIsBalanced();
    void paintsButHoldsMessagesWhileWaiting();
    void restartedTimerDropsItsHeldTick();
};

void TestKestrelView::layout_data()
{
    QTest::addColumn<QSize>("viewSize");
    QTest::addColumn<QRect>("list"); // the list with the find field above it
    QTest::addColumn<QRect>("panel");
    QTest::newRow("normal") << QSize(1000, 600) << QRect(0, 0, 1000, 520) << QRect(0, 520, 1000, 80);
    QTest::newRow("panel_only") << QSize(700, 80) << QRect(0, 0, 700, 0) << QRect(0, 0, 700, 80);
    // Narrow: the panel wraps onto four lines of 32 pixels and keeps all of them.
    QTest::newRow("lower_than_panel") << QSize(400, 50) << QRect(0, 0, 400, 0) << QRect(0, -94, 400, 144);
    QTest::newRow("narrow") << QSize(500, 350) << QRect(0, 0, 500, 238) << QRect(0, 238, 500, 112);
}

void TestKestrelView::layout()
{
    QFETCH(QSize, viewSize);
    QFETCH(QRect, list);
    QFETCH(QRect, panel);
    CKestrelView view;
    view.resize(viewSize);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_COMPARE(view.size(), viewSize);
    // The find field heads the list, at its own height.
    const int findHeight = view.find().field()->sizeHint().height();
    QCOMPARE(view.find().field()->geometry(), QRect(0, 0, list.width(), findHeight));
    QCOMPARE(view.deviceList()->geometry(), QRect(0, findHeight, list.width(), std::max(0, list.height() - findHeight)));
    QCOMPARE(view.paramPanel()->geometry(), panel);
}

void TestKestrelView::rebuildInBatchModeResetsOnce()
{
    CKestrelView view;
    guitest::insertColumns(view);
    DeviceListModel *model = view.listModel();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);

    // In the table, but the views have not been told yet.
    view.core().table().Append(std::make_unique<CQZDeviceData>()).texts[ColIp] = QStringLiteral("198.18.0.1");
    QCOMPARE(view.listRowCount(), 0);
    QCOMPARE(model->rowCount(), 0);
    guitest::fillRows(view, 2000);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(model->rowCount(), 2000);
    QCOMPARE(view.listText(1999, ColIp), QStringLiteral("198.18.7.250"));
    QCOMPARE(view.listText(1999, ColName), QStringLiteral("camera 1999"));
    QCOMPARE(model->index(1999, ColName).data().toString(), QStringLiteral("camera 1999"));

    // A cell written outside a rebuild is announced as it happens.
    view.core().rows().setCell(1999, ColPort, QStringLiteral("8000"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(model->index(1999, ColPort).data().toString(), QStringLiteral("8000"));

    view.screen().rowsReset(0); // the refresh empties the list
    QCOMPARE(resets.count(), 2);
    QCOMPARE(model->rowCount(), 0);
    QCOMPARE(view.listText(0, ColIp), QString());
}

void TestKestrelView::statusRefreshKeepsSelection()
{
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 100);
    QTableView *list = view.deviceList();
    for (int row : {3, 4, 5})
        list->selectionModel()->select(view.listModel()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(view.listSelectedCount(), 3);

    QSignalSpy resets(view.listModel(), &QAbstractItemModel::modelReset);
    QSignalSpy changed(view.listModel(), &QAbstractItemModel::dataChanged);
    // Every device is disconnected: "断开", version and alarm stay empty.
    view.core().rows().RefreshStatusColumns();

    QCOMPARE(resets.count(), 0);
    QCOMPARE(changed.count(), 1);
    const QModelIndex topLeft = changed.at(0).at(0).value<QModelIndex>();
    const QModelIndex bottomRight = changed.at(0).at(1).value<QModelIndex>();
    QCOMPARE(topLeft.row(), 0);
    QCOMPARE(topLeft.column(), int(ColState));
    QCOMPARE(bottomRight.row(), 99);
    QCOMPARE(bottomRight.column(), int(ColState));
    QCOMPARE(view.listSelectedCount(), 3);
    QVERIFY(view.screen().listIsSelected(4));
    QVERIFY(!view.screen().listIsSelected(6));
    QCOMPARE(view.listText(42, ColState), QStringLiteral("断开"));
}

void TestKestrelView::shownListHearsOfChangesInSightOnly()
{
    // A shown list of 2000 rows: a status refresh that changes every row announces the rows in
    // sight only; rows scrolled to later show the new texts all the same.
    CKestrelView view;
    view.resize(1000, 400);
    guitest::insertColumns(view);
    guitest::fillRows(view, 2000);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTableView *list = view.deviceList();
    const int lastInSight = list->rowAt(list->viewport()->height() - 1);
    QVERIFY(lastInSight > 0 && lastInSight < 1000);

    QSignalSpy changed(view.listModel(), &QAbstractItemModel::dataChanged);
    view.core().rows().RefreshStatusColumns();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<QModelIndex>().row(), 0);
    QCOMPARE(changed.at(0).at(1).value<QModelIndex>().row(), lastInSight);

    // Scattered changes in sight are repainted as one rectangle around them.
    view.core().rows().setConnected(2, true);
    view.core().rows().setCell(5, ColAlarm, QStringLiteral("1 "));
    QCoreApplication::processEvents();
    changed.clear();
    view.core().rows().RefreshStatusColumns();
    QCOMPARE(changed.count(), 1);
    const QModelIndex topLeft = changed.at(0).at(0).value<QModelIndex>();
    const QModelIndex bottomRight = changed.at(0).at(1).value<QModelIndex>();
    QCOMPARE(QList<int>({topLeft.row(), topLeft.column(), bottomRight.row(), bottomRight.column()}),
             QList<int>({2, int(ColState), 5, int(ColAlarm)}));
    QCOMPARE(view.listText(2, ColState), QStringLiteral("断开"));
    QCOMPARE(view.listText(5, ColAlarm), QString());

    list->scrollToBottom();
    QCoreApplication::processEvents();
    QCOMPARE(view.listModel()->index(1999, ColState).data().toString(), QStringLiteral("断开"));
}

void TestKestrelView::autosizeInBatchModeMeasuresShownRows()
{
    CKestrelView view;
    view.resize(900, 500);
    guitest::insertColumns(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QString longName = QStringLiteral("a camera name much wider than the column title 设备名");

    DeviceTable &table = view.core().table();
    DeviceEntry &entry = table.Append(std::make_unique<CQZDeviceData>());
    entry.texts[ColIp] = QStringLiteral("198.18.0.1");
    entry.texts[ColName] = longName;
    view.core().rows().FillRows();

    const int width = view.deviceList()->horizontalHeader()->sectionSize(ColName);
    QVERIFY2(width >= view.deviceList()->fontMetrics().horizontalAdvance(longName),
             qPrintable(QString::number(width)));
}

void TestKestrelView::columnTitlesAndAlignment()
{
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 1);
    const QStringList expected = {"IP地址", "端口", "物理地址", "设备类型", "设备名", "连接状态",
                                  "软件版本", "报警输入", "磁盘状态", "DHCP", "状态"};
    QCOMPARE(view.screen().listColumnCount(), 11);
    QAbstractItemModel *model = view.listModel();
    for (int c = 0; c < 11; ++c) {
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), expected.at(c));
        const auto alignment = Qt::Alignment(model->index(0, c).data(Qt::TextAlignmentRole).toInt());
        QVERIFY(alignment & Qt::AlignLeft);
        QVERIFY(!(model->flags(model->index(0, c)) & Qt::ItemIsEditable));
    }
    // Inserting the columns a second time is refused: there are eleven.
    view.screen().listInsertColumn(11, QStringLiteral("extra"));
    QCOMPARE(view.screen().listColumnCount(), 11);
}

void TestKestrelView::selectAllFromInsideTheView_data()
{
    // Ctrl+A selects every row only where the list has the focus; in a text field it selects
    // the field's text and leaves the rows alone.
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("selectedRows");
    QTest::newRow("list") << "deviceList" << 7;
    QTest::newRow("password_field") << "passwordEdit" << 0;
    QTest::newRow("user_field") << "userEdit" << 0;
    QTest::newRow("address_field") << "configIp" << 0;
    QTest::newRow("mask_field") << "subnetMask" << 0;
    QTest::newRow("find_field") << "findField" << 0;
}

void TestKestrelView::selectAllFromInsideTheView()
{
    QFETCH(QString, target);
    QFETCH(int, selectedRows);
    CKestrelView view;
    view.resize(1000, 500);
    guitest::insertColumns(view);
    guitest::fillRows(view, 7);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QAction *del = view.commandAction(ID_DELETE_DEVICE);
    QVERIFY(!del->isEnabled());

    auto *widget = view.findChild<QWidget *>(target);
    QVERIFY(widget);
    // A text field of its own, or the line an address field edits in.
    auto *edit = qobject_cast<QLineEdit *>(widget);
    if (!edit)
        edit = widget->findChild<QLineEdit *>();
    if (edit && widget != view.deviceList()) {
        if (edit->text().isEmpty())
            edit->setText(QStringLiteral("198.18.0.5"));
        widget = edit;
    }
    const QString textBefore = view.paramPanel()->password();
    widget->setFocus();
    QTRY_VERIFY(widget->hasFocus());
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);

    QCOMPARE(view.listSelectedCount(), selectedRows);
    QCOMPARE(del->isEnabled(), selectedRows > 0);
    QCOMPARE(view.paramPanel()->password(), textBefore);
    if (widget != view.deviceList()) {
        // The field's whole text is selected, as in any line edit.
        QVERIFY(edit->hasSelectedText());
        QCOMPARE(edit->selectedText(), edit->text());
    }
}

void TestKestrelView::selectAllOutsideTheViewDoesNothing()
{
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 4);
    view.show();
    QLineEdit elsewhere;
    elsewhere.show();
    QTest::keyClick(&elsewhere, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(view.listSelectedCount(), 0);

    // Nor does it on an empty list.
    view.screen().rowsReset(0);
    QTest::keyClick(view.paramPanel()->findChild<QLineEdit *>(QStringLiteral("passwordEdit")), Qt::Key_A,
                    Qt::ControlModifier);
    QCOMPARE(view.listSelectedCount(), 0);
}

void TestKestrelView::columnClickSetsSortMode_data()
{
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<QList<int>>("modes");
    QTest::newRow("ip_three_times") << QList<int>{0, 0, 0} << QList<int>{1, 0, 1};
    QTest::newRow("mac_after_ip_descending") << QList<int>{0, 2} << QList<int>{1, 2};
    QTest::newRow("mac_twice") << QList<int>{2, 2} << QList<int>{2, 3};
    QTest::newRow("type_twice") << QList<int>{3, 3} << QList<int>{4, 5};
    QTest::newRow("state_twice") << QList<int>{5, 5} << QList<int>{8, 9};
    QTest::newRow("version_twice") << QList<int>{6, 6} << QList<int>{6, 7};
    // Every other title sorts too, ascending first.
    QTest::newRow("port_twice") << QList<int>{1, 1} << QList<int>{10, 11};
    QTest::newRow("other_titles") << QList<int>{4, 7, 8, 9, 10, 10} << QList<int>{12, 14, 16, 18, 20, 21};
}

void TestKestrelView::columnClickSetsSortMode()
{
    QFETCH(QList<int>, clicks);
    QFETCH(QList<int>, modes);
    CKestrelView view;
    view.resize(1000, 400);
    guitest::insertColumns(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.core().rows().sortMode(), 0);
    for (qsizetype i = 0; i < clicks.size(); ++i) {
        clickHeader(view.deviceList(), clicks.at(i));
        QCOMPARE(view.core().rows().sortMode(), modes.at(i));
    }
}

void TestKestrelView::questionReturnsTheButtonClicked_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("click");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("expectedCaption");
    QTest::newRow("yes") << int(Buttons::YesNo) << int(QMessageBox::Yes) << int(Answer::Yes) << QString()
                         << "批量工具";
    QTest::newRow("no") << int(Buttons::YesNo) << int(QMessageBox::No) << int(Answer::No) << "确认" << "确认";
    QTest::newRow("ok") << int(Buttons::OkCancel) << int(QMessageBox::Ok) << int(Answer::Ok) << QString()
                        << "批量工具";
    QTest::newRow("cancel") << int(Buttons::OkCancel) << int(QMessageBox::Cancel) << int(Answer::Cancel)
                            << "确认" << "确认";
}

void TestKestrelView::questionReturnsTheButtonClicked()
{
    QFETCH(int, buttons);
    QFETCH(int, click);
    QFETCH(int, answer);
    QFETCH(QString, caption);
    QFETCH(QString, expectedCaption);
    CKestrelView view;
    view.show();

    QString seenCaption;
    QString seenText;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll.stop();
        seenCaption = box->windowTitle();
        seenText = box->text();
        box->button(QMessageBox::StandardButton(click))->click();
    });
    poll.start();
    const Answer result = view.screen().question(QStringLiteral("是否恢复默认出厂设置?"), caption, Buttons(buttons),
                                        MessageIcon::Question);
    QCOMPARE(int(result), answer);
    QCOMPARE(seenCaption, expectedCaption);
    QCOMPARE(seenText, QStringLiteral("是否恢复默认出厂设置?"));
}

void TestKestrelView::waitCursorIsBalanced()
{
    {
        CKestrelView view;
        view.screen().setWaitCursor(true);
        view.screen().setWaitCursor(true);
        QVERIFY(QApplication::overrideCursor());
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        view.screen().setWaitCursor(false);
        QVERIFY(QApplication::overrideCursor());
        view.screen().setWaitCursor(false);
        view.screen().setWaitCursor(false);
        QVERIFY(!QApplication::overrideCursor());
        // A view going away while its command still shows the cursor gives it back.
        view.screen().setWaitCursor(true);
    }
    QVERIFY(!QApplication::overrideCursor());
}

void TestKestrelView::paintsButHoldsMessagesWhileWaiting()
{
    CKestrelView view;
    view.resize(1000, 400);
    guitest::insertColumns(view);
    guitest::fillRows(view, 3);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCoreApplication::processEvents();

    EventProbe probe;
    probe.watch(view.paramPanel(), &view);
    ViewCore &core = view.core();
    const int intakesBefore = core.refresh().intakeCount();
    core.table().ClearTable(); // the rows stay until the next rebuild

    // A worker that waits for a paint, posts a message the way a receiver thread does, waits
    // until its wake-up has reached the view, and only then ends the wait.
    Completion done;
    std::atomic<bool> paintSeen{false};
    std::atomic<bool> wakeSeen{false};
    std::thread worker([&] {
        paintSeen = probe.painted.waitFor(10s);
        core.post(SearchDone{});
        wakeSeen = probe.queuedCall.waitFor(10s);
        done.signal();
    });
    probe.armed = true;
    view.paramPanel()->update();
    view.screen().waitFor(done);
    worker.join();

    QVERIFY(paintSeen);
    QVERIFY(wakeSeen);
    // Held during the wait: the rows are still there and no intake ran.
    QCOMPARE(core.refresh().intakeCount(), intakesBefore);
    QCOMPARE(view.listRowCount(), 3);
    // Handled once the wait is over: the empty table rebuilds an empty list.
    QTRY_COMPARE(core.refresh().intakeCount(), intakesBefore + 1);
    QCOMPARE(view.listRowCount(), 0);
    QCOMPARE(view.paramPanel()->findChild<QLabel *>(QStringLiteral("deviceCount"))->text(),
             QStringLiteral("设备数量:0"));
}

void TestKestrelView::restartedTimerDropsItsHeldTick()
{
    // The net-protocol search window: its timer ticks while a wait holds the view, and results
    // accepted after the wait restart it. The held tick must not end the window early.
    const ProtocolTiming saved = timing();
    timing().netSearchWindow = 1000ms;

    CKestrelView view;
    guitest::insertColumns(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ViewCore &core = view.core();
    core.refresh().netSearchDoneFlag = 0;

    const auto result = [](const char *mac) {
        const QByteArray text = QByteArrayLiteral("DEVICE-DEVTYPE:IPC-NET1DEVICE-IP:198.18.3.1DEVICE-MAC:") + mac
            + QByteArrayLiteral("DEVICE-TIME:2024-03-07 09:05:03");
        return std::make_unique<QByteArray>(text);
    };
    const auto first = result("00:1A:2B:3C:4D:01");
    const auto second = result("00:1A:2B:3C:4D:02");
    PeltSearchResult firstRecord{first->constData(), 0, 0};
    PeltSearchResult secondRecord{second->constData(), 0, 0};

    core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&firstRecord), 0);
    QTRY_COMPARE(core.table().count(), std::size_t(1)); // the window is open, its timer armed

    // The tick falls due at 1.0 s, during the wait; the second result arrives at 1.2 s and is
    // accepted once the wait ends at 1.3 s, which restarts the window's 1 s.
    Completion done;
    std::thread worker([&] {
        std::this_thread::sleep_for(1200ms);
        core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&secondRecord), 0);
        std::this_thread::sleep_for(100ms);
        done.signal();
    });
    view.screen().waitFor(done);
    worker.join();

    QTRY_COMPARE(core.table().count(), std::size_t(2));
    QTest::qWait(300);
    QCOMPARE(core.refresh().netSearchDoneFlag.load(), 0);
    // The restarted window still ends by itself.
    QTRY_COMPARE_WITH_TIMEOUT(core.refresh().netSearchDoneFlag.load(), 1, 5000);
    timing() = saved;
}

KESTREL_GUI_TEST_MAIN(TestKestrelView)
#include "tst_ckestrelview.moc"

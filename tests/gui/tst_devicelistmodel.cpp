// The list model over the device table under the model tester: rows change only with a reset,
// cells are announced only where their texts changed, and nothing outside the shown rows is read.

#include "gui_test_support.h"

#include "ui/device_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <net/if.h>

#include <set>
#include <thread>
#include <tuple>

using namespace kestrel;

namespace {

using Cell = std::pair<int, int>; // row, column

/// Every cell the dataChanged signals in `spy` named.
std::set<Cell> announcedCells(const QSignalSpy &spy)
{
    // A set merges cells named by more than one signal and drops their order, so a test can
    // compare which cells were announced without depending on how they were split into signals.
    std::set<Cell> cells;
    for (const QList<QVariant> &signal : spy) {
        const auto topLeft = signal.at(0).value<QModelIndex>();
        const auto bottomRight = signal.at(1).value<QModelIndex>();
        // Both corners belong to the range: a signal from row 3 to row 5 in one column adds three
        // cells.
        for (int r = topLeft.row(); r <= bottomRight.row(); ++r)
            for (int c = topLeft.column(); c <= bottomRight.column(); ++c)
                cells.insert({r, c});
    }
    return cells;
}

} // namespace

// Qt Test runs a slot that has a `_data` companion once per row of its table. Each test builds its
// own view or model, so no rows carry over from one run to the next.
class TestDeviceListModel : public QObject {
    Q_OBJECT

private slots:
    void resetAnnouncesOnce_data();
    void resetAnnouncesOnce();
    void cellsOutsideTheShownRowsAreNotAnnounced_data();
    void cellsOutsideTheShownRowsAreNotAnnounced();
    void entriesAppendedDuringASearchStayUnseenUntilTheIntake();
    void statusRefreshAnnouncesOnlyTheCellsThatChanged();
    void toolTipNamesTheInterfaceTheDeviceWasFoundOn();
};

void TestDeviceListModel::resetAnnouncesOnce_data()
{
    QTest::addColumn<int>("rowsBefore");
    QTest::addColumn<int>("rowsAfter");
    QTest::newRow("fill_empty_list") << 0 << 500;
    // With equal sizes the row count cannot tell that the list was rebuilt; the reset signal is
    // the only sign of it.
    QTest::newRow("rebuild_same_size") << 500 << 500;
    QTest::newRow("rebuild_to_empty") << 500 << 0;
    QTest::newRow("rebuild_larger") << 3 << 700;
}

void TestDeviceListModel::resetAnnouncesOnce()
{
    QFETCH(int, rowsBefore);
    QFETCH(int, rowsAfter);

    CKestrelView view;
    guitest::insertColumns(view);
    DeviceListModel *model = view.listModel();
    // Attached before the first fill, so it watches both fills; in QtTest mode an inconsistency it
    // finds fails the test.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    guitest::fillRows(view, rowsBefore);
    QCOMPARE(model->rowCount(), rowsBefore);

    // The spies start after the first fill, so they count the signals of the second one only.
    QSignalSpy resetSpy(model, &QAbstractItemModel::modelReset);
    QSignalSpy changeSpy(model, &QAbstractItemModel::dataChanged);
    QSignalSpy insertSpy(model, &QAbstractItemModel::rowsInserted);
    guitest::fillRows(view, rowsAfter);

    // One reset has to stand for the whole change. Going from 3 to 700 rows must not also announce
    // 697 inserted rows or any changed cells.
    QCOMPARE(resetSpy.count(), 1);
    QCOMPARE(changeSpy.count(), 0);
    QCOMPARE(insertSpy.count(), 0);
    QCOMPARE(model->rowCount(), rowsAfter);
    // An empty list has no first row, and rowsAfter - 1 would be -1.
    if (rowsAfter > 0) {
        QCOMPARE(model->index(0, ColIp).data().toString(), QStringLiteral("198.18.0.1"));
        QCOMPARE(model->index(rowsAfter - 1, ColName).data().toString(),
                 QStringLiteral("camera %1").arg(rowsAfter - 1));
    }
}

void TestDeviceListModel::cellsOutsideTheShownRowsAreNotAnnounced_data()
{
    // The model shows two rows and eleven columns; what lies outside is dropped or clipped.
    QTest::addColumn<QList<int>>("rect");     // first row, last row, first column, last column
    QTest::addColumn<QList<int>>("announced"); // the same, or empty for nothing
    QTest::newRow("inside") << QList<int>{1, 1, 10, 10} << QList<int>{1, 1, 10, 10};
    QTest::newRow("negative_row") << QList<int>{-1, -1, 0, 0} << QList<int>{};
    QTest::newRow("row_past_end") << QList<int>{2, 5, 0, 0} << QList<int>{};
    QTest::newRow("negative_column") << QList<int>{0, 0, -1, -1} << QList<int>{};
    QTest::newRow("column_past_end") << QList<int>{0, 0, 11, 11} << QList<int>{};
    QTest::newRow("clipped_rows") << QList<int>{1, 9, 5, 7} << QList<int>{1, 1, 5, 7};
    // Columns 9 to 20 are cut to 9 to 10, because the last of eleven columns has index 10; both
    // rows stay.
    QTest::newRow("clipped_columns") << QList<int>{0, 1, 9, 20} << QList<int>{0, 1, 9, 10};
}

// Works on a bare table model instead of a view, so cellsChanged() can be handed rectangles that
// reach outside the list.
void TestDeviceListModel::cellsOutsideTheShownRowsAreNotAnnounced()
{
    QFETCH(QList<int>, rect);
    QFETCH(QList<int>, announced);
    guitest::TableModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (int c = 0; c < ColumnCount; ++c)
        model.insertColumnTitle(c, loadString(columnTitleId(c)));
    model.appendRow(QStringLiteral("198.18.0.1"));
    model.appendRow(QStringLiteral("198.18.0.2"));

    QSignalSpy changeSpy(&model, &QAbstractItemModel::dataChanged);
    model.cellsChanged(rect[0], rect[1], rect[2], rect[3]);
    if (announced.isEmpty()) {
        QCOMPARE(changeSpy.count(), 0);
    } else {
        QCOMPARE(changeSpy.count(), 1);
        const auto topLeft = changeSpy.at(0).at(0).value<QModelIndex>();
        const auto bottomRight = changeSpy.at(0).at(1).value<QModelIndex>();
        // Put in the order of the test table, rows before columns. The extra parentheses keep the
        // commas inside the braces from splitting the macro's arguments.
        QCOMPARE((QList<int>{topLeft.row(), bottomRight.row(), topLeft.column(), bottomRight.column()}), announced);
    }
    // Reading one past the last row, or one past the last column, has to give an empty text.
    QCOMPARE(model.text(2, ColIp), QString());
    QCOMPARE(model.text(0, ColumnCount), QString());
}

void TestDeviceListModel::entriesAppendedDuringASearchStayUnseenUntilTheIntake()
{
    // The refresh empties the list before its search; the receiver then appends entries from its
    // own thread while the window paints. The rows shown stay as the last reset set them.
    CKestrelView view;
    guitest::insertColumns(view);
    view.resize(900, 500);
    view.show();
    // Until the window is exposed, the repaints below might draw nothing and so read nothing from
    // the model.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    DeviceListModel *model = view.listModel();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    guitest::fillRows(view, 3);
    QCOMPARE(model->rowCount(), 3);

    QSignalSpy resetSpy(model, &QAbstractItemModel::modelReset);
    QSignalSpy insertSpy(model, &QAbstractItemModel::rowsInserted);
    DeviceTable &table = view.core().table();
    std::thread receiver([&table] {
        for (int i = 0; i < 2000; ++i)
            table.Append(std::make_unique<CQZDeviceData>()).texts[ColIp] = QStringLiteral("10.0.0.%1").arg(i);
    });
    // Painting and reading meanwhile.
    for (int i = 0; i < 50; ++i) {
        // repaint() draws at once instead of queueing an update, so each pass reads the model
        // while the receiver may still be appending.
        view.deviceList()->viewport()->repaint();
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(model->index(2, ColIp).data().toString(), QStringLiteral("198.18.0.3"));
        // Row 3 may already exist in the table, but it lies just past the three rows shown and
        // must read as empty.
        QCOMPARE(model->index(3, ColIp).data().toString(), QString());
    }
    // From here all 2000 entries are in the table, and the list must still show three rows without
    // having sent a signal.
    receiver.join();
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(view.listRowCount(), 3);
    QCOMPARE(view.listText(3, ColIp), QString());
    QCOMPARE(resetSpy.count(), 0);
    QCOMPARE(insertSpy.count(), 0);

    // The intake shows them.
    view.core().rows().FillRows();
    QCOMPARE(resetSpy.count(), 1);
    // 3 rows from the first fill plus 2000 appended; the last one, row 2002, is therefore the
    // entry written with i = 1999.
    QCOMPARE(model->rowCount(), 2003);
    QCOMPARE(model->index(2002, ColIp).data().toString(), QStringLiteral("10.0.0.1999"));
}

void TestDeviceListModel::statusRefreshAnnouncesOnlyTheCellsThatChanged()
{
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 30);
    DeviceListModel *model = view.listModel();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    DeviceRows &rows = view.core().rows();
    rows.RefreshStatusColumns(); // every device disconnected: "断开", no version, no alarm

    // Texts written since, which the next refresh finds different: it writes "断开" and empties
    // version and alarm of these disconnected devices again.
    for (const int r : {3, 4, 5, 10})
        rows.setConnected(r, true);
    rows.setCell(10, ColVersion, QStringLiteral("V2.6.1"));
    rows.setCell(11, ColVersion, QStringLiteral("V2.6.1"));
    rows.setCell(11, ColAlarm, QStringLiteral("1 3 "));
    rows.setCell(29, ColAlarm, QStringLiteral("无报警输入"));

    // Created after the writes above, so only what the second refresh announces is counted.
    QSignalSpy changeSpy(model, &QAbstractItemModel::dataChanged);
    QSignalSpy resetSpy(model, &QAbstractItemModel::modelReset);
    rows.RefreshStatusColumns();
    QCOMPARE(resetSpy.count(), 0);
    // Row 11 is missing under ColState because it was never set connected and already reads "断开";
    // likewise row 29 has no version to empty.
    const std::set<Cell> expected = {{3, ColState},    {4, ColState},     {5, ColState},  {10, ColState},
                                     {10, ColVersion}, {11, ColVersion}, {11, ColAlarm}, {29, ColAlarm}};
    QCOMPARE(announcedCells(changeSpy), expected);
    // Going column by column, the ranges are state 3 to 5, state 10, version 10 to 11, alarm 11
    // and alarm 29: five signals, where one per cell would make eight.
    QVERIFY2(changeSpy.count() <= 5, qPrintable(QString::number(changeSpy.count()))); // rows 3 to 5 as one range
    QCOMPARE(view.listText(4, ColState), QStringLiteral("断开"));
    QCOMPARE(view.listText(11, ColAlarm), QString());

    // Nothing changed: nothing announced.
    changeSpy.clear();
    // The previous refresh left the texts as this one would write them, so the comparison finds no
    // difference.
    rows.RefreshStatusColumns();
    QCOMPARE(changeSpy.count(), 0);
}

void TestDeviceListModel::toolTipNamesTheInterfaceTheDeviceWasFoundOn()
{
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 2);
    // The system assigns the index, so it is looked up by name; 0 is what if_nametoindex() returns
    // on failure.
    const unsigned loopback = if_nametoindex("lo"); // an interface every machine has
    QVERIFY(loopback != 0);
    // Only row 0 gets an interface, which leaves row 1 as the unknown case. No fill follows, so
    // the tool tip has to reflect the device's present state.
    view.core().table().at(0)->sdk()->m_reply.interfaceIndex = loopback;
    DeviceListModel *model = view.listModel();
    QCOMPARE(model->data(model->index(0, ColName), Qt::ToolTipRole).toString(), QStringLiteral("网络接口：lo"));
    QVERIFY2(model->data(model->index(1, ColIp), Qt::ToolTipRole).isNull(), "no interface known: no tool tip");
}

KESTREL_GUI_TEST_MAIN(TestDeviceListModel)
#include "tst_devicelistmodel.moc"

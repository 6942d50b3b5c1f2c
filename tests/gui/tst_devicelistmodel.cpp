// The list model under the model tester: announced rows, batch mode, bounds, and what it refuses.

#include "gui_test_support.h"

#include "ui/device_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace kestrel;

class TestDeviceListModel : public QObject {
    Q_OBJECT

private slots:
    void batchModeAnnouncesOnce_data();
    void batchModeAnnouncesOnce();
    void outOfRangeCellsAreIgnored_data();
    void outOfRangeCellsAreIgnored();
    void unchangedTextIsNotAnnounced();
};

void TestDeviceListModel::batchModeAnnouncesOnce_data()
{
    QTest::addColumn<int>("rowsBefore");
    QTest::addColumn<bool>("rebuild");     // delete all and insert again
    QTest::addColumn<int>("rowsAfter");
    QTest::addColumn<int>("resets");
    QTest::addColumn<int>("changes");
    QTest::newRow("fill_empty_list") << 0 << true << 500 << 1 << 0;
    QTest::newRow("rebuild_same_size") << 500 << true << 500 << 1 << 0;
    QTest::newRow("rebuild_to_empty") << 500 << true << 0 << 1 << 0;
    QTest::newRow("cells_only") << 500 << false << 500 << 0 << 1;
    QTest::newRow("nothing_touched_empty") << 0 << false << 0 << 0 << 0;
}

void TestDeviceListModel::batchModeAnnouncesOnce()
{
    QFETCH(int, rowsBefore);
    QFETCH(bool, rebuild);
    QFETCH(int, rowsAfter);
    QFETCH(int, resets);
    QFETCH(int, changes);

    DeviceListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (int c = 0; c < ColumnCount; ++c)
        model.insertColumnTitle(c, loadString(columnTitleId(c)));
    for (int r = 0; r < rowsBefore; ++r)
        model.appendRow(QStringLiteral("old %1").arg(r));

    QSignalSpy resetSpy(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changeSpy(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy insertSpy(&model, &QAbstractItemModel::rowsInserted);
    model.setBatchMode(true);
    if (rebuild) {
        model.deleteAllRows();
        for (int r = 0; r < rowsAfter; ++r)
            model.appendRow(QStringLiteral("new %1").arg(r));
    } else {
        for (int r = 0; r < rowsAfter; ++r)
            model.setText(r, ColState, QStringLiteral("已连接"));
    }
    QCOMPARE(model.rowCount(), rowsBefore);
    model.setBatchMode(false);

    QCOMPARE(resetSpy.count(), resets);
    QCOMPARE(changeSpy.count(), changes);
    QCOMPARE(insertSpy.count(), 0);
    QCOMPARE(model.rowCount(), rowsAfter);
    if (rowsAfter > 0) {
        const QString first = model.index(0, rebuild ? ColIp : ColState).data().toString();
        QCOMPARE(first, rebuild ? QStringLiteral("new 0") : QStringLiteral("已连接"));
    }
}

void TestDeviceListModel::outOfRangeCellsAreIgnored_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::newRow("negative_row") << -1 << 0;
    QTest::newRow("row_past_end") << 2 << 0;
    QTest::newRow("negative_column") << 0 << -1;
    QTest::newRow("column_past_end") << 0 << 11;
}

void TestDeviceListModel::outOfRangeCellsAreIgnored()
{
    QFETCH(int, row);
    QFETCH(int, column);
    DeviceListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (int c = 0; c < ColumnCount; ++c)
        model.insertColumnTitle(c, loadString(columnTitleId(c)));
    model.appendRow(QStringLiteral("198.18.0.1"));
    model.appendRow(QStringLiteral("198.18.0.2"));
    QSignalSpy changeSpy(&model, &QAbstractItemModel::dataChanged);
    model.setText(row, column, QStringLiteral("x"));
    QCOMPARE(changeSpy.count(), 0);
    QCOMPARE(model.text(row, column), QString());
    QCOMPARE(model.storedRowCount(), 2);
}

void TestDeviceListModel::unchangedTextIsNotAnnounced()
{
    DeviceListModel model;
    for (int c = 0; c < ColumnCount; ++c)
        model.insertColumnTitle(c, loadString(columnTitleId(c)));
    model.appendRow(QStringLiteral("198.18.0.1"));
    model.setText(0, ColState, QStringLiteral("断开"));
    QSignalSpy changeSpy(&model, &QAbstractItemModel::dataChanged);
    model.setText(0, ColState, QStringLiteral("断开"));
    model.setBatchMode(true);
    model.setText(0, ColState, QStringLiteral("断开"));
    model.setBatchMode(false);
    QCOMPARE(changeSpy.count(), 0);
}

KESTREL_GUI_TEST_MAIN(TestDeviceListModel)
#include "tst_devicelistmodel.moc"

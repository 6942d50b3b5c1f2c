// Column widths of the device list: fitted to their texts whenever cells change, the operator's
// own widths kept (also across restarts) until a double click on the column's edge, and the whole
// text as the tool tip of any cell its column cuts.

#include "gui_test_support.h"

#include "ui/device_list_model.h"
#include "ui/device_list_view.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QScrollBar>
#include <QSettings>
#include <QToolTip>

#include <net/if.h>

using namespace kestrel;

namespace {

const QString kLongVersion = QStringLiteral("V2.1.0.3 build 2024-03-07 R1142 (IPC-B5431T-ZE)");

/// True when no cell of `column` is cut by the column's width.
bool columnShowsAll(CKestrelView &view, int column)
{
    for (int row = 0; row < view.listRowCount(); ++row)
        if (!view.deviceList()->cutCellToolTip(view.listModel()->index(row, column)).isEmpty())
            return false;
    return true;
}

/// True when `column` is as wide as each of its texts needs (whether the list shows it all or not).
bool columnFitsItsTexts(CKestrelView &view, int column)
{
    DeviceListView *list = view.deviceList();
    for (int row = 0; row < view.listRowCount(); ++row) {
        const QModelIndex index = view.listModel()->index(row, column);
        if (!index.data().toString().isEmpty() && list->sizeHintForIndex(index).width() > list->columnWidth(column) - 1)
            return false;
    }
    return true;
}

void clearSavedWidths()
{
    Settings::remove(SettingKey::ColumnWidths);
    Settings::remove(SettingKey::ColumnWidthsByPosition);
}

} // namespace

class TestDeviceListView : public QObject {
    Q_OBJECT

private slots:
    void init() { clearSavedWidths(); }
    void writtenCellsWidenTheirColumn_data();
    void writtenCellsWidenTheirColumn();
    void longListsFitWhatComesIntoSight_data();
    void longListsFitWhatComesIntoSight();
    void cutCellsShowTheirWholeText();
    void hoverNamesTheInterfaceOfTheRowsDevice();
    void longDiskTextLeavesTheStatusColumnItsWidth_data();
    void longDiskTextLeavesTheStatusColumnItsWidth();
    void resultCellCutByTheListsEdgeShowsItsText();
    void operatorWidthsAreKeptAcrossRestarts();
    void widthsLiveInTheApplicationsSettingsFile();
};

void TestDeviceListView::writtenCellsWidenTheirColumn_data()
{
    // How the core writes: a single cell (operations), or many cells before control returns
    // (a batch command's results, configuration results).
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("batch");
    QTest::newRow("version_in_batch") << int(ColVersion) << true;
    QTest::newRow("alarm_in_batch") << int(ColAlarm) << true;
    QTest::newRow("disk_single") << int(ColDisk) << false;
    QTest::newRow("status_single") << int(ColStatus) << false;
}

void TestDeviceListView::writtenCellsWidenTheirColumn()
{
    QFETCH(int, column);
    QFETCH(bool, batch);
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 20);
    view.resize(2400, 600); // a maximised window: room for every column
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    DeviceRows &rows = view.core().rows();
    if (batch)
        for (int row = 0; row < 20; ++row)
            rows.setCell(row, DeviceColumn(column), QStringLiteral("ok %1").arg(row));
    rows.setCell(7, DeviceColumn(column), kLongVersion);
    QTRY_VERIFY(columnShowsAll(view, column));
    if (column == ColumnCount - 1)
        return; // the last column also stretches to the view's edge
    // Shorter texts later fit the column down again.
    if (batch)
        for (int row = 0; row < 20; ++row)
            rows.setCell(row, DeviceColumn(column), QString());
    rows.setCell(7, DeviceColumn(column), QStringLiteral("x"));
    QTRY_COMPARE(view.deviceList()->columnWidth(column),
                 std::max(view.deviceList()->horizontalHeader()->sectionSizeHint(column),
                          view.deviceList()->sizeHintForIndex(view.listModel()->index(7, column)).width() + 1));
}

void TestDeviceListView::longListsFitWhatComesIntoSight_data()
{
    // A list longer than the rows measured whole: a text far down is measured once it is written
    // or scrolled into sight.
    QTest::addColumn<bool>("written");
    QTest::newRow("written_by_an_operation") << true;
    QTest::newRow("scrolled_into_sight") << false;
}

void TestDeviceListView::longListsFitWhatComesIntoSight()
{
    QFETCH(bool, written);
    constexpr int kRows = CKestrelView::kMeasuredRowsAll * 3;
    constexpr int kFarRow = kRows - 7; // neither in sight at first nor one of the sampled rows
    CKestrelView view;
    guitest::insertColumns(view);
    view.resize(2400, 600);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    guitest::fillRows(view, kRows);
    const QModelIndex far = view.listModel()->index(kFarRow, ColName);
    const int fitted = view.deviceList()->columnWidth(ColName);

    if (written) {
        view.core().rows().setCell(kFarRow, ColName, kLongVersion);
    } else {
        view.core().table().at(kFarRow)->texts[ColName] = kLongVersion;
        view.core().rows().FillRows();
        QCOMPARE(view.deviceList()->columnWidth(ColName), fitted); // not measured yet
        QCoreApplication::processEvents(); // the rebuilt list is laid out
        view.deviceList()->scrollTo(far);
    }
    QTRY_VERIFY(view.deviceList()->cutCellToolTip(far).isEmpty());
    QVERIFY(view.deviceList()->columnWidth(ColName) > fitted);
}

void TestDeviceListView::cutCellsShowTheirWholeText()
{
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 5);
    view.resize(1000, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.core().rows().setCell(1, ColName, QStringLiteral("车间-1"));
    view.core().rows().setCell(2, ColName, kLongVersion);
    QCoreApplication::processEvents();
    // The operator narrows the name column.
    view.deviceList()->horizontalHeader()->resizeSection(ColName, 60);

    DeviceListView *list = view.deviceList();
    QCOMPARE(list->cutCellToolTip(view.listModel()->index(2, ColName)), kLongVersion);
    QCOMPARE(list->cutCellToolTip(view.listModel()->index(1, ColName)), QString()); // fits
    QCOMPARE(list->cutCellToolTip(view.listModel()->index(2, ColIp)), QString());
    QCOMPARE(list->cutCellToolTip(view.listModel()->index(3, ColDisk)), QString()); // empty cell

    // Hovering shows it as the tool tip.
    const QRect cell = list->visualRect(view.listModel()->index(2, ColName));
    QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(list->viewport(), &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), kLongVersion);
    QToolTip::hideText();
}

void TestDeviceListView::hoverNamesTheInterfaceOfTheRowsDevice()
{
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 3);
    view.resize(1000, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const unsigned loopback = if_nametoindex("lo"); // an interface every machine has
    QVERIFY(loopback != 0);
    for (const std::size_t row : {std::size_t(1), std::size_t(2)})
        view.core().table().at(row)->sdk()->m_reply.interfaceIndex = loopback;
    view.core().rows().setCell(2, ColName, kLongVersion);
    QCoreApplication::processEvents();
    DeviceListView *list = view.deviceList();
    list->horizontalHeader()->resizeSection(ColName, 60);

    const auto hover = [&](int row, int column) {
        const QRect cell = list->visualRect(view.listModel()->index(row, column));
        QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
        QCoreApplication::sendEvent(list->viewport(), &help);
        const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
        QToolTip::hideText();
        [[maybe_unused]] const bool hidden = QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000);
        return text;
    };
    QCOMPARE(hover(1, ColIp), QStringLiteral("网络接口：lo"));
    QCOMPARE(hover(2, ColName), kLongVersion + QStringLiteral("\n网络接口：lo")); // cut, and its interface
    QCOMPARE(hover(0, ColIp), QString()); // fits, interface unknown
}

void TestDeviceListView::longDiskTextLeavesTheStatusColumnItsWidth_data()
{
    // The window's width when the texts are written, and after.
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("widthAfter");
    QTest::newRow("narrow") << 900 << 900;
    QTest::newRow("wide_then_narrowed") << 1280 << 800;
}

void TestDeviceListView::longDiskTextLeavesTheStatusColumnItsWidth()
{
    QFETCH(int, width);
    QFETCH(int, widthAfter);
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 37);
    view.resize(width, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    DeviceListView *list = view.deviceList();
    QHeaderView *header = list->horizontalHeader();
    const QString disk = formatString(str::DiskSize, {QStringLiteral("12345678"), QStringLiteral("98765432")})
        + QStringLiteral(" ") + kLongVersion;
    for (int row = 0; row < 37; ++row)
        view.core().rows().setCell(row, ColStatus, loadString(str::TimeSyncOk));
    QCoreApplication::processEvents();
    for (int row = 0; row < 37; ++row)
        view.core().rows().setCell(row, ColDisk, disk);
    QTRY_VERIFY(columnFitsItsTexts(view, ColDisk));
    QCoreApplication::processEvents();
    view.resize(widthAfter, 400);
    QCoreApplication::processEvents();
    // The status column keeps room for its title and its texts; the list scrolls sideways.
    const int needed = std::max(header->sectionSizeHint(ColStatus),
                                list->sizeHintForIndex(view.listModel()->index(1, ColStatus)).width());
    QVERIFY2(header->sectionSize(ColStatus) >= needed,
             qPrintable(QStringLiteral("%1 < %2").arg(header->sectionSize(ColStatus)).arg(needed)));
    QVERIFY(columnFitsItsTexts(view, ColStatus));
    QVERIFY(header->length() > list->viewport()->width());

    // Wide again: the last column fills the list to its right edge.
    for (int row = 0; row < 37; ++row)
        view.core().rows().setCell(row, ColDisk, QString());
    view.resize(2400, 400);
    QTRY_COMPARE(header->sectionPosition(ColStatus) + header->sectionSize(ColStatus), list->viewport()->width());
}

void TestDeviceListView::resultCellCutByTheListsEdgeShowsItsText()
{
    // The status cell sticks out past the list's right edge: hovering it shows its whole text,
    // then the interface of the row's device.
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 3);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const unsigned loopback = if_nametoindex("lo");
    QVERIFY(loopback != 0);
    view.core().table().at(1)->sdk()->m_reply.interfaceIndex = loopback;
    DeviceListView *list = view.deviceList();
    const QString result = loadString(str::DiskInfoFailed) + QStringLiteral(" ") + kLongVersion + kLongVersion;
    view.core().rows().setCell(1, ColStatus, result);
    QTRY_VERIFY(columnFitsItsTexts(view, ColStatus));
    QCoreApplication::processEvents();
    const QModelIndex index = view.listModel()->index(1, ColStatus);
    // Scrolled sideways until the cell begins in sight and ends out of it.
    QScrollBar *sideways = list->horizontalScrollBar();
    for (int v = sideways->minimum(); v <= sideways->maximum(); ++v) {
        sideways->setValue(v);
        QCoreApplication::processEvents();
        const QRect r = list->visualRect(index);
        if (r.left() < list->viewport()->width() - 40 && r.right() > list->viewport()->width())
            break;
    }
    QRect cell = list->visualRect(index).intersected(list->viewport()->rect());
    QVERIFY2(list->visualRect(index).right() > list->viewport()->width(), "the cell must reach past the edge");
    QVERIFY(!cell.isEmpty());
    QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
    QCoreApplication::sendEvent(list->viewport(), &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), result + QStringLiteral("\n网络接口：lo"));
    QToolTip::hideText();
}

void TestDeviceListView::operatorWidthsAreKeptAcrossRestarts()
{
    int fittedType = 0;
    {
        CKestrelView view;
        guitest::insertColumns(view);
        guitest::fillRows(view, 5);
        fittedType = view.deviceList()->columnWidth(ColType);
        view.deviceList()->horizontalHeader()->resizeSection(ColName, 333); // dragged
        QCOMPARE(view.deviceList()->userWidth(ColName), 333);
        guitest::fillRows(view, 8); // a rebuild fits the other columns only
        QCOMPARE(view.deviceList()->columnWidth(ColName), 333);
        QCOMPARE(view.deviceList()->columnWidth(ColType), fittedType);
    }
    {
        CKestrelView view;
        guitest::insertColumns(view);
        guitest::fillRows(view, 5);
        QCOMPARE(view.deviceList()->columnWidth(ColName), 333);
        QCOMPARE(view.deviceList()->userWidth(ColType), 0);
        QCOMPARE(view.deviceList()->columnWidth(ColType), fittedType);

        // A double click on the column's edge fits it again, for good.
        emit view.deviceList()->horizontalHeader()->sectionHandleDoubleClicked(ColName);
        QCOMPARE(view.deviceList()->userWidth(ColName), 0);
        QVERIFY(view.deviceList()->columnWidth(ColName) < 333);
    }
    CKestrelView again;
    guitest::insertColumns(again);
    guitest::fillRows(again, 5);
    QVERIFY(again.deviceList()->columnWidth(ColName) < 333);
}

void TestDeviceListView::widthsLiveInTheApplicationsSettingsFile()
{
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 3);
    view.deviceList()->horizontalHeader()->resizeSection(ColMac, 211);
    QSettings settings(Settings::organisation(), Settings::application());
    QVERIFY2(settings.fileName().endsWith(QStringLiteral("/Kestrel/kestrel.conf")), qPrintable(settings.fileName()));
    // By the column's key, not its position.
    QCOMPARE(settings.value(QStringLiteral("DeviceList/ColumnWidth/mac")).toInt(), 211);
    QVERIFY(!settings.contains(QStringLiteral("DeviceList/ColumnWidths")));
}

KESTREL_GUI_TEST_MAIN(TestDeviceListView)
#include "tst_devicelistview.moc"

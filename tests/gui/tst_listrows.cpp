// Rows of the device list through the window: results written into a row (disk, DHCP, status)
// belong to the device, so a sort or a delete that rebuilds the rows shows them again, keeps the
// selected devices selected and leaves the column widths as they were.

#include "gui_test_support.h"

#include "sdk/qz_device_data.h"
#include "ui/device_list_model.h"
#include "ui/device_list_view.h"
#include "view/view_core.h"

#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <map>
#include <set>

using namespace kestrel;

namespace {

struct Device {
    const char *ip;
    const char *mac;
    const char *disk;
    const char *dhcp;
    const char *status;
};

// Arrival order; sorted by address they come out 1, 2, 3, 10 (addresses sort as numbers).
const Device kDevices[] = {
    {"198.18.1.3", "02:4B:00:10:00:03", "磁盘大小(剩余/总量)：128MB/512MB", "", "格式化成功!"},
    {"198.18.1.1", "02:4B:00:10:00:01", "", "已开启", "修改DHCP状态成功"},
    {"198.18.1.10", "02:4B:00:10:00:10", "无SD卡", "", "超时，格式化失败"},
    {"198.18.1.2", "02:4B:00:10:00:02", "", "未开启", ""},
};

/// Puts the devices into the table as an intake leaves them, rebuilds the rows, and writes the
/// operation results into the rows the way the operations do.
void populate(CKestrelView &view)
{
    ViewCore &core = view.core();
    for (const Device &d : kDevices) {
        core.table().Append(SdkDevicePtr(new CQZDeviceData));
        DeviceEntry *entry = core.table().at(core.table().count() - 1);
        entry->texts[ColIp] = QString::fromUtf8(d.ip);
        entry->texts[ColPort] = QStringLiteral("37777");
        entry->texts[ColMac] = QString::fromUtf8(d.mac);
        entry->texts[ColType] = QStringLiteral("IPC-D3220");
        entry->texts[ColName] = QStringLiteral("车间-") + QString::fromUtf8(d.ip).section(QLatin1Char('.'), 3);
    }
    core.rows().FillRows();
    core.rows().RefreshStatusColumns(); // all disconnected
    for (int row = 0; row < view.listRowCount(); ++row) {
        const Device &d = kDevices[row];
        if (*d.disk)
            core.rows().setCell(row, ColDisk, QString::fromUtf8(d.disk));
        if (*d.dhcp)
            core.rows().setCell(row, ColDhcp, QString::fromUtf8(d.dhcp));
        if (*d.status)
            core.rows().setCell(row, ColStatus, QString::fromUtf8(d.status));
    }
    QCoreApplication::processEvents(); // written columns are fitted once control returns
}

/// Every row shows what its device's results were, whatever its position now.
void verifyRowsFollowTheirDevices(CKestrelView &view)
{
    for (int row = 0; row < view.listRowCount(); ++row) {
        const QString ip = view.listText(row, ColIp);
        const Device *d = nullptr;
        for (const Device &candidate : kDevices)
            if (ip == QString::fromUtf8(candidate.ip))
                d = &candidate;
        QVERIFY2(d, qPrintable(ip));
        QCOMPARE(view.listText(row, ColMac), QString::fromUtf8(d->mac));
        QCOMPARE(view.listText(row, ColState), QStringLiteral("断开"));
        QCOMPARE(view.listText(row, ColDisk), QString::fromUtf8(d->disk));
        QCOMPARE(view.listText(row, ColDhcp), QString::fromUtf8(d->dhcp));
        QCOMPARE(view.listText(row, ColStatus), QString::fromUtf8(d->status));
        // The entry behind the row holds the same texts.
        const DeviceEntry *entry = view.core().table().at(std::size_t(row));
        QVERIFY(entry);
        for (int c = 0; c < ColumnCount; ++c)
            QCOMPARE(entry->texts[std::size_t(c)], view.listText(row, c));
    }
}

QStringList column(CKestrelView &view, int c)
{
    QStringList texts;
    for (int row = 0; row < view.listRowCount(); ++row)
        texts << view.listText(row, c);
    return texts;
}

std::set<QString> selectedAddresses(CKestrelView &view)
{
    std::set<QString> ips;
    for (int row = 0; row < view.listRowCount(); ++row)
        if (view.screen().listIsSelected(row))
            ips.insert(view.listText(row, ColIp));
    return ips;
}

std::vector<int> widths(CKestrelView &view)
{
    std::vector<int> w;
    for (int c = 0; c < ColumnCount - 1; ++c) // the last column stretches to the view's edge
        w.push_back(view.deviceList()->columnWidth(c));
    return w;
}

void answerNextQuestion(QMessageBox::StandardButton button)
{
    QTimer::singleShot(0, qApp, [button] {
        QTRY_VERIFY(QApplication::activeModalWidget());
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        box->button(button)->click();
    });
}

} // namespace

class TestListRows : public QObject {
    Q_OBJECT

private slots:
    void init() { guitest::forgetListState(); }
    void sortKeepsResultsSelectionAndWidths_data();
    void sortKeepsResultsSelectionAndWidths();
    void deleteKeepsTheOtherRowsResultsAndWidths();
    void deleteRemovesTheSelectedRowsDevice_data();
    void deleteRemovesTheSelectedRowsDevice();
};

void TestListRows::sortKeepsResultsSelectionAndWidths_data()
{
    QTest::addColumn<QList<int>>("clicks"); // column titles clicked in turn
    QTest::addColumn<QStringList>("order"); // addresses afterwards, top to bottom
    QTest::newRow("ip_ascending") << QList<int>{ColIp} << QStringList{"198.18.1.1", "198.18.1.2", "198.18.1.3", "198.18.1.10"};
    QTest::newRow("ip_descending") << QList<int>{ColIp, ColIp}
                                   << QStringList{"198.18.1.10", "198.18.1.3", "198.18.1.2", "198.18.1.1"};
    QTest::newRow("mac_descending") << QList<int>{ColMac, ColMac}
                                    << QStringList{"198.18.1.10", "198.18.1.3", "198.18.1.2", "198.18.1.1"};
    QTest::newRow("state_keeps_order") << QList<int>{ColState}
                                       << QStringList{"198.18.1.3", "198.18.1.1", "198.18.1.10", "198.18.1.2"};
    // Every column sorts; empty texts first, the rest as text.
    QTest::newRow("disk_as_text") << QList<int>{ColDisk}
                                  << QStringList{"198.18.1.1", "198.18.1.2", "198.18.1.10", "198.18.1.3"};
    QTest::newRow("status_descending") << QList<int>{ColStatus, ColStatus}
                                       << QStringList{"198.18.1.10", "198.18.1.3", "198.18.1.1", "198.18.1.2"};
}

void TestListRows::sortKeepsResultsSelectionAndWidths()
{
    QFETCH(QList<int>, clicks);
    QFETCH(QStringList, order);
    CKestrelView view;
    guitest::insertColumns(view);
    view.resize(1400, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.core().rows().setSortMode(-1); // arrival order until the first click
    populate(view);
    verifyRowsFollowTheirDevices(view);

    // Rows 0 and 2: 198.18.1.3 and 198.18.1.10.
    view.deviceList()->selectionModel()->select(view.listModel()->index(0, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view.deviceList()->selectionModel()->select(view.listModel()->index(2, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const std::set<QString> selected = selectedAddresses(view);
    QCOMPARE(selected, (std::set<QString>{"198.18.1.3", "198.18.1.10"}));
    const std::vector<int> before = widths(view);
    // The fitted disk and status columns are wider than their titles.
    QVERIFY(before[ColDisk] > view.deviceList()->horizontalHeader()->sectionSizeHint(ColDisk));

    for (const int c : clicks)
        view.deviceList()->horizontalHeader()->sectionClicked(c);
    QCoreApplication::processEvents();

    QCOMPARE(column(view, ColIp), order);
    verifyRowsFollowTheirDevices(view);
    QCOMPARE(selectedAddresses(view), selected);
    QCOMPARE(view.listSelectedCount(), 2);
    QCOMPARE(widths(view), before);
}

void TestListRows::deleteKeepsTheOtherRowsResultsAndWidths()
{
    CKestrelView view;
    guitest::insertColumns(view);
    view.resize(1400, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.core().rows().setSortMode(-1);
    populate(view);
    const std::vector<int> before = widths(view);

    view.listSelectRows({3}); // 198.18.1.2: neither the widest nor one with long results
    answerNextQuestion(QMessageBox::Yes);
    view.core().onCommand(ID_DELETE_DEVICE);

    QCOMPARE(column(view, ColIp), (QStringList{"198.18.1.3", "198.18.1.1", "198.18.1.10"}));
    verifyRowsFollowTheirDevices(view);
    QCOMPARE(view.listSelectedCount(), 0);
    QCOMPARE(widths(view), before);
}

void TestListRows::deleteRemovesTheSelectedRowsDevice_data()
{
    // Two entries may show one address (a camera found by both families, or an address given
    // twice): the selected row says which one goes.
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QStringList>("remaining"); // MAC texts, top to bottom
    QTest::newRow("first") << QList<int>{0} << QStringList{"02:4B:00:10:00:02", "02:4B:00:10:00:03"};
    QTest::newRow("second") << QList<int>{1} << QStringList{"02:4B:00:10:00:01", "02:4B:00:10:00:03"};
    QTest::newRow("both") << QList<int>{0, 1} << QStringList{"02:4B:00:10:00:03"};
    QTest::newRow("second_and_third") << QList<int>{1, 2} << QStringList{"02:4B:00:10:00:01"};
}

void TestListRows::deleteRemovesTheSelectedRowsDevice()
{
    QFETCH(QList<int>, selected);
    QFETCH(QStringList, remaining);
    CKestrelView view;
    guitest::insertColumns(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.core().rows().setSortMode(-1);
    const char *rows[][2] = {{"198.18.1.5", "02:4B:00:10:00:01"},
                             {"198.18.1.5", "02:4B:00:10:00:02"},
                             {"198.18.1.6", "02:4B:00:10:00:03"}};
    for (const auto &r : rows) {
        view.core().table().Append(SdkDevicePtr(new CQZDeviceData));
        DeviceEntry *entry = view.core().table().at(view.core().table().count() - 1);
        entry->texts[ColIp] = QString::fromUtf8(r[0]);
        entry->texts[ColMac] = QString::fromUtf8(r[1]);
    }
    view.core().rows().FillRows();
    view.listSelectRows(std::vector<int>(selected.begin(), selected.end()));
    answerNextQuestion(QMessageBox::Yes);
    view.core().onCommand(ID_DELETE_DEVICE);
    QCOMPARE(column(view, ColMac), remaining);
    QCOMPARE(int(view.core().table().count()), remaining.size());
}

KESTREL_GUI_TEST_MAIN(TestListRows)
#include "tst_listrows.moc"

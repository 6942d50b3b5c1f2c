// The list's sort and the operator's widths are kept by column key. Values an earlier version
// stored by column position are adopted once: the keyed form is written, the positional key
// removed, and a keyed value already there is not overwritten.

#include "gui_test_support.h"

#include "ui/list_state_store.h"

#include <QHeaderView>
#include <QSettings>
#include <QTest>

using namespace kestrel;

// Each test writes raw settings, calls the static functions of ListStateStore or builds a view,
// and then checks both the returned values and the raw keys left behind. The settings outlive a
// test, so init() empties them before each one.
class TestListStateStore : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Organisation and application must be the ones the store uses, or the tests would look at
        // other settings than it does.
        QSettings settings(Settings::organisation(), Settings::application());
        // Removing the group name removes every key beneath it, sort and widths alike.
        settings.remove(QStringLiteral("DeviceList"));
    }
    void positionalValuesAreAdoptedOnce();
    void keyedValueWinsOverALaterPositionalOne();
    void widthsAndSortSurviveARoundTripByKey();
    void viewRestoresKeyedState();
};

void TestListStateStore::positionalValuesAreAdoptedOnce()
{
    {
        QSettings settings(Settings::organisation(), Settings::application());
        settings.setValue(QStringLiteral("DeviceList/SortColumn"), 4); // the name column
        settings.setValue(QStringLiteral("DeviceList/SortOrder"), int(Qt::DescendingOrder));
        // The index is the column and 0 means no width of the operator's own: index 2 gives mac
        // 211, index 4 gives name 333, and the zeros are left out.
        settings.setValue(QStringLiteral("DeviceList/ColumnWidths"), QVariantList{0, 0, 211, 0, 333});
    }
    // Reading is what triggers the adoption, so sort() and columnWidths() have to run before the
    // raw keys are checked below.
    const std::optional<ListStateStore::Sort> sort = ListStateStore::sort();
    QVERIFY(sort.has_value());
    QCOMPARE(sort->column, int(ColName));
    QVERIFY(sort->descending);
    const std::map<int, int> widths = ListStateStore::columnWidths();
    QCOMPARE(widths, (std::map<int, int>{{ColMac, 211}, {ColName, 333}}));

    QSettings settings(Settings::organisation(), Settings::application());
    QCOMPARE(settings.value(QStringLiteral("DeviceList/SortColumnKey")).toString(), QStringLiteral("name"));
    QCOMPARE(settings.value(QStringLiteral("DeviceList/ColumnWidth/mac")).toInt(), 211);
    QCOMPARE(settings.value(QStringLiteral("DeviceList/ColumnWidth/name")).toInt(), 333);
    QVERIFY(!settings.contains(QStringLiteral("DeviceList/SortColumn")));
    QVERIFY(!settings.contains(QStringLiteral("DeviceList/ColumnWidths")));
    // Inside the group childKeys() lists the bare column keys, so a stray entry for any other
    // column would raise the count.
    settings.beginGroup(QStringLiteral("DeviceList/ColumnWidth"));
    QCOMPARE(settings.childKeys().size(), 2); // columns fitted to their texts store nothing
    settings.endGroup();

    // Once: reading again finds nothing positional and changes nothing.
    QCOMPARE(ListStateStore::sort()->column, int(ColName));
    // The positional keys are gone by now, so this result can come only from the keyed ones.
    QCOMPARE(ListStateStore::columnWidths(), widths);
}

void TestListStateStore::keyedValueWinsOverALaterPositionalOne()
{
    {
        QSettings settings(Settings::organisation(), Settings::application());
        settings.setValue(QStringLiteral("DeviceList/SortColumnKey"), QStringLiteral("version"));
        settings.setValue(QStringLiteral("DeviceList/ColumnWidth/ip"), 120);
        // An earlier version run since wrote its positional form again.
        settings.setValue(QStringLiteral("DeviceList/SortColumn"), 0);
        // Decided column by column: ip already has a keyed 120, so 99 is dropped, while port has
        // no keyed width and takes 77.
        settings.setValue(QStringLiteral("DeviceList/ColumnWidths"), QVariantList{99, 77});
    }
    QCOMPARE(ListStateStore::sort()->column, int(ColVersion));
    QCOMPARE(ListStateStore::columnWidths(), (std::map<int, int>{{ColIp, 120}, {ColPort, 77}}));
    QSettings settings(Settings::organisation(), Settings::application());
    // The positional keys go even where their values lost, so they cannot come up again at the
    // next read.
    QVERIFY(!settings.contains(QStringLiteral("DeviceList/SortColumn")));
    QVERIFY(!settings.contains(QStringLiteral("DeviceList/ColumnWidths")));
}

void TestListStateStore::widthsAndSortSurviveARoundTripByKey()
{
    ListStateStore::saveColumnWidths({{ColStatus, 150}, {ColIp, 90}});
    // The second member is the descending flag; it is stored as Qt's sort order number, checked
    // below.
    ListStateStore::saveSort({ColDisk, true});
    {
        QSettings settings(Settings::organisation(), Settings::application());
        QCOMPARE(settings.value(QStringLiteral("DeviceList/ColumnWidth/status")).toInt(), 150);
        QCOMPARE(settings.value(QStringLiteral("DeviceList/ColumnWidth/ip")).toInt(), 90);
        QCOMPARE(settings.value(QStringLiteral("DeviceList/SortColumnKey")).toString(), QStringLiteral("disk"));
        QCOMPARE(settings.value(QStringLiteral("DeviceList/SortOrder")).toInt(), int(Qt::DescendingOrder));
        // Keys in any order, and one of a column this version does not have, which is kept.
        settings.setValue(QStringLiteral("DeviceList/ColumnWidth/zone"), 77);
        // Written past the store, to show that columnWidths() reads the settings afresh and not
        // what was last saved.
        settings.setValue(QStringLiteral("DeviceList/ColumnWidth/name"), 120);
    }
    // The result is keyed by column number; zone matches no column, so it is left out here
    // although its setting remains.
    QCOMPARE(ListStateStore::columnWidths(), (std::map<int, int>{{ColIp, 90}, {ColName, 120}, {ColStatus, 150}}));
    const std::optional<ListStateStore::Sort> sort = ListStateStore::sort();
    QVERIFY(sort.has_value());
    QCOMPARE(sort->column, int(ColDisk));
    QVERIFY(sort->descending);

    // A column given back to the automatic fit is removed; the unknown one stays.
    ListStateStore::saveColumnWidths({{ColIp, 90}, {ColName, 120}});
    // Saving takes the map as the full set of widths: status is not in it, so its key is removed.
    // Keys that match no column are not touched, which keeps zone.
    QSettings settings(Settings::organisation(), Settings::application());
    QVERIFY(!settings.contains(QStringLiteral("DeviceList/ColumnWidth/status")));
    QCOMPARE(settings.value(QStringLiteral("DeviceList/ColumnWidth/zone")).toInt(), 77);

    // An unknown sort key sorts by address.
    settings.setValue(QStringLiteral("DeviceList/SortColumnKey"), QStringLiteral("zone"));
    settings.sync();
    // No value, rather than some default column, tells the caller that the stored key names no
    // column.
    QVERIFY(!ListStateStore::sort().has_value());
}

// The settings must be in place before the view is built and given its columns, as nothing here
// asks it to load them later.
void TestListStateStore::viewRestoresKeyedState()
{
    {
        QSettings settings(Settings::organisation(), Settings::application());
        settings.setValue(QStringLiteral("DeviceList/ColumnWidth/status"), 150);
        settings.setValue(QStringLiteral("DeviceList/SortColumnKey"), QStringLiteral("type"));
        settings.setValue(QStringLiteral("DeviceList/SortOrder"), int(Qt::DescendingOrder));
    }
    CKestrelView view;
    guitest::insertColumns(view);
    guitest::fillRows(view, 3);
    QCOMPARE(view.deviceList()->userWidth(ColStatus), 150);
    // A column without a stored width reports 0, the same mark for an automatic fit as in the
    // positional list.
    QCOMPARE(view.deviceList()->userWidth(ColName), 0);
    const QHeaderView *header = view.deviceList()->horizontalHeader();
    // The restored sort has to show in the header as well: the key "type" becomes the section
    // number, and the stored order the arrow's direction.
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), int(ColType));
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

KESTREL_GUI_TEST_MAIN(TestListStateStore)
#include "tst_liststatestore.moc"

// Rows that join the list at its end while a search runs: the list shows exactly what a list
// laid out afresh with the same rows shows, without repainting the rows that were already in
// sight; and the columns widen for rows in sight only, never narrowing.

#include "gui_test_support.h"

#include "ui/device_list_model.h"
#include "ui/device_list_view.h"

#include <QHeaderView>
#include <QPaintEvent>
#include <QRegion>
#include <QScreen>
#include <QScrollBar>
#include <QWindow>

#include <vector>

using namespace kestrel;

namespace {

/// Collects what a widget paints.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget *widget) : m_widget(widget) { widget->installEventFilter(this); }
    ~PaintRecorder() override { m_widget->removeEventFilter(this); }
    QRegion painted;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(event)->region();
        return false;
    }

private:
    QWidget *m_widget;
};

/// The list's pixels as the window last painted them (not painted again for the occasion).
QImage shownList(CKestrelView &view)
{
    QWidget *viewport = view.deviceList()->viewport();
    const QPoint at = viewport->mapTo(view.window(), QPoint(0, 0));
    const QPixmap window = QGuiApplication::primaryScreen()->grabWindow(view.window()->winId());
    const qreal ratio = window.devicePixelRatio();
    return window.toImage().copy(QRect(at * ratio, viewport->size() * ratio));
}

void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(5);
    }
}

std::vector<const DeviceEntry *> entriesOf(DeviceTable &table)
{
    std::vector<const DeviceEntry *> entries;
    for (const DeviceEntry &entry : table)
        entries.push_back(&entry);
    return entries;
}

} // namespace

class TestLiveListRows : public QObject {
    Q_OBJECT

private slots:
    void init() { guitest::forgetListState(); }
    void appendedRowsShowAsAFreshList_data();
    void appendedRowsShowAsAFreshList();
    void columnsGrowForRowsInSightOnly();
};

void TestLiveListRows::appendedRowsShowAsAFreshList_data()
{
    // from, to: rows shown before and after; rowsAboveKept: no pixel above the new rows is
    // painted again (when the scroll bar comes, the list narrows and is painted anew).
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("rowsAboveKept");
    QTest::newRow("into_sight") << 3 << 6 << true;
    QTest::newRow("below_sight") << 100 << 300 << true;
    QTest::newRow("past_the_bottom") << 3 << 300 << false;
    QTest::newRow("first_rows") << 0 << 6 << false;
}

void TestLiveListRows::appendedRowsShowAsAFreshList()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, rowsAboveKept);

    CKestrelView view;
    guitest::insertColumns(view);
    view.resize(900, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    guitest::fillRows(view, 300);
    view.screen().rowsReset(0);
    const std::vector<const DeviceEntry *> entries = entriesOf(view.core().table());
    DeviceListModel *model = view.listModel();
    DeviceListView *list = view.deviceList();
    QVERIFY(list->viewport()->height() < 100 * list->verticalHeader()->defaultSectionSize());

    model->showMoreRows(std::span(entries).first(std::size_t(from)));
    settle();
    QCOMPARE(model->rowCount(), from);
    {
        PaintRecorder recorder(list->viewport());
        model->showMoreRows(std::span(entries).first(std::size_t(to)));
        settle();
        QCOMPARE(model->rowCount(), to);
        if (rowsAboveKept) {
            const int top = std::min(list->rowViewportPosition(from), list->viewport()->height());
            const QRegion above(QRect(0, 0, list->viewport()->width(), top));
            QVERIFY2(recorder.painted.intersected(above).isEmpty(),
                     qPrintable(QStringLiteral("painted again above row %1: %2 x %3 at y %4")
                                    .arg(from)
                                    .arg(recorder.painted.boundingRect().width())
                                    .arg(recorder.painted.boundingRect().height())
                                    .arg(recorder.painted.boundingRect().y())));
        }
    }
    const int scrollRange = list->verticalScrollBar()->maximum();
    const QImage appended = shownList(view);

    model->resetRows(to);
    settle();
    QCOMPARE(list->verticalScrollBar()->maximum(), scrollRange);
    QVERIFY(appended == shownList(view));
    QCOMPARE(view.listText(to - 1, ColIp), entries[std::size_t(to - 1)]->texts[ColIp]);
}

void TestLiveListRows::columnsGrowForRowsInSightOnly()
{
    CKestrelView view;
    guitest::insertColumns(view);
    view.resize(900, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    guitest::fillRows(view, 3000);
    settle();
    DeviceListView *list = view.deviceList();
    const int lastInSight = list->rowAt(list->viewport()->height() - 1);
    QVERIFY(lastInSight > 0 && lastInSight < 2000);
    DeviceTable &table = view.core().table();
    const int before = list->columnWidth(ColName);

    // A long name out of sight moves nothing; one in sight widens its column; short names
    // narrow nothing.
    table.at(2500)->texts[ColName] = QStringLiteral("a rather long camera name out of sight 2500");
    view.columnFitter().growColumnsToRowsInSight({ColName});
    QCOMPARE(list->columnWidth(ColName), before);
    table.at(std::size_t(lastInSight))->texts[ColName] = QStringLiteral("a rather long camera name in sight");
    view.columnFitter().growColumnsToRowsInSight({ColName});
    const int grown = list->columnWidth(ColName);
    QVERIFY2(grown > before, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(grown)));
    table.at(std::size_t(lastInSight))->texts[ColName] = QStringLiteral("x");
    view.columnFitter().growColumnsToRowsInSight({ColName});
    QCOMPARE(list->columnWidth(ColName), grown);
}

KESTREL_GUI_TEST_MAIN(TestLiveListRows)
#include "tst_livelistrows.moc"

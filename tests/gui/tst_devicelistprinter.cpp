// Printing the list: rendered into a PDF file, one page per screenful of rows with the titles
// on every page.

#include "gui_test_support.h"

#include "ui/device_list_model.h"
#include "ui/device_list_printer.h"

#include <QFile>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace kestrel;

namespace {

void fill(DeviceListModel &model, int rows)
{
    for (int c = 0; c < ColumnCount; ++c)
        model.insertColumnTitle(c, loadString(columnTitleId(c)));
    for (int r = 0; r < rows; ++r) {
        model.appendRow(QStringLiteral("198.18.0.%1").arg(r));
        model.setText(r, ColName, QStringLiteral("摄像机 %1").arg(r));
    }
}

struct Printed {
    PrintLayout layout;
    QByteArray pdf;
};

Printed printToPdf(const DeviceListModel &model, const QString &path)
{
    Printed out;
    {
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(300);
        out.layout = printDeviceList(model, writer, QFont(QStringLiteral("Sans"), 9));
    }
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        out.pdf = file.readAll();
    return out;
}

int pdfPageCount(const QByteArray &pdf)
{
    static const QRegularExpression page(QStringLiteral("/Type\\s*/Page(?!s)"));
    return int(QString::fromLatin1(pdf).count(page));
}

} // namespace

class TestDeviceListPrinter : public QObject {
    Q_OBJECT

private slots:
    void pageCount_data();
    void pageCount();
};

void TestDeviceListPrinter::pageCount_data()
{
    QTest::addColumn<int>("extraRows"); // rows beyond one page (-1: one page less one row)
    QTest::addColumn<int>("pages");
    QTest::newRow("one_short_of_a_page") << -1 << 1;
    QTest::newRow("exactly_one_page") << 0 << 1;
    QTest::newRow("one_row_over") << 1 << 2;
}

void TestDeviceListPrinter::pageCount()
{
    QFETCH(int, extraRows);
    QFETCH(int, pages);
    QTemporaryDir dir;

    // The page height decides the rows per page; an empty list still prints its titles.
    DeviceListModel empty;
    fill(empty, 0);
    const Printed probe = printToPdf(empty, dir.filePath(QStringLiteral("empty.pdf")));
    QCOMPARE(probe.layout.pages, 1);
    QVERIFY(probe.pdf.startsWith("%PDF"));
    QCOMPARE(pdfPageCount(probe.pdf), 1);
    // 9-point rows on A4 portrait: several dozen of them.
    QVERIFY2(probe.layout.rowsPerPage > 30 && probe.layout.rowsPerPage < 120,
             qPrintable(QString::number(probe.layout.rowsPerPage)));

    DeviceListModel model;
    fill(model, probe.layout.rowsPerPage + extraRows);
    const Printed printed = printToPdf(model, dir.filePath(QStringLiteral("list.pdf")));
    QCOMPARE(printed.layout.pages, pages);
    QCOMPARE(pdfPageCount(printed.pdf), pages);
}

KESTREL_GUI_TEST_MAIN(TestDeviceListPrinter)
#include "tst_devicelistprinter.moc"

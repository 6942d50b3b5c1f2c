// Printing the list: rendered into a PDF file, one page per screenful of rows with the titles
// on every page; every cell whole, a title line with date and count, and text that pdftotext
// reads back as typed.

#include "gui_test_support.h"

#include "ui/device_list_model.h"
#include "ui/device_list_printer.h"

#include <QFile>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace kestrel;

namespace {

void fill(guitest::TableModel &model, int rows)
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

const QDateTime kPrintedAt(QDate(2026, 3, 7), QTime(9, 5));

Printed printToPdf(const DeviceListModel &model, const QString &path,
                   const QFont &font = QFont(QStringLiteral("Sans"), 9))
{
    Printed out;
    {
        QPdfWriter writer(path);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(300);
        out.layout = printDeviceList(model, writer, font, kPrintedAt);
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

/// The text of page `page` (1-based) as pdftotext extracts it; a null string without pdftotext.
QString pdfText(const QString &path, int page)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    if (tool.isEmpty())
        return {};
    QProcess run;
    run.start(tool, {QStringLiteral("-enc"), QStringLiteral("UTF-8"), QStringLiteral("-f"), QString::number(page),
                     QStringLiteral("-l"), QString::number(page), path, QStringLiteral("-")});
    if (!run.waitForFinished(30000) || run.exitCode() != 0)
        return QStringLiteral("pdftotext failed");
    return QString::fromUtf8(run.readAllStandardOutput());
}

/// A row as a refresh and a few operations leave it: every column filled, some texts long.
void fillWide(guitest::TableModel &model, int rows)
{
    for (int c = 0; c < ColumnCount; ++c)
        model.insertColumnTitle(c, loadString(columnTitleId(c)));
    for (int r = 0; r < rows; ++r) {
        model.appendRow(QStringLiteral("198.18.10.%1").arg(200 + r));
        const QStringList cells = {
            QStringLiteral("37777"), QStringLiteral("02:4B:00:10:00:%1").arg(r, 2, 10, QLatin1Char('0')),
            QStringLiteral("IPC-B5431T-ZE"), QStringLiteral("车间-%1 东门入口").arg(r + 1), QStringLiteral("已连接"),
            QStringLiteral("V3.0.2 R2411 build 240311"), QStringLiteral("1 3 5 7 9 11 13 15 "),
            QStringLiteral("磁盘大小(剩余/总量)：128MB/512MB"), QStringLiteral("已开启"),
            QStringLiteral("修改成功：从198.18.1.101改至198.18.10.251")};
        for (int c = 1; c < ColumnCount; ++c)
            model.setText(r, c, cells.at(c - 1));
    }
}

} // namespace

class TestDeviceListPrinter : public QObject {
    Q_OBJECT

private slots:
    void pageCount_data();
    void pageCount();
    void wideListIsWholeWithTitleDateAndCount();
    void chineseTextReadsBackAsTyped();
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
    guitest::TableModel empty;
    fill(empty, 0);
    const Printed probe = printToPdf(empty, dir.filePath(QStringLiteral("empty.pdf")));
    QCOMPARE(probe.layout.pages, 1);
    QVERIFY(probe.pdf.startsWith("%PDF"));
    QCOMPARE(pdfPageCount(probe.pdf), 1);
    // 9-point rows on A4 portrait: several dozen of them.
    QVERIFY2(probe.layout.rowsPerPage > 30 && probe.layout.rowsPerPage < 120,
             qPrintable(QString::number(probe.layout.rowsPerPage)));

    guitest::TableModel model;
    fill(model, probe.layout.rowsPerPage + extraRows);
    const Printed printed = printToPdf(model, dir.filePath(QStringLiteral("list.pdf")));
    QCOMPARE(printed.layout.pages, pages);
    QCOMPARE(pdfPageCount(printed.pdf), pages);
}

void TestDeviceListPrinter::wideListIsWholeWithTitleDateAndCount()
{
    QTemporaryDir dir;
    guitest::TableModel model;
    fillWide(model, 3);
    const QString path = dir.filePath(QStringLiteral("wide.pdf"));
    const Printed printed = printToPdf(model, path);
    QCOMPARE(printed.layout.pages, 1);
    // Eleven full columns do not fit A4 portrait at 9 points.
    QVERIFY(printed.layout.landscape);
    QVERIFY(printed.layout.scale > 0.3 && printed.layout.scale <= 1.0);

    const QString text = pdfText(path, 1);
    if (text.isNull())
        QSKIP("pdftotext is not installed");
    const QStringList expected = {
        QStringLiteral("设备列表"), QStringLiteral("打印时间：2026-03-07 09:05"), QStringLiteral("设备数量:3"),
        QStringLiteral("第1页，共1页"), QStringLiteral("198.18.10.200"), QStringLiteral("198.18.10.202"),
        QStringLiteral("37777"), QStringLiteral("02:4B:00:10:00:02"), QStringLiteral("IPC-B5431T-ZE"),
        QStringLiteral("build"), QStringLiteral("240311"), QStringLiteral("128MB/512MB"),
        QStringLiteral("修改成功：从198.18.1.101改至198.18.10.251"),
    };
    for (const QString &cell : expected)
        QVERIFY2(text.contains(cell), qPrintable(cell + QStringLiteral(" not in:\n") + text));
    QVERIFY2(!text.contains(QChar(0x2026)), "a cell was cut with an ellipsis");
}

void TestDeviceListPrinter::chineseTextReadsBackAsTyped()
{
    QTemporaryDir dir;
    guitest::TableModel model;
    fillWide(model, 2);
    const QString path = dir.filePath(QStringLiteral("cjk.pdf"));
    // Asked for in a face whose ideographs share glyphs with radicals (where it is installed; the
    // window's own font may fall back to it for Chinese).
    printToPdf(model, path, QFont(QStringLiteral("Noto Sans CJK SC"), 9));
    const QString text = pdfText(path, 1);
    if (text.isNull())
        QSKIP("pdftotext is not installed");
    // 口, 车, 门 and 入 share their glyphs with radicals in many faces; the PDF must map them back to
    // the ideographs, never to U+2E80..U+2FDF.
    for (const QString &word : {QStringLiteral("端口"), QStringLiteral("报警输入"), QStringLiteral("车间-1"),
                                QStringLiteral("东门入口"), QStringLiteral("连接状态")})
        QVERIFY2(text.contains(word), qPrintable(word + QStringLiteral(" not in:\n") + text));
    for (const QChar c : text)
        QVERIFY2(c.unicode() < 0x2E80 || c.unicode() > 0x2FDF,
                 qPrintable(QStringLiteral("radical U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0'))));
}

KESTREL_GUI_TEST_MAIN(TestDeviceListPrinter)
#include "tst_devicelistprinter.moc"

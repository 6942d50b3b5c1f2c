// Saving the list as CSV: the exact bytes for awkward cell texts, the atomic replace of an
// existing file, and the error when the file cannot be written.

#include "gui_test_support.h"

#include "ui/device_list_csv.h"
#include "ui/device_list_model.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

using namespace kestrel;

namespace {

// Comparisons are byte for byte, so the output begins with the first title, with no byte order
// mark before it. Eleven titles mean ten commas in each row below.
const QByteArray kHeader = "IP地址,端口,物理地址,设备类型,设备名,连接状态,软件版本,报警输入,磁盘状态,DHCP,状态\r\n";

void addTitles(DeviceListModel &model)
{
    // The header row is made from the model's titles, so every test adds them before it asks for
    // the CSV.
    for (int c = 0; c < ColumnCount; ++c)
        model.insertColumnTitle(c, loadString(columnTitleId(c)));
}

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened reads as empty. The caller's comparison still fails then,
    // because the expected text holds at least the header.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestDeviceListCsv : public QObject {
    Q_OBJECT

private slots:
    void cellsAreWrittenAsShown_data();
    void cellsAreWrittenAsShown();
    void emptyListHasTheHeaderOnly();
    void saveReplacesAnExistingFile();
    void saveReportsAnUnwritablePath();
    void defaultNameAndSuffix();
};

void TestDeviceListCsv::cellsAreWrittenAsShown_data()
{
    QTest::addColumn<QStringList>("cells"); // column 0, column 4 and column 10 of one row
    QTest::addColumn<QByteArray>("line");
    // Four commas lead from column 0 to column 4 and six more to column 10; empty cells are
    // written as nothing, not as "".
    QTest::newRow("plain") << QStringList{"198.18.0.1", "front door", "修改IP失败"}
                           << QByteArray("198.18.0.1,,,,front door,,,,,,修改IP失败\r\n");
    QTest::newRow("comma") << QStringList{"198.18.0.2", "hall, east", ""}
                           << QByteArray("198.18.0.2,,,,\"hall, east\",,,,,,\r\n");
    // A quote inside a cell is doubled and the whole cell wrapped in quotes, so "big" becomes
    // ""big"".
    QTest::newRow("quote") << QStringList{"198.18.0.3", "the \"big\" one", ""}
                           << QByteArray("198.18.0.3,,,,\"the \"\"big\"\" one\",,,,,,\r\n");
    // Line breaks inside a cell stay as they were: the lone LF does not turn into CR LF, which
    // only ends the row.
    QTest::newRow("line_break") << QStringList{"198.18.0.4", "two\nlines", "a\r\nb"}
                                << QByteArray("198.18.0.4,,,,\"two\nlines\",,,,,,\"a\r\nb\"\r\n");
    QTest::newRow("spaces_kept") << QStringList{" 198.18.0.5", "1 3 ", ""}
                                 << QByteArray(" 198.18.0.5,,,,1 3 ,,,,,,\r\n");
    // Texts a spreadsheet would run as a formula get a leading apostrophe; others stay as they are.
    QTest::newRow("formula_equals") << QStringList{"198.18.0.6", "=1+2", "-x"}
                                    << QByteArray("198.18.0.6,,,,'=1+2,,,,,,'-x\r\n");
    QTest::newRow("formula_plus_at") << QStringList{"198.18.0.7", "+SUM(A1)", "@cmd"}
                                     << QByteArray("198.18.0.7,,,,'+SUM(A1),,,,,,'@cmd\r\n");
    // A tab in front earns the apostrophe, but unlike a comma or a line break it does not cause
    // quoting.
    QTest::newRow("formula_tab") << QStringList{"198.18.0.8", "\t=1", ""}
                                 << QByteArray("198.18.0.8,,,,'\t=1,,,,,,\r\n");
    // The apostrophe goes in first and the quotes around it, so the cell starts with "' and the CR
    // comes after both.
    QTest::newRow("formula_cr_quoted") << QStringList{"198.18.0.9", "\r=1", ""}
                                       << QByteArray("198.18.0.9,,,,\"'\r=1\",,,,,,\r\n");
    QTest::newRow("formula_with_comma") << QStringList{"198.18.0.10", "=A1,B1", ""}
                                        << QByteArray("198.18.0.10,,,,\"'=A1,B1\",,,,,,\r\n");
    // Only the first character decides: =, - and @ further inside leave the text alone.
    QTest::newRow("sign_inside_unchanged") << QStringList{"198.18.0.11", "a=b-c", "x@y"}
                                           << QByteArray("198.18.0.11,,,,a=b-c,,,,,,x@y\r\n");
}

void TestDeviceListCsv::cellsAreWrittenAsShown()
{
    QFETCH(QStringList, cells);
    QFETCH(QByteArray, line);
    guitest::TableModel model;
    addTitles(model);
    model.appendRow(cells.at(0));
    model.setText(0, ColName, cells.at(1));
    model.setText(0, ColStatus, cells.at(2));
    QCOMPARE(deviceListCsv(model), kHeader + line);
}

void TestDeviceListCsv::emptyListHasTheHeaderOnly()
{
    guitest::TableModel model;
    addTitles(model);
    QCOMPARE(deviceListCsv(model), kHeader);
}

void TestDeviceListCsv::saveReplacesAnExistingFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("设备.csv"));
    {
        // The inner block closes the old file, so its bytes are on disk before the save replaces
        // it.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older and much longer file that must disappear completely\n");
    }

    guitest::TableModel model;
    addTitles(model);
    model.appendRow(QStringLiteral("198.18.0.1"));
    model.setText(0, ColPort, QStringLiteral("37777"));
    model.setText(0, ColState, QStringLiteral("已连接"));
    model.appendRow(QStringLiteral("198.18.0.2"));
    model.setText(1, ColDisk, QStringLiteral("磁盘大小(剩余/总量)：100MB/200MB"));

    const FileWriteResult result = saveDeviceListCsv(model, path);
    QVERIFY2(result.ok, qPrintable(result.error));
    // The disk text is column 8, after eight commas, with two more for columns 9 and 10. Its
    // brackets, slash and wide colon need no quotes.
    QCOMPARE(readAll(path), kHeader + QByteArray("198.18.0.1,37777,,,,已连接,,,,,\r\n"
                                                 "198.18.0.2,,,,,,,,磁盘大小(剩余/总量)：100MB/200MB,,\r\n"));
}

void TestDeviceListCsv::saveReportsAnUnwritablePath()
{
    QTemporaryDir dir;
    // The folders do not exist, so creating the file fails whatever rights the user running the
    // test has. The save must not make them either.
    const QString path = dir.filePath(QStringLiteral("missing/folder/list.csv"));
    guitest::TableModel model;
    addTitles(model);
    const FileWriteResult result = saveDeviceListCsv(model, path);
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
    QVERIFY(!QFile::exists(path));
}

void TestDeviceListCsv::defaultNameAndSuffix()
{
    // Month, day, hour and minute are padded to two digits and the seconds dropped: 9:05:41 gives
    // 0905.
    const QDateTime when(QDate(2026, 3, 7), QTime(9, 5, 41));
    QCOMPARE(defaultCsvFileName(when), QStringLiteral("kestrel-devices-20260307-0905.csv"));

    // An existing .csv counts in either case and is left as typed. Another suffix stays and gets
    // .csv behind it, so list.txt becomes list.txt.csv.
    const struct {
        const char *typed;
        const char *saved;
    } cases[] = {
        {"/tmp/list", "/tmp/list.csv"},
        {"/tmp/list.csv", "/tmp/list.csv"},
        {"/tmp/LIST.CSV", "/tmp/LIST.CSV"},
        {"/tmp/list.txt", "/tmp/list.txt.csv"},
    };
    for (const auto &c : cases)
        QCOMPARE(withCsvSuffix(QString::fromUtf8(c.typed)), QString::fromUtf8(c.saved));
}

KESTREL_GUI_TEST_MAIN(TestDeviceListCsv)
#include "tst_devicelistcsv.moc"

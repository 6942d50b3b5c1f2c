// The empty document: new and open make the view start over; opened files form a recently used
// list of four, most recent first.

#include "gui_test_support.h"

#include "ui/kestrel_doc.h"

#include "platform/settings.h"

#include <QDir>
#include <QSettings>
#include <QSignalSpy>

// Drives a CKestrelDoc without a view, counting its reinitialised signals and comparing
// recentFiles() with expected lists. Qt Test runs recentFiles() once for each row that
// recentFiles_data() adds. The list is kept in the settings, which the rows of one run share, so
// each row starts by removing it.
class TestKestrelDoc : public QObject {
    Q_OBJECT

private slots:
    void newStartsOver();
    void recentFiles_data();
    void recentFiles();
};

void TestKestrelDoc::newStartsOver()
{
    CKestrelDoc doc;
    // The spy counts only what is emitted after it is built, so it comes before the call.
    QSignalSpy reinitialised(&doc, &CKestrelDoc::reinitialised);
    doc.newDocument();
    QCOMPARE(reinitialised.count(), 1);
}

void TestKestrelDoc::recentFiles_data()
{
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QStringList>("recent");
    QTest::newRow("one") << QStringList{"/srv/a.kst"} << QStringList{"/srv/a.kst"};
    QTest::newRow("most_recent_first") << QStringList{"/srv/a.kst", "/srv/b.kst"}
                                       << QStringList{"/srv/b.kst", "/srv/a.kst"};
    QTest::newRow("only_four_kept") << QStringList{"/srv/a", "/srv/b", "/srv/c", "/srv/d", "/srv/e"}
                                    << QStringList{"/srv/e", "/srv/d", "/srv/c", "/srv/b"};
    // The second "/srv/a" replaces its older entry: c, b, a becomes a, c, b, with no duplicate.
    QTest::newRow("reopened_moves_to_front") << QStringList{"/srv/a", "/srv/b", "/srv/c", "/srv/a"}
                                             << QStringList{"/srv/a", "/srv/c", "/srv/b"};
    QTest::newRow("relative_made_absolute") << QStringList{"plan.kst"}
                                            << QStringList{QDir::current().absoluteFilePath("plan.kst")};
}

void TestKestrelDoc::recentFiles()
{
    QFETCH(QStringList, opened);
    QFETCH(QStringList, recent);
    // Without this, "/srv/e" from the four-entry row would stay as a fourth entry in the reopened
    // row.
    QSettings(kestrel::Settings::organisation(), kestrel::Settings::application()).remove(QStringLiteral("Recent File List"));

    CKestrelDoc doc;
    QSignalSpy reinitialised(&doc, &CKestrelDoc::reinitialised);
    // The test creates none of these files, so a path must be listed even when nothing exists
    // there.
    for (const QString &path : opened)
        doc.openDocument(path);
    // Reopening counts too: four opens give four signals, though the list holds three paths.
    QCOMPARE(reinitialised.count(), opened.size());
    QCOMPARE(doc.recentFiles(), recent);
    // Kept across documents (and runs).
    QCOMPARE(CKestrelDoc().recentFiles(), recent);
}

KESTREL_GUI_TEST_MAIN(TestKestrelDoc)
#include "tst_ckestreldoc.moc"

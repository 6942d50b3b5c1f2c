// The status bar always describes the list as it is: the outcome of an address change, nothing
// of the last command while the next one runs, nothing of rows a refresh replaced, the count and
// the outcome without the rows deleted, and the connection state after a connect. Broadcast
// cycles run over a scripted transport (no socket); the net library is not started; the
// first-family devices are given a password too long to log in with, so nothing is sent.

#include "gui_test_support.h"
#include "scripted_transport.h"

#include "codec/packet_codec.h"
#include "platform/timing.h"
#include "sdk/qz_device_data.h"
#include "ui/ipv4_field.h"
#include "ui/kestrel_view.h"
#include "ui/main_frame.h"
#include "ui/param_set_wnd.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <chrono>

using namespace kestrel;
using kestrel::test::ScriptedTransport;
using namespace std::chrono_literals;

namespace {

/// A first-family search reply: MAC 02:4B:00:00:00:<n>, address 198.18.0.<n>.
QByteArray reply(std::uint8_t n)
{
    ReplyFields f;
    f.mac = MacAddress{0x02, 0x4B, 0, 0, 0, n};
    f.address = 0xC6120000u + n;
    f.port = 37777;
    f.name = QStringLiteral("cam-%1").arg(n);
    f.modelName = QStringLiteral("IPC-%1").arg(n);
    return encodeReply(f);
}

QLabel *statusLabel(CMainFrame &frame, const char *name)
{
    return frame.statusBar()->findChild<QLabel *>(QLatin1String(name));
}

/// Answers the next message box with `button`, noting what the status bar said meanwhile.
void answerNextBox(QMessageBox::StandardButton button, QLabel *label = nullptr, QString *seen = nullptr)
{
    auto *poll = new QTimer(qApp);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, button, label, seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        if (label && seen)
            *seen = label->text();
        if (QAbstractButton *b = box->button(button))
            b->click();
        else
            box->reject();
    });
    poll->start();
}

QString summaryText(int ok, int failed, int notConnected)
{
    return formatString(str::BatchSummary, {QString::number(ok), QString::number(failed), QString::number(notConnected)});
}

} // namespace

class TestStatusSummary : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void addressChangeIsSummed();
    void nothingOfTheLastCommandWhileTheNextRuns();
    void refreshLeavesNoSummaryOfReplacedRows();
    void deletedRowsLeaveTheCountAndTheSummary();
    void connectingIsSummed();

private:
    /// A shown frame whose cycles run over the script, with `devices` found by a refresh.
    void start(CMainFrame &frame, int devices)
    {
        frame.view()->core().cycle().useTransport(std::make_unique<ScriptedTransport>(m_script));
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        guitest::insertColumns(*frame.view());
        refresh(frame, devices);
    }
    void refresh(CMainFrame &frame, int devices)
    {
        std::vector<QByteArray> batch;
        for (int n = 1; n <= devices; ++n)
            batch.push_back(reply(std::uint8_t(n)));
        m_script.feed(batch);
        frame.view()->commandAction(ID_REFRESH_DEVICES)->trigger();
        QTRY_VERIFY(frame.view()->core().cycle().idle());
        QTRY_COMPARE(frame.view()->listRowCount(), devices);
    }
    /// Marks every row connected (as a status refresh shows it) and selects them all.
    static void showAllConnected(CKestrelView &view)
    {
        for (int row = 0; row < view.listRowCount(); ++row)
            view.core().rows().setConnected(row, true);
        view.listSelectAll();
    }

    ProtocolTiming m_saved;
    ScriptedTransport::Script m_script;
};

void TestStatusSummary::init()
{
    guitest::forgetListState();
    m_saved = timing();
    timing().quietWait = 20ms;
    timing().quietCount = 3;
    timing().searchRepeats = 1;
    timing().searchRepeatGap = 1ms;
    timing().addressChangeExtra = 10ms;
    timing().netSearchWindow = 50ms;
    std::lock_guard guard(m_script.lock);
    m_script.batches.clear();
    m_script.sent.clear();
}

void TestStatusSummary::cleanup()
{
    timing() = m_saved;
}

void TestStatusSummary::addressChangeIsSummed()
{
    CMainFrame frame;
    start(frame, 3);
    QLabel *label = statusLabel(frame, "batchSummary");
    CKestrelView *view = frame.view();
    view->listSelectRows({0, 2});
    view->paramPanel()->findChild<Ipv4Field *>(QStringLiteral("configIp"))->setAddress(0xC6120032u);
    // Nobody answers the two address changes: both failed, and the status bar says so.
    view->commandAction(ID_MODIFY_IP)->trigger();
    QTRY_COMPARE(view->listText(0, ColStatus), loadString(str::AddressChangeFailed));
    QTRY_COMPARE(label->text(), summaryText(0, 2, 0));
    QVERIFY(!m_script.sent.empty());
}

void TestStatusSummary::nothingOfTheLastCommandWhileTheNextRuns()
{
    CMainFrame frame;
    start(frame, 2);
    QLabel *label = statusLabel(frame, "batchSummary");
    CKestrelView *view = frame.view();
    showAllConnected(*view);
    view->commandAction(ID_SYNC_TIME)->trigger();
    const QString after = summaryText(0, 2, 0);
    QTRY_COMPARE(label->text(), after);

    // While the factory restore asks, the time sync's counts are not shown as its own.
    QString meanwhile = QStringLiteral("<not asked>");
    answerNextBox(QMessageBox::Cancel, label, &meanwhile);
    view->commandAction(ID_RESTORE_FACTORY)->trigger();
    QCOMPARE(meanwhile, QString());
    // Declined: the rows are as the time sync left them, and so is the summary.
    QTRY_COMPARE(label->text(), after);
}

void TestStatusSummary::refreshLeavesNoSummaryOfReplacedRows()
{
    CMainFrame frame;
    start(frame, 2);
    QLabel *label = statusLabel(frame, "batchSummary");
    CKestrelView *view = frame.view();
    showAllConnected(*view);
    view->commandAction(ID_SYNC_TIME)->trigger();
    QTRY_COMPARE(label->text(), summaryText(0, 2, 0));

    refresh(frame, 2);
    QTRY_COMPARE(view->listText(0, ColStatus), QString());
    QCOMPARE(label->text(), QString());
    QTRY_COMPARE(statusLabel(frame, "searchStatus")->text(), formatString(str::SearchResult, {QStringLiteral("2")}));
}

void TestStatusSummary::deletedRowsLeaveTheCountAndTheSummary()
{
    CMainFrame frame;
    start(frame, 4);
    QLabel *label = statusLabel(frame, "batchSummary");
    QLabel *search = statusLabel(frame, "searchStatus");
    QTRY_COMPARE(search->text(), formatString(str::SearchResult, {QStringLiteral("4")}));
    CKestrelView *view = frame.view();
    // Rows 0 and 1 connected, all four selected: two fail, two are passed over.
    for (int row = 0; row < 2; ++row)
        view->core().rows().setConnected(row, true);
    view->listSelectAll();
    view->commandAction(ID_SYNC_TIME)->trigger();
    QTRY_COMPARE(label->text(), summaryText(0, 2, 2));

    // Rows 0 and 3 go: one that failed and one passed over.
    view->listSelectRows({0, 3});
    answerNextBox(QMessageBox::Yes);
    view->commandAction(ID_DELETE_DEVICE)->trigger();
    QTRY_COMPARE(view->listRowCount(), 2);
    QTRY_COMPARE(search->text(), formatString(str::SearchResult, {QStringLiteral("2")}));
    QTRY_COMPARE(label->text(), summaryText(0, 1, 1));

    // Once none of the devices it ran on is left, the summary has nothing to say.
    view->listSelectAll();
    answerNextBox(QMessageBox::Yes);
    view->commandAction(ID_DELETE_DEVICE)->trigger();
    QTRY_COMPARE(view->listRowCount(), 0);
    QTRY_COMPARE(search->text(), formatString(str::SearchResult, {QStringLiteral("0")}));
    QTRY_COMPARE(label->text(), QString());
}

void TestStatusSummary::connectingIsSummed()
{
    CMainFrame frame;
    start(frame, 3);
    QLabel *label = statusLabel(frame, "batchSummary");
    CKestrelView *view = frame.view();
    // Too long for the first family: no device is logged in, and nothing is sent.
    view->paramPanel()->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("0123456789abcdefg"));
    view->listSelectRows({0, 1});
    view->commandAction(ID_CONNECT_SELECTED)->trigger();
    QTRY_COMPARE(view->listText(0, ColState), loadString(str::Disconnected));
    QTRY_COMPARE(label->text(), formatString(str::ConnectSummary, {QStringLiteral("0"), QStringLiteral("2")}));
}

KESTREL_GUI_TEST_MAIN(TestStatusSummary)
#include "tst_statussummary.moc"

// A refresh shown as it runs, through the real frame, view, list model and core, with the
// broadcast cycle over a scripted transport (no socket; the net library is not started, so its
// search does nothing): devices join the list while the cycle is still open, the status bar
// follows the search and then gives the result, the end result is the intake's, the window is
// on screen during its first refresh, and closing it mid-search ends the search.

#include "gui_test_support.h"
#include "scripted_transport.h"

#include "codec/packet_codec.h"
#include "netprotocol/net_messages.h"
#include "platform/timing.h"
#include "transport/datagram_transport.h"
#include "ui/kestrel_app.h"
#include "ui/kestrel_view.h"
#include "ui/batch_summary.h"
#include "ui/column_fitter.h"
#include "ui/find_filter.h"
#include "ui/qt_screen.h"
#include "ui/row_menu.h"
#include "ui/main_frame.h"
#include "ui/param_set_wnd.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

using namespace kestrel;
using kestrel::test::ScriptedTransport;
using namespace std::chrono_literals;

namespace {

/// A device's search reply: MAC 02:4B:00:00:00:<n>, address 198.18.0.<n>, port 37777.
QByteArray reply(std::uint8_t n, const char *modelName, std::uint16_t modelNumber = 0)
{
    ReplyFields f;
    f.mac = MacAddress{0x02, 0x4B, 0, 0, 0, n};
    f.address = 0xC6120000u + n;
    f.port = 37777;
    f.name = QStringLiteral("cam-%1").arg(n);
    f.modelName = QString::fromLatin1(modelName);
    f.modelNumber = modelNumber;
    return encodeReply(f);
}

QStringList columnTexts(CKestrelView &view, int column)
{
    QStringList texts;
    for (int row = 0; row < view.listRowCount(); ++row)
        texts << view.listText(row, column);
    return texts;
}

QString searchStatus(CMainFrame &frame)
{
    auto *label = frame.findChild<QLabel *>(QStringLiteral("searchStatus"));
    return label ? label->text() : QStringLiteral("<no search status>");
}

QString deviceCount(CMainFrame &frame)
{
    return frame.view()->paramPanel()->findChild<QLabel *>(QStringLiteral("deviceCount"))->text();
}

/// What the window showed at one moment of a running cycle.
struct Snapshot {
    bool taken = false;
    bool cycleOpen = false;
    QStringList addresses;
    QString status;
    QString count;
};

Snapshot snapshot(CMainFrame &frame)
{
    return {true, !frame.view()->core().cycle().idle(), columnTexts(*frame.view(), ColIp), searchStatus(frame),
            deviceCount(frame)};
}

} // namespace

class TestLiveSearch : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void rowsJoinTheListWhileTheCycleRuns();
    void statusBarGivesTheResult_data();
    void statusBarGivesTheResult();
    void secondFamilyJoinsSortedBeforeTheIntake();
    void windowIsOnScreenDuringTheFirstRefresh();
    void closingDuringTheSearchEndsIt();
    void onlyTheQuitKeyReachesTheWindowDuringTheSearch();

private:
    /// A frame whose broadcast cycles run over `script`.
    void useScript(CMainFrame &frame)
    {
        frame.view()->core().cycle().useTransport(std::make_unique<ScriptedTransport>(m_script));
    }
    void setQuietPeriod(std::chrono::microseconds wait, int count)
    {
        timing().quietWait = wait;
        timing().quietCount = count;
    }

    ProtocolTiming m_saved;
    ScriptedTransport::Script m_script;
};

void TestLiveSearch::init()
{
    m_saved = timing();
    timing().netSearchWindow = 100ms;
    std::lock_guard guard(m_script.lock);
    m_script.batches.clear();
}

void TestLiveSearch::cleanup()
{
    timing() = m_saved;
}

void TestLiveSearch::rowsJoinTheListWhileTheCycleRuns()
{
    // A quiet period of 1.5 s: the cycle stays open while the test looks and feeds more.
    setQuietPeriod(100ms, 15);
    CMainFrame frame;
    useScript(frame);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    guitest::insertColumns(*frame.view());

    // Two cameras and a recorder answer first; then one more camera, a device with a numeric
    // model (not a camera either) and the first camera again.
    m_script.feed({reply(12, "IPC-B200"), reply(30, "NVR-3008"), reply(11, "IPC-A100")});
    Snapshot first;
    Snapshot second;
    QTimer probe;
    probe.setInterval(5);
    connect(&probe, &QTimer::timeout, this, [&] {
        if (!frame.view()->isWaiting())
            return;
        if (!first.taken && frame.view()->listRowCount() == 2) {
            first = snapshot(frame);
            m_script.feed({reply(13, "IPC-C300"), reply(31, "", 2100), reply(12, "IPC-B200")});
        } else if (first.taken && !second.taken && frame.view()->listRowCount() == 3) {
            second = snapshot(frame);
        }
    });
    probe.start();
    frame.view()->commandAction(ID_REFRESH_DEVICES)->trigger();
    probe.stop();

    const QRegularExpression searching(QStringLiteral("^正在搜索… 已发现 (\\d+) 台（剩余 \\d+ 秒）$"));
    QVERIFY2(first.taken, "no rows were shown while the cycle ran");
    QVERIFY(first.cycleOpen);
    QCOMPARE(first.addresses, (QStringList{"198.18.0.12", "198.18.0.11"})); // as they answered
    QCOMPARE(searching.match(first.status).captured(1), QStringLiteral("2"));
    QCOMPARE(first.count, QStringLiteral("设备数量:2"));
    QVERIFY2(second.taken, "the second batch was not shown while the cycle ran");
    QVERIFY(second.cycleOpen);
    QCOMPARE(second.addresses, (QStringList{"198.18.0.12", "198.18.0.11", "198.18.0.13"}));
    QCOMPARE(searching.match(second.status).captured(1), QStringLiteral("3"));
    QCOMPARE(second.count, QStringLiteral("设备数量:3"));

    // The intake's result: sorted by address, the cameras only, each once.
    QTRY_COMPARE(searchStatus(frame), QStringLiteral("共 3 台设备，另有 2 台非摄像机设备未列出"));
    CKestrelView &view = *frame.view();
    QCOMPARE(columnTexts(view, ColIp), (QStringList{"198.18.0.11", "198.18.0.12", "198.18.0.13"}));
    QCOMPARE(columnTexts(view, ColType), (QStringList{"IPC-A100", "IPC-B200", "IPC-C300"}));
    QCOMPARE(columnTexts(view, ColName), (QStringList{"cam-11", "cam-12", "cam-13"}));
    QCOMPARE(columnTexts(view, ColMac),
             (QStringList{"02:4B:00:00:00:0B", "02:4B:00:00:00:0C", "02:4B:00:00:00:0D"}));
    QCOMPARE(view.core().table().count(), 3u);
    QCOMPARE(deviceCount(frame), QStringLiteral("设备数量:3"));
}

void TestLiveSearch::statusBarGivesTheResult_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("rows");
    QTest::newRow("cameras_only") << QList<QByteArray>{reply(1, "IPC-A100"), reply(2, "IPC-A100")}
                                  << QStringLiteral("共 2 台设备") << 2;
    QTest::newRow("other_devices_left_out")
        << QList<QByteArray>{reply(1, "NVR-3008"), reply(2, "IPC-A100"), reply(3, "ipc-lower"),
                                   reply(4, "", 2100)}
        << QStringLiteral("共 1 台设备，另有 3 台非摄像机设备未列出") << 1;
    QTest::newRow("repeated_camera_is_one_device")
        << QList<QByteArray>{reply(1, "IPC-A100"), reply(1, "IPC-A100")} << QStringLiteral("共 1 台设备") << 1;
    QTest::newRow("nothing_answers") << QList<QByteArray>{} << QStringLiteral("共 0 台设备") << 0;
}

void TestLiveSearch::statusBarGivesTheResult()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QString, result);
    QFETCH(int, rows);
    setQuietPeriod(20ms, 5);
    CMainFrame frame;
    useScript(frame);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    if (!replies.empty())
        m_script.feed(std::vector<QByteArray>(replies.begin(), replies.end()));
    frame.view()->initialUpdate();
    QTRY_COMPARE(searchStatus(frame), result);
    QCOMPARE(frame.view()->listRowCount(), rows);
    QCOMPARE(deviceCount(frame), QStringLiteral("设备数量:%1").arg(rows));
}

void TestLiveSearch::secondFamilyJoinsSortedBeforeTheIntake()
{
    // The net search window stays open long after the cycle: its results are listed at once,
    // sorted among the first family's rows, and the intake then leaves everything as it is.
    timing().netSearchWindow = 1500ms;
    setQuietPeriod(20ms, 5);
    CMainFrame frame;
    useScript(frame);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    guitest::insertColumns(*frame.view());
    CKestrelView &view = *frame.view();
    ViewCore &core = view.core();
    m_script.feed({reply(30, "IPC-A100"), reply(10, "IPC-A100")});
    view.commandAction(ID_REFRESH_DEVICES)->trigger();
    const int intakes = core.refresh().intakeCount();
    // The cycle is over: its rows are shown sorted, the search still waits for the net window.
    QCOMPARE(columnTexts(view, ColIp), (QStringList{"198.18.0.10", "198.18.0.30"}));
    QTRY_COMPARE(searchStatus(frame), QStringLiteral("正在搜索… 已发现 2 台"));

    const QByteArray description = QByteArrayLiteral(
        "DEVICE-NAME:dock-1DEVICE-CONFIG:1DEVICE-DEVTYPE:IPC-NET1DEVICE-UPDATE:0DEVICE-JCPVER:2.1"
        "DEVICE-CHANNELS:1DEVICE-MODE:0DEVICE-RTSPPORT:554DEVICE-WEBPORT:80DEVICE-ID:0042"
        "DEVICE-VERKERNEL:3.10DEVICE-VERSERVER:V1.2.3DEVICE-VERWEB:W7DEVICE-NETTYPE:LAN"
        "DEVICE-IP:198.18.0.20DEVICE-SUBMASK:255.255.0.0DEVICE-GATEWAY:198.18.0.1"
        "DEVICE-MAC:02:4B:80:00:00:01DEVICE-TIME:2024-03-07 09:05:03\r\n");
    PeltSearchResult record{description.constData(), 0, 0};
    core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&record), 0);
    QTRY_COMPARE(view.listRowCount(), 3);
    QCOMPARE(core.refresh().intakeCount(), intakes); // before the intake
    QCOMPARE(columnTexts(view, ColIp), (QStringList{"198.18.0.10", "198.18.0.20", "198.18.0.30"}));
    QCOMPARE(view.listText(1, ColName), QStringLiteral("dock-1"));
    QCOMPARE(searchStatus(frame), QStringLiteral("正在搜索… 已发现 3 台"));
    QCOMPARE(deviceCount(frame), QStringLiteral("设备数量:3"));

    QTRY_COMPARE_WITH_TIMEOUT(searchStatus(frame), QStringLiteral("共 3 台设备"), 10000);
    QCOMPARE(core.refresh().intakeCount(), intakes + 1);
    QCOMPARE(columnTexts(view, ColIp), (QStringList{"198.18.0.10", "198.18.0.20", "198.18.0.30"}));
    QCOMPARE(columnTexts(view, ColPort), (QStringList{"37777", "554", "37777"}));
}

void TestLiveSearch::windowIsOnScreenDuringTheFirstRefresh()
{
    setQuietPeriod(20ms, 10);
    CMainFrame frame;
    useScript(frame);
    m_script.feed({reply(1, "IPC-A100")});
    bool waited = false;
    bool visibleWhileWaiting = true;
    bool exposedWhileWaiting = false;
    QTimer probe;
    probe.setInterval(5);
    connect(&probe, &QTimer::timeout, this, [&] {
        if (!frame.view()->isWaiting())
            return;
        waited = true;
        visibleWhileWaiting = visibleWhileWaiting && frame.isVisible();
        QWindow *window = frame.windowHandle();
        exposedWhileWaiting = exposedWhileWaiting || (window && window->isExposed());
    });
    probe.start();
    CKestrelApp::openMainWindow(frame);
    probe.stop();
    QVERIFY2(waited, "the first refresh did not wait for its cycle");
    QVERIFY2(visibleWhileWaiting, "the window was hidden while the first refresh ran");
    QVERIFY2(exposedWhileWaiting, "the window was never on screen while the first refresh ran");
    QCOMPARE(frame.windowTitle(), loadString(str::AppTitle));
    QCOMPARE(frame.view()->screen().listColumnCount(), int(ColumnCount));
    QTRY_COMPARE(frame.view()->listRowCount(), 1);
}

void TestLiveSearch::closingDuringTheSearchEndsIt()
{
    // A quiet period far longer than the test: only the close can end the cycle in time.
    setQuietPeriod(1s, 60);
    CMainFrame frame;
    useScript(frame);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    guitest::insertColumns(*frame.view());
    m_script.feed({reply(1, "IPC-A100"), reply(2, "IPC-A100")});
    bool closeAsked = false;
    QTimer probe;
    probe.setInterval(5);
    connect(&probe, &QTimer::timeout, this, [&] {
        if (closeAsked || !frame.view()->isWaiting() || frame.view()->listRowCount() < 2)
            return;
        closeAsked = true;
        m_script.feed({reply(3, "IPC-A100")}); // still arriving as the window closes
        frame.close();
    });
    probe.start();
    QTimer::singleShot(0, frame.view(), [&] { frame.view()->commandAction(ID_REFRESH_DEVICES)->trigger(); });
    QTRY_VERIFY_WITH_TIMEOUT(!frame.isVisible(), 10000);
    probe.stop();
    QVERIFY(closeAsked);
    QVERIFY(frame.view()->core().cycle().idle());
    QCOMPARE(frame.view()->core().table().count(), 0u); // every device went with the window
}

void TestLiveSearch::onlyTheQuitKeyReachesTheWindowDuringTheSearch()
{
    // While the search waits, the window reads its input (so that the quit key is seen at once)
    // and drops everything else: typing changes nothing, Ctrl+Q closes it.
    setQuietPeriod(1s, 60);
    CMainFrame frame;
    useScript(frame);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    guitest::insertColumns(*frame.view());
    m_script.feed({reply(1, "IPC-A100")});
    auto *find = frame.findChild<QLineEdit *>(QStringLiteral("findField"));
    QVERIFY(find);
    bool typed = false;
    bool quitGiven = false;
    QString textWhileWaiting;
    QTimer probe;
    probe.setInterval(5);
    connect(&probe, &QTimer::timeout, this, [&] {
        if (quitGiven || !frame.view()->isWaiting() || frame.view()->listRowCount() < 1)
            return;
        if (!typed) {
            typed = true;
            find->setFocus();
            QTest::keyClicks(find, QStringLiteral("cam"));
            textWhileWaiting = find->text();
            return;
        }
        quitGiven = true;
        QTest::keyClick(&frame, Qt::Key_Q, Qt::ControlModifier);
    });
    probe.start();
    QTimer::singleShot(0, frame.view(), [&] { frame.view()->commandAction(ID_REFRESH_DEVICES)->trigger(); });
    QTRY_VERIFY_WITH_TIMEOUT(!frame.isVisible(), 10000);
    probe.stop();
    QVERIFY(typed);
    QVERIFY(quitGiven);
    QCOMPARE(textWhileWaiting, QString());
    QVERIFY(frame.view()->core().cycle().idle());
}

KESTREL_GUI_TEST_MAIN(TestLiveSearch)
#include "tst_livesearch.moc"

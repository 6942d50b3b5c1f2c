// The window against the simulated fleet: the refresh button fills the list, the connect
// button shows the state column, and the count label follows. Runs on the offscreen platform
// inside the test namespaces.

#include "fleet_process.h"
#include "netns_main.h"

#include "platform/timing.h"
#include "ui/kestrel_view.h"
#include "ui/main_frame.h"
#include "ui/param_set_wnd.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <peltnetprotocol.h>
#include <vardasdk.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

extern char **environ;

using namespace kestrel;
using namespace kestrel::test;

namespace {

class GuiRefreshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTREL_REQUIRE_NETNS();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QStandardPaths::setTestModeEnabled(true);
        static int argc = 1;
        static char name[] = "gui_refresh_test";
        static char *argv[] = {name, nullptr};
        if (!QApplication::instance())
            app = std::make_unique<QApplication>(argc, argv);
        saved = timing();
        scaleTiming(0.1);
        ASSERT_NE(QZ_SDVR_Init(), 0);
        ASSERT_EQ(NetProtocolInit(), 0);
        started = true;
    }

    void TearDown() override
    {
        frame.reset();
        if (started) {
            QZ_SDVR_Cleanup();
            NetProtocolCleanup();
        }
        timing() = saved;
    }

    std::unique_ptr<QApplication> app;
    std::unique_ptr<CMainFrame> frame;
    FleetProcess fleet;
    ProtocolTiming saved;
    bool started = false;
};

} // namespace

TEST_F(GuiRefreshTest, RefreshButtonListsTheFleet)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(4, "198.18.1.1").addNet(2, "198.18.1.101")));
    frame = std::make_unique<CMainFrame>();
    CKestrelView *view = frame->view();
    view->initialUpdate(); // title, columns, first refresh
    frame->show();
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("批量工具"));
    QTRY_COMPARE_WITH_TIMEOUT(view->listRowCount(), 6, 20000);
    view->deviceList()->selectAll();
    ASSERT_EQ(view->listSelectedCount(), 6);

    QAction *refresh = view->commandAction(ID_REFRESH_DEVICES);
    ASSERT_NE(refresh, nullptr);
    ASSERT_TRUE(refresh->isEnabled());
    refresh->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(view->listRowCount(), 6, 20000);
    // Sorted by address as numbers: .1, .2, .3, .4, .101, .102.
    EXPECT_EQ(view->listText(0, 0), QStringLiteral("198.18.1.1"));
    EXPECT_EQ(view->listText(3, 0), QStringLiteral("198.18.1.4"));
    EXPECT_EQ(view->listText(4, 0), QStringLiteral("198.18.1.101"));
    EXPECT_EQ(view->listText(5, 0), QStringLiteral("198.18.1.102"));
    auto *count = frame->findChild<QLabel *>(QStringLiteral("deviceCount"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->text(), QStringLiteral("设备数量:6"));

    view->commandAction(ID_CONNECT_ALL)->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(view->listText(0, 5), QStringLiteral("已连接"), 20000);
    EXPECT_EQ(view->listText(5, 5), QStringLiteral("已连接"));
}

// A stray sender on the segment keeps the search cycle busy; closing the window ends the cycle
// at once and the window goes as soon as the refresh has returned.
TEST_F(GuiRefreshTest, ClosingTheWindowEndsARunningSearch)
{
    timing().searchLimit = std::chrono::seconds(60);
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1")));
    frame = std::make_unique<CMainFrame>();
    CKestrelView *view = frame->view();
    view->initialUpdate();
    frame->show();
    QTRY_COMPARE_WITH_TIMEOUT(view->listRowCount(), 2, 20000);

    // 4-byte datagrams every 50 ms for 30 s from the fleet side.
    const char *ns = std::getenv("KESTREL_FLEET_NS");
    ASSERT_NE(ns, nullptr);
    std::string script = "import socket,time\n"
                         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
                         "end=time.monotonic()+30\n"
                         "while time.monotonic()<end:\n"
                         "    s.sendto(b'\\x01\\x02\\x03\\x04',('255.255.255.255',27156)); time.sleep(0.05)\n";
    std::string nsArg = ns, ip = "ip", netns = "netns", exec = "exec", py = "python3", c = "-c";
    char *argv[] = {ip.data(), netns.data(), exec.data(), nsArg.data(), py.data(), c.data(), script.data(), nullptr};
    pid_t sender = -1;
    ASSERT_EQ(posix_spawnp(&sender, "ip", nullptr, nullptr, argv, environ), 0);
    const auto stopSender = qScopeGuard([sender] {
        ::kill(sender, SIGTERM);
        ::waitpid(sender, nullptr, 0);
    });
    QTest::qWait(300);

    QTimer::singleShot(500, frame.get(), [this] { frame->close(); });
    const auto start = std::chrono::steady_clock::now();
    view->commandAction(ID_REFRESH_DEVICES)->trigger(); // returns when its search cycle is over
    const auto ran = std::chrono::steady_clock::now() - start;
    EXPECT_LT(ran, std::chrono::seconds(5)) << "the sender keeps going for 30 s";
    QTRY_VERIFY_WITH_TIMEOUT(!frame->isVisible(), 3000);
    EXPECT_TRUE(view->core().cycle().idle());
}

// The status bar counts a batch command's devices from their result texts: successes, failures
// and selected devices passed over because they are not connected. A format is counted once it
// has ended.
TEST_F(GuiRefreshTest, StatusBarCountsTheOutcomeOfABatchCommand)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(3, "198.18.1.1").addNet(2, "198.18.1.101")));
    frame = std::make_unique<CMainFrame>();
    CKestrelView *view = frame->view();
    view->initialUpdate();
    frame->show();
    QTRY_COMPARE_WITH_TIMEOUT(view->listRowCount(), 5, 20000);
    view->commandAction(ID_CONNECT_ALL)->trigger();
    for (int row = 0; row < 5; ++row)
        QTRY_COMPARE_WITH_TIMEOUT(view->listText(row, ColState), QStringLiteral("已连接"), 20000);
    auto *summary = frame->findChild<QLabel *>(QStringLiteral("batchSummary"));
    auto *selected = frame->findChild<QLabel *>(QStringLiteral("selectedRows"));
    ASSERT_NE(summary, nullptr);
    ASSERT_NE(selected, nullptr);

    // Rows by address: .1, .2, .3, then .101, .102 (second family, no alarm output). The first
    // device shows as lost.
    view->core().rows().setConnected(0, false);
    view->listSelectAll();
    EXPECT_EQ(selected->text(), QStringLiteral("已选择 5 台"));
    view->commandAction(ID_ALARM_OUT_ON)->trigger();
    EXPECT_EQ(view->listText(1, ColStatus), QStringLiteral("设置报警输出成功"));
    // The second family has no alarm output: counted apart, not as failed.
    EXPECT_EQ(summary->text(), QStringLiteral("成功 2 台，失败 0 台，不支持 2 台，未连接 1 台"));

    view->listSelectRows({1, 2, 3, 4});
    EXPECT_EQ(selected->text(), QStringLiteral("已选择 4 台"));
    auto *answer = new QTimer(frame.get()); // the format question: OK
    answer->setInterval(10);
    QObject::connect(answer, &QTimer::timeout, answer, [answer] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            answer->stop();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer->start();
    view->commandAction(ID_FORMAT_DISK)->trigger();
    EXPECT_EQ(summary->text(), QStringLiteral("正在格式化…"));
    QTRY_COMPARE_WITH_TIMEOUT(summary->text(), QStringLiteral("成功 2 台，失败 0 台，不支持 2 台，未连接 0 台"), 30000);
    EXPECT_EQ(view->listText(1, ColStatus), QStringLiteral("格式化成功!"));
}

// Devices' own logins in the window against the simulated fleet: the row menu keeps the login
// a device was connected with and forgets it again; the next connect uses it. The password
// ends up neither in the settings file nor in a crash report of the process that holds it.

#include "fleet_process.h"
#include "netns_main.h"
#include "scoped_config_home.h"

#include "operations/credential_store.h"
#include "platform/crash_report.h"
#include "platform/settings.h"
#include "platform/timing.h"
#include "ui/kestrel_view.h"
#include "ui/main_frame.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <peltnetprotocol.h>
#include <vardasdk.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>

using namespace kestrel;
using namespace kestrel::test;

namespace {

const QString kConnected = QStringLiteral("已连接");
const QString kDevicePassword = QStringLiteral("Own-Gui-Pw-5521");

class GuiCredentialsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTREL_REQUIRE_NETNS();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "gui_credentials_test";
        static char *argv[] = {name, nullptr};
        if (!QApplication::instance())
            app = std::make_unique<QApplication>(argc, argv);
        QCoreApplication::setOrganizationName(Settings::organisation());
        QCoreApplication::setApplicationName(Settings::application());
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

    /// Opens the window on a fleet whose first two devices have their own password and the
    /// third the panel's, and waits for the list.
    void openWindow()
    {
        ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1", {{"password", kDevicePassword}})
                                    .addNet(1, "198.18.1.101", {{"password", kDevicePassword}})
                                    .addSdk(1, "198.18.1.21")));
        frame = std::make_unique<CMainFrame>();
        view = frame->view();
        view->core().connections().setCredentialStore(&store);
        view->initialUpdate();
        frame->show();
        QTRY_COMPARE_WITH_TIMEOUT(view->listRowCount(), 3, 20000);
        password = frame->findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
        ASSERT_NE(password, nullptr);
    }

    int connectedRows() const
    {
        int n = 0;
        for (int r = 0; r < view->listRowCount(); ++r)
            n += view->listText(r, ColState) == kConnected ? 1 : 0;
        return n;
    }

    /// Opens the row menu over the selection, as a right click does, and runs its update.
    QMenu *openRowMenu()
    {
        auto *menu = view->findChild<QMenu *>(QStringLiteral("listContextMenu"));
        if (!menu)
            return nullptr;
        emit menu->aboutToShow();
        return menu;
    }

    void connectWith(const QString &text)
    {
        view->core().connections().disconnectAll();
        password->setText(text);
        view->commandAction(ID_CONNECT_ALL)->trigger();
    }

    ScopedConfigHome configHome;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<CMainFrame> frame;
    CKestrelView *view = nullptr;
    QLineEdit *password = nullptr;
    MemoryCredentialStore store;
    FleetProcess fleet;
    ProtocolTiming saved;
    bool started = false;
};

/// Every byte of every file under `dir`.
QByteArray allFileBytes(const QString &dir)
{
    QByteArray bytes;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            bytes += file.readAll();
    }
    return bytes;
}

/// The password as the process may hold it: UTF-8 and UTF-16.
bool holdsPassword(const QByteArray &bytes)
{
    const QByteArray utf16(reinterpret_cast<const char *>(kDevicePassword.utf16()), kDevicePassword.size() * 2);
    return bytes.contains(kDevicePassword.toUtf8()) || bytes.contains(utf16);
}

} // namespace

// The operator connects with a device's own password, keeps it from the row menu, and from
// then on the panel's usual password connects every device. Forgetting it brings the panel's
// values back for that device. The settings written on closing hold no password.
TEST_F(GuiCredentialsTest, RowMenuKeepsAndForgetsTheLoginAndTheSettingsHoldNoPassword)
{
    ASSERT_TRUE(configHome.isValid());
    openWindow();
    QAction *keep = frame->findChild<QAction *>(QStringLiteral("actionKeepCredentials"));
    QAction *forget = frame->findChild<QAction *>(QStringLiteral("actionForgetCredentials"));
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(forget, nullptr);
    ASSERT_NE(openRowMenu(), nullptr);
    EXPECT_TRUE(openRowMenu()->actions().contains(keep));
    EXPECT_EQ(keep->text(), QStringLiteral("保存登录信息"));

    connectWith(QStringLiteral("135790"));
    EXPECT_EQ(connectedRows(), 1);
    view->listSelectAll();
    openRowMenu();
    EXPECT_TRUE(keep->isEnabled()) << "one selected device is logged in";

    connectWith(kDevicePassword);
    EXPECT_EQ(connectedRows(), 2);
    view->listSelectAll();
    openRowMenu();
    ASSERT_TRUE(keep->isEnabled());
    keep->trigger();
    EXPECT_EQ(frame->statusBar()->currentMessage(), QStringLiteral("已保存 2 台设备的登录信息"));

    connectWith(QStringLiteral("135790"));
    EXPECT_EQ(connectedRows(), 3);

    // Forget the first row's login: it no longer connects with the panel's value.
    const int first = 0;
    ASSERT_EQ(view->listText(first, ColIp), QStringLiteral("198.18.1.1"));
    view->listSelectRows({first});
    openRowMenu();
    ASSERT_TRUE(forget->isEnabled());
    forget->trigger();
    connectWith(QStringLiteral("135790"));
    EXPECT_EQ(connectedRows(), 2);
    EXPECT_NE(view->listText(first, ColState), kConnected);

    frame->close(); // writes geometry, toolbar state and the list's order
    frame.reset();
    const QByteArray settings = allFileBytes(qEnvironmentVariable("XDG_CONFIG_HOME"));
    EXPECT_FALSE(settings.isEmpty()) << "the window wrote its settings";
    EXPECT_FALSE(holdsPassword(settings));
}

// Without a keyring the entries are disabled, and the operator is told once, after the command
// that found out has ended.
TEST_F(GuiCredentialsTest, NoKeyringIsToldOnceAndDisablesTheEntries)
{
    openWindow();
    store.setAvailable(false);
    connectWith(QStringLiteral("135790"));
    view->listSelectAll();
    openRowMenu();
    EXPECT_FALSE(frame->findChild<QAction *>(QStringLiteral("actionKeepCredentials"))->isEnabled());
    EXPECT_FALSE(frame->findChild<QAction *>(QStringLiteral("actionForgetCredentials"))->isEnabled());

    QStringList shown;
    auto *answer = new QTimer(frame.get());
    answer->setInterval(10);
    QObject::connect(answer, &QTimer::timeout, answer, [&shown] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown << box->text();
            box->accept();
        }
    });
    answer->start();
    frame->tellNoKeyring();
    frame->tellNoKeyring();
    QTest::qWait(300);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown.front().startsWith(QStringLiteral("未找到系统密钥环"))) << shown.front().toStdString();
}

// A crash of the process that holds a device's password (in the device objects, the store, the
// panel and the environment) writes a report without it.
TEST_F(GuiCredentialsTest, CrashReportHoldsNoPassword)
{
    openWindow();
    ASSERT_TRUE(store.keep(credentialKey(view->listText(0, ColMac)), {QStringLiteral("admin"), kDevicePassword})->succeeded);
    qputenv("KESTREL_PASSWORD", kDevicePassword.toUtf8());
    connectWith(kDevicePassword);
    ASSERT_EQ(connectedRows(), 2);

    QTemporaryDir reports;
    ASSERT_TRUE(reports.isValid());
    const QString folder = reports.filePath(QStringLiteral("crashes"));
    QString reason;
    ASSERT_TRUE(installCrashHandler(folder, &reason)) << reason.toStdString();
    // The child is a copy of this process, password and all; it crashes at once.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::raise(SIGSEGV);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);

    const QStringList dumps = QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    ASSERT_EQ(dumps.size(), 1);
    QFile dump(QDir(folder).filePath(dumps.front()));
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QByteArray text = dump.readAll();
    EXPECT_TRUE(text.contains("SIGSEGV")) << text.left(400).toStdString();
    EXPECT_FALSE(holdsPassword(text));
}

// Per-device credentials against the simulated fleet: a fleet whose devices have different
// passwords connects completely once each device's login was kept; kept credentials that fail
// are not replaced by the panel's; and kestrel-cli's password sources, none of which shows the
// password in the process list.

#include "integration.h"

#include "operations/kept_credentials.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

const QString kConnected = QStringLiteral("已连接");
const QString kDisconnected = QStringLiteral("断开");

class CredentialsTest : public IntegrationTest {
protected:
    ViewHarness &makeViewWithStore()
    {
        ViewHarness &v = makeView();
        v.core.connections().setCredentialStore(&store);
        return v;
    }

    int connectedRows()
    {
        int n = 0;
        for (int r = 0; r < view->screen.listRowCount(); ++r)
            n += cell(r, ColState) == kConnected ? 1 : 0;
        return n;
    }

    std::vector<DeviceEntry *> allEntries()
    {
        std::vector<DeviceEntry *> entries;
        for (DeviceEntry &e : view->core.table())
            entries.push_back(&e);
        return entries;
    }

    MemoryCredentialStore store;
};

} // namespace

// Devices with four different passwords: the panel's value connects only those that share it.
// The operator connects with each password once and keeps the login of the devices it opened;
// after that one connect with the panel's usual password connects the whole fleet.
TEST_F(CredentialsTest, FleetWithDifferentPasswordsConnectsCompletelyOnceEachLoginWasKept)
{
    FleetConfig config = FleetConfig::sdkDevices(2, "198.18.1.1", {{"password", "alpha-1"}});
    config.addSdk(2, "198.18.1.11", {{"password", "bravo-2"}})
        .addNet(2, "198.18.1.101", {{"password", "charlie-3"}})
        .addSdk(1, "198.18.1.21", {{"user", "operator"}, {"password", "delta-4"}})
        .addSdk(2, "198.18.1.31"); // the factory password, the panel's
    ASSERT_TRUE(fleet.start(config));
    makeViewWithStore();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 9);

    command(ID_CONNECT_ALL);
    EXPECT_EQ(connectedRows(), 2) << "only the devices with the panel's password";

    // Devices kept before log in with their own login on each later connect: the connected
    // count grows by the devices each password opens.
    const struct {
        const char *user;
        const char *password;
        int connected;
    } logins[] = {{"admin", "alpha-1", 2}, {"admin", "bravo-2", 4}, {"admin", "charlie-3", 6}, {"operator", "delta-4", 7}};
    for (const auto &login : logins) {
        SCOPED_TRACE(login.password);
        view->core.connections().disconnectAll();
        view->screen.user = QLatin1String(login.user);
        view->screen.password = QLatin1String(login.password);
        command(ID_CONNECT_ALL);
        ASSERT_EQ(connectedRows(), login.connected);
        const KeptCredentialsOutcome outcome =
            keepCredentialsInUse(view->core.connections(), store, view->screen, allEntries());
        EXPECT_EQ(outcome.changed, login.connected);
        EXPECT_EQ(outcome.skipped, 9 - login.connected);
        EXPECT_EQ(outcome.failed, 0);
    }
    std::vector<QString> keys;
    for (const DeviceEntry &e : view->core.table())
        keys.push_back(credentialKey(e.texts[ColMac]));
    const std::shared_ptr<CredentialLookup> everything = store.lookup(keys);
    ASSERT_EQ(everything->found.size(), 7u);
    EXPECT_EQ(everything->found.at(credentialKey(cell(rowOf("198.18.1.21"), ColMac))),
              (DeviceCredentials{QStringLiteral("operator"), QStringLiteral("delta-4")}));
    EXPECT_EQ(everything->found.at(credentialKey(cell(rowOf("198.18.1.101"), ColMac))),
              (DeviceCredentials{QStringLiteral("admin"), QStringLiteral("charlie-3")}));

    view->core.connections().disconnectAll();
    view->screen.user = QStringLiteral("admin");
    view->screen.password = QStringLiteral("135790");
    command(ID_CONNECT_ALL);
    EXPECT_EQ(connectedRows(), 9);
    for (int r = 0; r < 9; ++r)
        EXPECT_EQ(cell(r, ColStatus), QString()) << r;
}

// Kept credentials that no longer open a device leave it disconnected with the reason: the
// panel's values, which would open it, are not tried behind the operator's back. Forgetting the
// kept login lets the panel's connect it.
TEST_F(CredentialsTest, KeptCredentialsThatFailAreNotReplacedByThePanels)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1").addNet(1, "198.18.1.101")));
    makeViewWithStore();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 2);
    for (const DeviceEntry &e : view->core.table())
        ASSERT_TRUE(store.keep(credentialKey(e.texts[ColMac]), {QStringLiteral("admin"), QStringLiteral("stale")})->succeeded);

    command(ID_CONNECT_ALL);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(cell(r, ColState), kDisconnected) << r;
        EXPECT_EQ(cell(r, ColStatus), QStringLiteral("用户名或密码错误")) << r;
    }
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 logins"), "ok active=0 total=0 denied=1 logouts=0");

    const KeptCredentialsOutcome forgotten = forgetCredentials(store, view->screen, allEntries());
    EXPECT_EQ(forgotten.changed, 2);
    command(ID_CONNECT_ALL);
    EXPECT_EQ(connectedRows(), 2);
}

// With an empty panel, devices whose login was kept still connect; a device that needs the
// panel's values brings the usual request for them, and nothing is connected.
TEST_F(CredentialsTest, EmptyPanelIsEnoughWhenEveryChosenDeviceHasItsOwnLogin)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1", {{"password", "own-pw"}})));
    makeViewWithStore();
    ASSERT_TRUE(refresh());
    const int first = rowOf("198.18.1.1");
    ASSERT_TRUE(store.keep(credentialKey(cell(first, ColMac)), {QStringLiteral("admin"), QStringLiteral("own-pw")})->succeeded);
    view->screen.password.clear();

    command(ID_CONNECT_ALL);
    EXPECT_EQ(connectedRows(), 0);
    ASSERT_EQ(view->screen.boxes.size(), 1u);
    EXPECT_EQ(view->screen.boxes.back().text, QStringLiteral("请输入用户名、密码"));

    view->screen.select(first);
    command(ID_CONNECT_SELECTED);
    EXPECT_EQ(cell(first, ColState), kConnected);
    EXPECT_EQ(view->screen.boxes.size(), 1u);
}

// Devices whose password differs from the panel's, with their logins kept: the DHCP switch and
// the address change sign each device's command with the login it is connected with, so those
// devices change as well as the one that has the panel's password.
TEST_F(CredentialsTest, ConfigurationCommandsCarryEachDevicesOwnLogin)
{
    FleetConfig config = FleetConfig::sdkDevices(1, "198.18.1.1", {{"password", "own-pw"}});
    config.addSdk(1, "198.18.1.2").addNet(1, "198.18.1.101", {{"password", "own-net"}});
    ASSERT_TRUE(fleet.start(config));
    makeViewWithStore();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(view->screen.listRowCount(), 3);
    ASSERT_TRUE(store.keep(credentialKey(cell(rowOf("198.18.1.1"), ColMac)), {QStringLiteral("admin"), QStringLiteral("own-pw")})
                    ->succeeded);
    ASSERT_TRUE(store.keep(credentialKey(cell(rowOf("198.18.1.101"), ColMac)),
                           {QStringLiteral("admin"), QStringLiteral("own-net")})
                    ->succeeded);
    command(ID_CONNECT_ALL);
    ASSERT_EQ(connectedRows(), 3);

    view->screen.listSelectAll();
    command(ID_DHCP_OFF); // signed like any configuration command; the addresses stay as they are
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(cell(r, ColStatus), QStringLiteral("修改DHCP状态成功")) << cell(r, ColIp).toStdString();

    view->screen.listSelectAll();
    view->screen.configIp = 0xC6120314u; // 198.18.3.20
    command(ID_MODIFY_IP);
    EXPECT_EQ(cell(0, ColStatus), QStringLiteral("修改成功 从 198.18.1.1 改至 198.18.3.20"));
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("修改成功 从 198.18.1.2 改至 198.18.3.21"));
    EXPECT_EQ(cell(2, ColStatus), QStringLiteral("修改成功：从198.18.1.101改至198.18.3.22"));
    std::vector<std::string> addresses;
    for (const Listed &l : fleetList())
        addresses.push_back(l.ip);
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"198.18.3.20", "198.18.3.21", "198.18.3.22"}));
}

// A desktop without a keyring: nothing is looked up or kept, and the panel's values connect.
TEST_F(CredentialsTest, WithoutAKeyringThePanelsValuesConnect)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1")));
    makeViewWithStore();
    store.setAvailable(false);
    ASSERT_TRUE(refresh());
    command(ID_CONNECT_ALL);
    EXPECT_EQ(connectedRows(), 2);
    EXPECT_TRUE(store.lookedUp().empty());
    const KeptCredentialsOutcome outcome = keepCredentialsInUse(view->core.connections(), store, view->screen, allEntries());
    EXPECT_EQ(outcome.failed, 2);
    EXPECT_EQ(outcome.changed, 0);
}

// --- kestrel-cli ------------------------------------------------------------------------

namespace {

class CliPasswordTest : public IntegrationTest {
protected:
    static constexpr const char *kPassword = "Fleet-Pw-7731";

    void SetUp() override
    {
        IntegrationTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1", {{"password", kPassword}})
                                    .addNet(1, "198.18.1.101", {{"password", kPassword}})));
    }

    static QProcessEnvironment environment(const QString &password = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTREL_TIME_SCALE", "0.1");
        env.remove("KESTREL_PASSWORD");
        if (!password.isNull())
            env.insert("KESTREL_PASSWORD", password);
        return env;
    }

    struct Run {
        int exitCode = -1;
        QString out;
        QString err;
        QStringList commandLines; ///< /proc/<pid>/cmdline as read while it ran
    };

    /// Runs the tool to its end, reading its command line the way ps does while it runs.
    static Run run(const QStringList &args, const QProcessEnvironment &env)
    {
        QProcess cli;
        cli.setProcessEnvironment(env);
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.start(QStringLiteral(KESTREL_CLI_PATH), args);
        Run r;
        if (!cli.waitForStarted())
            return r;
        const QString procFile = QStringLiteral("/proc/%1/cmdline").arg(cli.processId());
        while (!cli.waitForFinished(50)) {
            QFile file(procFile);
            if (file.open(QIODevice::ReadOnly))
                r.commandLines << QString::fromUtf8(file.readAll().replace('\0', ' '));
        }
        r.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
        r.out = QString::fromUtf8(cli.readAllStandardOutput());
        r.err = QString::fromUtf8(cli.readAllStandardError());
        return r;
    }
};

} // namespace

// KESTREL_PASSWORD logs every device in, and the password appears nowhere in the process's
// command line while it runs, nor in what it prints.
TEST_F(CliPasswordTest, PasswordFromTheEnvironmentStaysOutOfTheProcessList)
{
    const Run r = run({"status"}, environment(QLatin1String(kPassword)));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString() << r.out.toStdString();
    // A read can fall before the child's exec (it still shows the test's own command line) or
    // after its exit (empty), so at least one read, not every one, must show the tool's line.
    const auto seen = std::count_if(r.commandLines.cbegin(), r.commandLines.cend(), [](const QString &line) {
        return line.contains(QStringLiteral("kestrel-cli")) && line.contains(QStringLiteral("status"));
    });
    EXPECT_GT(seen, 0) << r.commandLines.join('\n').toStdString();
    for (const QString &line : r.commandLines)
        EXPECT_FALSE(line.contains(QLatin1String(kPassword))) << line.toStdString();
    EXPECT_FALSE(r.out.contains(QLatin1String(kPassword)));
    EXPECT_FALSE(r.err.contains(QLatin1String(kPassword)));
}

// Where the password comes from, in the documented order: --password, else --password-file,
// else KESTREL_PASSWORD; --password and --password-file together, an unreadable file and no
// source at all (standard input not a terminal) are refused before any device is reached.
TEST_F(CliPasswordTest, SourcesTakeEffectInTheDocumentedOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString good = dir.filePath("good");
    const QString wrong = dir.filePath("wrong");
    for (const auto &[path, content] : {std::pair{good, QByteArray(kPassword) + "\n"}, std::pair{wrong, QByteArray("nope\n")}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QString missing = dir.filePath("missing");
    const QString right = QLatin1String(kPassword);
    const struct {
        const char *name;
        QStringList args;
        QString env;
        int exitCode;
        const char *errContains;
    } cases[] = {
        {"option_beats_environment", {"--password", "nope"}, right, 1, ""},
        {"file", {"--password-file", good}, QString(), 0, ""},
        {"file_beats_environment", {"--password-file", wrong}, right, 1, ""},
        {"environment", {}, right, 0, ""},
        {"option_and_file", {"--password", right, "--password-file", good}, QString(), 2, "not both"},
        {"unreadable_file", {"--password-file", missing}, right, 2, "cannot read the password file"},
        {"no_source", {}, QString(), 2, "KESTREL_PASSWORD"},
        {"empty_environment", {}, QStringLiteral(""), 2, "KESTREL_PASSWORD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Run r = run(QStringList{"status"} + c.args, environment(c.env));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.errContains))) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(right));
        if (c.exitCode == 2) {
            EXPECT_TRUE(r.out.isEmpty()) << "nothing was searched for";
        }
    }
}

// On a terminal with no other source, the tool asks, reads the password with echo off, and
// the terminal shows the prompt but never the password: for the commands that log in and for
// set-ip, whose address changes carry the password's digest.
TEST_F(CliPasswordTest, PromptsOnATerminalWithoutEcho)
{
    const struct {
        const char *name;
        std::vector<const char *> args;
        const char *shown; ///< in the tool's output once it ran with the typed password
    } cases[] = {
        {"status", {"status", "--user", "admin"}, "已连接"},
        {"set_ip", {"set-ip", "--start", "198.18.1.60", "--mac", "02:4B:00:00:00:01", "--user", "admin"}, "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1;
        const QByteArray program = KESTREL_CLI_PATH;
        std::vector<char *> argv{const_cast<char *>(program.constData())};
        for (const char *arg : c.args)
            argv.push_back(const_cast<char *>(arg));
        argv.push_back(nullptr);
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::unsetenv("KESTREL_PASSWORD");
            ::setenv("KESTREL_TIME_SCALE", "0.1", 1);
            ::execv(program.constData(), argv.data());
            ::_exit(127);
        }
        std::string seen;
        auto readUntil = [&](const std::string &text, std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                seen.append(buffer, std::size_t(n));
            }
            return seen.find(text) != std::string::npos;
        };
        EXPECT_TRUE(readUntil("password for admin: ", 10s)) << seen;
        const std::string typed = std::string(kPassword) + "\n";
        ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
        // Read what the terminal shows until the tool has ended.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            readUntil("\x01", 100ms);
        readUntil("\x01", 100ms);
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(master);
        ASSERT_TRUE(WIFEXITED(status)) << seen;
        EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
        EXPECT_EQ(seen.find(kPassword), std::string::npos) << "echoed: " << seen;
        EXPECT_NE(seen.find(c.shown), std::string::npos) << seen;
    }
    EXPECT_EQ(fleetList().front().ip, "198.18.1.60") << "set-ip used the typed password";
}

// set-ip without a password (no option, no file, no KESTREL_PASSWORD, standard input not a
// terminal) is refused before anything is sent, like the commands that log in; with one of the
// sources it moves the device.
TEST_F(CliPasswordTest, SetIpNeedsAPasswordBeforeSending)
{
    ASSERT_EQ(fleet.command("bcast-stats reset").rfind("ok", 0), 0u);
    const QStringList args = {"set-ip", "--start", "198.18.1.70", "--mac", "02:4B:00:00:00:01"};
    const Run refused = run(args, environment());
    EXPECT_EQ(refused.exitCode, 2) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains(QStringLiteral("KESTREL_PASSWORD"))) << refused.err.toStdString();
    EXPECT_TRUE(refused.out.isEmpty()) << refused.out.toStdString();
    EXPECT_EQ(fleet.command("bcast-stats").rfind("ok search=0 addressChange=0 ", 0), 0u) << fleet.command("bcast-stats");
    EXPECT_EQ(fleetList().front().ip, "198.18.1.1");

    const Run moved = run(args, environment(QLatin1String(kPassword)));
    EXPECT_EQ(moved.exitCode, 0) << moved.err.toStdString() << moved.out.toStdString();
    EXPECT_EQ(fleetList().front().ip, "198.18.1.70");
}

// kestrel-cli against the simulated fleet: one line per chosen device with its outcome, exit
// statuses, JSON on standard output only, terminal-safe device texts, confirmation flags, held
// voice talk, credentials that cannot fit, the installed tool's fixed timing, and the command
// line's help, version and errors.

#include "integration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <string>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
    std::chrono::milliseconds elapsed{0};
};

class CliTest : public IntegrationTest {
protected:
    static QProcessEnvironment shortTimingEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTREL_TIME_SCALE", "0.1");
        return env;
    }

    /// Runs the test build of the tool (short waits) or `program`, to its end.
    static CliRun run(const QStringList &args, const QString &program = QStringLiteral(KESTREL_CLI_PATH))
    {
        QProcess cli;
        cli.setProcessEnvironment(shortTimingEnvironment());
        const auto start = std::chrono::steady_clock::now();
        cli.start(program, args);
        CliRun r;
        if (!cli.waitForFinished(90000)) {
            cli.kill();
            cli.waitForFinished();
            r.err = QStringLiteral("did not finish");
            return r;
        }
        r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        r.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
        r.out = QString::fromUtf8(cli.readAllStandardOutput());
        r.err = QString::fromUtf8(cli.readAllStandardError());
        return r;
    }

    /// Standard output as one JSON array; fails the test when it holds anything else.
    static QJsonArray jsonOf(const CliRun &r)
    {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << "stdout: " << r.out.toStdString();
        EXPECT_TRUE(doc.isArray());
        return doc.array();
    }

    /// outcome per MAC of a command's JSON document.
    static std::map<QString, QString> outcomes(const QJsonArray &rows)
    {
        std::map<QString, QString> out;
        for (const QJsonValue &v : rows)
            out[v.toObject().value("mac").toString()] = v.toObject().value("outcome").toString();
        return out;
    }

    /// Waits until the running tool has written `text` to standard error.
    static bool waitForErr(QProcess &cli, const QString &text, QString &seen, std::chrono::milliseconds timeout = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!seen.contains(text) && std::chrono::steady_clock::now() < deadline) {
            cli.waitForReadyRead(200);
            seen += QString::fromUtf8(cli.readAllStandardError());
            if (cli.state() == QProcess::NotRunning) {
                seen += QString::fromUtf8(cli.readAllStandardError());
                break;
            }
        }
        return seen.contains(text);
    }

    static constexpr const char *kSdkMac = "02:4B:00:00:00:01";
    static constexpr const char *kNetMac = "02:4B:80:00:00:01";
};

} // namespace

// The installed tool reads no timing from the environment: its search waits the real six
// seconds of quiet even with KESTREL_TIME_SCALE set, while the test build takes a tenth.
TEST_F(CliTest, InstalledToolIgnoresTheTimeScaleVariable)
{
    const CliRun product = run({"search", "--json"}, QStringLiteral(KESTREL_PRODUCT_CLI_PATH));
    ASSERT_EQ(product.exitCode, 0) << product.err.toStdString();
    EXPECT_GE(product.elapsed, 5900ms);
    const CliRun testing = run({"search", "--json"});
    ASSERT_EQ(testing.exitCode, 0) << testing.err.toStdString();
    EXPECT_LT(testing.elapsed, 4000ms);
}

TEST_F(CliTest, EveryChosenDeviceGetsAnOutcomeLine)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1").addNet(1, "198.18.1.101")));
    ASSERT_EQ(fleet.command("sdk-set 198.18.1.2 refuse-login 1"), "ok refuse-login 1");

    const CliRun json = run({"sync-time", "--password", "135790", "--all", "--json"});
    EXPECT_EQ(json.exitCode, 1) << "a device passed over fails the command\n" << json.err.toStdString();
    const QJsonArray rows = jsonOf(json);
    ASSERT_EQ(rows.size(), 3);
    const auto got = outcomes(rows);
    EXPECT_EQ(got.at("02:4B:00:00:00:01"), "ok");
    EXPECT_EQ(got.at("02:4B:00:00:00:02"), "not-connected");
    EXPECT_EQ(got.at(kNetMac), "ok");
    for (const QJsonValue &v : rows) {
        if (v.toObject().value("outcome") == "ok") {
            EXPECT_EQ(v.toObject().value("result").toString(), QStringLiteral("校时成功"));
        }
    }

    const CliRun table = run({"sync-time", "--password", "135790", "--mac", "02:4b:00:00:00:02"});
    EXPECT_EQ(table.exitCode, 1);
    const QStringList lines = table.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << table.out.toStdString(); // title and the one chosen device
    EXPECT_TRUE(lines[1].contains("02:4B:00:00:00:02"));
    EXPECT_TRUE(lines[1].contains("not connected")) << lines[1].toStdString();

    const CliRun allOk = run({"sync-time", "--password", "135790", "--mac", QString("%1,%2").arg(kSdkMac, kNetMac)});
    EXPECT_EQ(allOk.exitCode, 0) << allOk.out.toStdString() << allOk.err.toStdString();
    EXPECT_EQ(allOk.out.trimmed().split('\n').size(), 3);
}

// Commands whose every chosen device fails exit 1; a command the device does not support exits
// 0; bad usage exits 2 and reaches no device.
TEST_F(CliTest, ExitStatuses)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1").addNet(1, "198.18.1.101")));
    fleet.command("sdk-set 198.18.1.1 restore-fails 1");
    fleet.command("set sdk 198.18.1.1 refuseConfig 1");
    for (const char *field : {"refuseTime", "refuseRestore", "refuseSet"})
        fleet.command(std::string("net-set 198.18.1.101 ") + field + " on");
    const QString both = QString("%1,%2").arg(kSdkMac, kNetMac);
    struct Case {
        const char *name;
        QStringList args;
        int exitCode;
        QString outcome; ///< of every listed device; empty: no device line expected
    } cases[] = {
        {"time_refused", {"sync-time", "--mac", kNetMac}, 1, "failed"},
        {"restore_refused", {"restore", "--yes", "--mac", both}, 1, "failed"},
        // Not supported by the second family: reported apart, and no failure.
        {"alarm_out_on_second_family", {"alarm-out", "on", "--mac", kNetMac}, 0, "not-supported"},
        {"dhcp_refused", {"dhcp", "on", "--mac", both}, 1, "failed"},
        {"set_ip_refused", {"set-ip", "--start", "198.18.1.50", "--mac", both}, 1, "failed"},
        {"unknown_mac", {"sync-time", "--mac", "02:4B:00:00:00:99"}, 1, "not-found"},
        {"format_without_yes", {"format", "--all"}, 2, {}},
        {"restore_without_yes", {"restore", "--all"}, 2, {}},
        {"talk_without_word", {"talk", "--all"}, 2, {}},
        {"seconds_without_talk_on", {"talk", "off", "--seconds", "5", "--all"}, 2, {}},
        {"seconds_zero", {"talk", "on", "--seconds", "0", "--all"}, 2, {}},
        {"malformed_mac", {"sync-time", "--mac", "02:4B:00"}, 2, {}},
        {"no_choice", {"sync-time"}, 2, {}},
        {"set_ip_broadcast_address", {"set-ip", "--start", "198.18.1.255", "--mac", kSdkMac}, 2, {}},
        {"set_ip_multicast_start", {"set-ip", "--start", "224.0.0.10", "--mask", "0.0.0.0", "--gateway",
                                    "255.255.255.255", "--yes", "--all"}, 2, {}},
        {"set_ip_mask_not_contiguous", {"set-ip", "--start", "198.18.1.50", "--mask", "255.0.255.0", "--yes",
                                        "--all"}, 2, {}},
        {"set_ip_gateway_outside", {"set-ip", "--start", "198.18.1.50", "--gateway", "198.18.2.1", "--all"}, 2, {}},
        // Refused before any search: the window would ask first.
        {"set_ip_mask_without_yes", {"set-ip", "--start", "198.18.1.50", "--mask", "255.255.0.0", "--all"}, 2, {}},
        // Refused once the listed devices are known, before anything is sent.
        {"set_ip_gateway_among_addresses", {"set-ip", "--start", "198.18.1.50", "--gateway", "198.18.1.51", "--all"},
         2, {}},
        {"set_ip_address_in_use", {"set-ip", "--start", "198.18.1.101", "--mac", kSdkMac}, 2, {}},
        {"set_ip_past_the_end", {"set-ip", "--start", "198.18.1.254", "--all"}, 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args = c.args;
        args << "--password" << "135790" << "--json";
        const CliRun r = run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.toStdString() << r.err.toStdString();
        if (c.outcome.isEmpty()) {
            EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
            EXPECT_FALSE(r.err.isEmpty());
        } else {
            const QJsonArray rows = jsonOf(r);
            EXPECT_FALSE(rows.isEmpty());
            for (const QJsonValue &v : rows)
                EXPECT_EQ(v.toObject().value("outcome").toString(), c.outcome) << r.out.toStdString();
        }
    }
    // Nothing above moved a device.
    const auto listed = fleetList();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].ip, "198.18.1.1");
    EXPECT_EQ(listed[1].ip, "198.18.1.101");
}

// The second family's devices come first in the list and answer slowly, so the walk takes
// longer than the whole quiet period before the first family's commands go out: their answers
// are still heard, and every device that moved is reported as moved.
TEST_F(CliTest, SetIpHearsTheFirstFamilyAfterASlowSecondFamily)
{
    FleetConfig config = FleetConfig::sdkDevices(3, "198.18.2.1");
    config.addNet(3, "198.18.1.1", {{"net", QJsonObject{{"replyDelayMs", 1500}}}});
    ASSERT_TRUE(fleet.start(config));
    const CliRun r = run({"set-ip", "--all", "--start", "198.18.5.10", "--mask", "255.255.0.0", "--yes", "--password",
                          "135790", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    const QJsonArray rows = jsonOf(r);
    ASSERT_EQ(rows.size(), 6);
    for (const QJsonValue &v : rows)
        EXPECT_EQ(v.toObject().value("outcome").toString(), "ok")
            << v.toObject().value("mac").toString().toStdString() << " "
            << v.toObject().value("result").toString().toStdString();
    std::map<std::string, std::string> moved; // MAC -> address
    for (const Listed &l : fleetList())
        moved[l.mac] = l.ip;
    EXPECT_EQ(moved, (std::map<std::string, std::string>{
                         {"02:4B:80:00:00:01", "198.18.5.10"}, {"02:4B:80:00:00:02", "198.18.5.11"},
                         {"02:4B:80:00:00:03", "198.18.5.12"}, {"02:4B:00:00:00:01", "198.18.5.13"},
                         {"02:4B:00:00:00:02", "198.18.5.14"}, {"02:4B:00:00:00:03", "198.18.5.15"}}));
}

// A new address that another listed device uses is refused, naming it and the device; with
// --skip-taken the sequence passes over it and no two devices end on one address.
TEST_F(CliTest, SetIpRefusesAddressesInUseUnlessSkipped)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(3, "198.18.1.1")));
    const QStringList args = {"set-ip", "--start", "198.18.1.2", "--mac", kSdkMac, "--password", "135790"};
    const CliRun refused = run(args);
    EXPECT_EQ(refused.exitCode, 2) << refused.out.toStdString() << refused.err.toStdString();
    EXPECT_TRUE(refused.out.isEmpty()) << refused.out.toStdString();
    EXPECT_TRUE(refused.err.contains("198.18.1.2 (02:4B:00:00:00:02)")) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("--skip-taken")) << refused.err.toStdString();
    EXPECT_EQ(fleetList()[0].ip, "198.18.1.1") << "nothing was sent";

    const CliRun skipped = run(QStringList(args) << "--skip-taken" << "--json");
    EXPECT_EQ(skipped.exitCode, 0) << skipped.out.toStdString() << skipped.err.toStdString();
    const QJsonArray rows = jsonOf(skipped);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("ip").toString(), QStringLiteral("198.18.1.4"));
    std::vector<std::string> addresses;
    for (const Listed &l : fleetList())
        addresses.push_back(l.ip);
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"198.18.1.2", "198.18.1.3", "198.18.1.4"}));
}

TEST_F(CliTest, HelpNamesTheExitStatuses)
{
    const CliRun r = run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char *text : {"exit status", "0 every chosen device", "1 a device failed", "2 bad usage"})
        EXPECT_TRUE(r.out.contains(QLatin1String(text))) << text;
}

// A device name carrying terminal escapes is printed escaped in tables; JSON escapes it itself.
TEST_F(CliTest, ControlCharactersInDeviceTextsAreEscaped)
{
    const QString name = QStringLiteral("cam\x1B]0;owned\x07\x1B[2J\xC2\x9B");
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1", {{"name", name}})));
    for (const char *command : {"search", "refresh"}) {
        SCOPED_TRACE(command);
        const CliRun table = run({command});
        ASSERT_EQ(table.exitCode, 0) << table.err.toStdString();
        EXPECT_FALSE(table.out.contains(QChar(0x1B))) << table.out.toStdString();
        EXPECT_FALSE(table.out.contains(QChar(0x07)));
        EXPECT_TRUE(table.out.contains(QStringLiteral("cam\\x1B]0;owned\\x07\\x1B[2J"))) << table.out.toStdString();

        const CliRun json = run({command, "--json"});
        const QJsonArray rows = jsonOf(json);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_TRUE(rows[0].toObject().value("name").toString().startsWith(QStringLiteral("cam\x1B]0;owned\x07")));
    }
}

// Format with --json: standard output holds only the document; the progress goes to stderr.
TEST_F(CliTest, FormatJsonKeepsProgressOnStandardError)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1", {{"sdk", QJsonObject{{"formatSpeed", 100}}}})));
    const CliRun r = run({"format", "--yes", "--password", "135790", "--all", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonArray rows = jsonOf(r);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("outcome").toString(), "ok");
    EXPECT_EQ(rows[0].toObject().value("status").toString(), QStringLiteral("格式化成功!"));
    EXPECT_TRUE(r.err.contains(QStringLiteral("开始格式化"))) << r.err.toStdString();
}

// talk on holds the talk for --seconds and then switches it off, on both families.
TEST_F(CliTest, TalkOnHoldsForTheGivenSeconds)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1").addNet(1, "198.18.1.101")));
    QProcess cli;
    cli.setProcessEnvironment(shortTimingEnvironment());
    cli.start(QStringLiteral(KESTREL_CLI_PATH), {"talk", "on", "--seconds", "3", "--password", "135790", "--all"});
    QString err;
    ASSERT_TRUE(waitForErr(cli, QStringLiteral("voice talk is on; it ends in 3 s"), err)) << err.toStdString();
    const auto held = std::chrono::steady_clock::now();
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 talk").rfind("ok active=1", 0), 0u);
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 talk"), "ok on");
    ASSERT_TRUE(cli.waitForFinished(30000));
    EXPECT_GE(std::chrono::steady_clock::now() - held, 2s);
    EXPECT_EQ(cli.exitCode(), 0) << (err + QString::fromUtf8(cli.readAllStandardError())).toStdString();
    EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 talk").rfind("ok active=0", 0), 0u);
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 talk"), "ok off");
}

// Without --seconds the talk lasts until SIGINT or SIGTERM, and is switched off then.
TEST_F(CliTest, TalkOnHoldsUntilInterrupted)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1").addNet(1, "198.18.1.101")));
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        QProcess cli;
        cli.setProcessEnvironment(shortTimingEnvironment());
        cli.start(QStringLiteral(KESTREL_CLI_PATH), {"talk", "on", "--password", "135790", "--all"});
        QString err;
        ASSERT_TRUE(waitForErr(cli, QStringLiteral("press Ctrl+C to end it"), err)) << err.toStdString();
        EXPECT_FALSE(cli.waitForFinished(1500)) << "the talk is held";
        EXPECT_EQ(fleet.command("net-get 198.18.1.101 talk"), "ok on");
        ::kill(static_cast<pid_t>(cli.processId()), signal);
        ASSERT_TRUE(cli.waitForFinished(30000));
        EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(cli.exitCode(), 0);
        EXPECT_EQ(fleet.command("sdk-get 198.18.1.1 talk").rfind("ok active=0", 0), 0u);
        EXPECT_EQ(fleet.command("net-get 198.18.1.101 talk"), "ok off");
    }
}

// A second-family talk left on by an earlier run (killed without a chance to end it) is
// switched off by a later talk off.
TEST_F(CliTest, TalkOffEndsATalkAnotherRunStarted)
{
    ASSERT_TRUE(fleet.start(FleetConfig::netDevices(1, "198.18.1.101")));
    QProcess holder;
    holder.setProcessEnvironment(shortTimingEnvironment());
    holder.start(QStringLiteral(KESTREL_CLI_PATH), {"talk", "on", "--password", "135790", "--all"});
    QString err;
    ASSERT_TRUE(waitForErr(holder, QStringLiteral("press Ctrl+C to end it"), err)) << err.toStdString();
    holder.kill();
    holder.waitForFinished();
    ASSERT_EQ(fleet.command("net-get 198.18.1.101 talk"), "ok on");

    const CliRun off = run({"talk", "off", "--password", "135790", "--all", "--json"});
    EXPECT_EQ(off.exitCode, 0) << off.out.toStdString() << off.err.toStdString();
    EXPECT_EQ(outcomes(jsonOf(off)).at(kNetMac), "ok");
    EXPECT_EQ(fleet.command("net-get 198.18.1.101 talk"), "ok off");
}

// Credentials that a first-family device cannot take are named, and its line says why.
TEST_F(CliTest, CredentialsThatCannotFitAreExplained)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1")));
    const QString longPassword = QStringLiteral("0123456789abcdef"); // 16 bytes
    const CliRun status = run({"status", "--password", longPassword, "--codepage", "UTF-8"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_TRUE(status.err.contains(QStringLiteral("the password is 16 bytes"))) << status.err.toStdString();

    const CliRun sync = run({"sync-time", "--password", longPassword, "--codepage", "UTF-8", "--all", "--json"});
    EXPECT_EQ(sync.exitCode, 1);
    const QJsonArray rows = jsonOf(sync);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("outcome").toString(), "not-connected");
    EXPECT_TRUE(rows[0].toObject().value("result").toString().contains(QStringLiteral("at most 15")));
}

// A first-family talk ends with its connection: a drop during the hold is reported and fails
// the command.
TEST_F(CliTest, TalkLostDuringTheHoldIsReported)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1")));
    QProcess cli;
    cli.setProcessEnvironment(shortTimingEnvironment());
    cli.start(QStringLiteral(KESTREL_CLI_PATH), {"talk", "on", "--seconds", "3", "--password", "135790", "--all"});
    QString err;
    ASSERT_TRUE(waitForErr(cli, QStringLiteral("voice talk is on"), err)) << err.toStdString();
    EXPECT_EQ(fleet.command("sdk-drop 198.18.1.1").rfind("ok dropped", 0), 0u);
    ASSERT_TRUE(cli.waitForFinished(30000));
    err += QString::fromUtf8(cli.readAllStandardError());
    EXPECT_EQ(cli.exitCode(), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("02:4B:00:00:00:01  the talk ended early"))) << err.toStdString();
}

// Each command has its own help, on standard output: its usage line and the options it takes.
TEST_F(CliTest, EachCommandHasItsOwnHelp)
{
    struct Case {
        const char *command;
        QStringList shown;
        QStringList notShown;
    } cases[] = {
        {"set-ip",
         {"usage: kestrel-cli set-ip --start A", "--mask M", "--gateway G", "--yes", "--skip-taken", "--mac LIST", "--all",
          "exit status"},
         {"--seconds", "COMMAND"}},
        {"talk", {"usage: kestrel-cli talk on|off", "--seconds N", "--password P", "--mac LIST"}, {"--start", "COMMAND"}},
        {"search", {"usage: kestrel-cli search", "--json", "--codepage NAME"}, {"--password", "--mac", "COMMAND"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const CliRun help = run({c.command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
        EXPECT_TRUE(help.err.isEmpty()) << help.err.toStdString();
        for (const QString &text : c.shown)
            EXPECT_TRUE(help.out.contains(text)) << text.toStdString() << "\n" << help.out.toStdString();
        for (const QString &text : c.notShown)
            EXPECT_FALSE(help.out.contains(text)) << text.toStdString() << "\n" << help.out.toStdString();
        const CliRun shortHelp = run({"-h", c.command});
        EXPECT_EQ(shortHelp.exitCode, 0);
        EXPECT_EQ(shortHelp.out, help.out);
    }
}

TEST_F(CliTest, VersionIsPrinted)
{
    for (const QString &program : {QStringLiteral(KESTREL_CLI_PATH), QStringLiteral(KESTREL_PRODUCT_CLI_PATH)}) {
        const CliRun r = run({"--version"}, program);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^kestrel-cli \\d+\\.\\d+\\.\\d+\\n$")).match(r.out).hasMatch())
            << r.out.toStdString();
    }
}

// A command line the tool cannot take is refused with exit status 2, naming what is wrong,
// before any device is searched for.
TEST_F(CliTest, BadArgumentsAreNamed)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1")));
    struct Case {
        QStringList args;
        const char *message;
    } cases[] = {
        {{"search", "--frobnicate"}, "unknown option --frobnicate"},
        {{"sync-time", "-q", "--all", "--password", "135790"}, "unknown option -q"},
        {{"status", "--password"}, "option --password needs a value"},
        {{"refresh", "--json=yes"}, "option --json takes no value"},
        {{"sync-time", "now", "--all", "--password", "135790"}, "unexpected argument now"},
        {{"alarm-out", "on", "off", "--all", "--password", "135790"}, "unexpected argument off"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const CliRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_EQ(r.err.section(QLatin1Char('\n'), 0, 0), QLatin1String(c.message)) << r.err.toStdString();
    }
}

// Input the tool cannot take as given is refused with exit status 2 and a message naming the
// problem, before anything is sent: no search, no address change, no DHCP switch.
TEST_F(CliTest, RefusedInputSendsNothing)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1").addNet(1, "198.18.1.101")));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString nulFile = dir.filePath("nul");
    {
        QFile f(nulFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("1357\0" "90\n", 8));
    }
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_EQ(fleet.command("bcast-stats reset").rfind("ok", 0), 0u);

    struct Case {
        QStringList args;
        const char *message; ///< part of the first line on standard error
    } cases[] = {
        {{"dhcp", "on", "--mac", kSdkMac, "--all", "--password", "135790"}, "either --mac LIST or --all, not both"},
        {{"restore", "--yes", "--all", "--mac", kNetMac, "--password", "135790"}, "either --mac LIST or --all, not both"},
        {{"format", "--yes", "--mac", kSdkMac, "--all", "--password", "135790"}, "either --mac LIST or --all, not both"},
        {{"set-ip", "--start", "198.18.1.50", "--mac", kSdkMac, "--all", "--password", "135790"},
         "either --mac LIST or --all, not both"},
        {{"sync-time", "--mac", QStringLiteral("０2:4B:00:00:00:01"), "--password", "135790"},
         "not a MAC address: ０2:4B:00:00:00:01"},
        {{"refresh", "--codepage", "NO-SUCH-CODEPAGE"}, "--codepage: unknown code page NO-SUCH-CODEPAGE"},
        {{"status", "--codepage", "UTF-16", "--password", "135790"}, "--codepage: UTF-16 is not an ASCII-compatible code page"},
        {{"set-ip", "--start", "198.18.1.050", "--mac", kSdkMac, "--password", "135790"},
         "--start: not a dotted IPv4 address: 198.18.1.050"},
        {{"set-ip", "--start", "198.18.1.50", "--gateway", "198.18.001.1", "--mac", kSdkMac, "--password", "135790"},
         "--gateway: not a dotted IPv4 address: 198.18.001.1"},
        {{"sync-time", "--all", "--password-file", nulFile}, "its first line holds a NUL byte"},
        {{"sync-time", "--all", "--password-file", fifo}, "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CliRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.section(QLatin1Char('\n'), 0, 0).contains(QString::fromUtf8(c.message)))
            << r.err.toStdString();
    }
    EXPECT_EQ(fleet.command("bcast-stats").rfind("ok search=0 addressChange=0 dhcpSwitch=0 ", 0), 0u)
        << fleet.command("bcast-stats");
    const auto listed = fleetList();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].ip, "198.18.1.1");
    EXPECT_EQ(listed[1].ip, "198.18.1.2");
    EXPECT_EQ(listed[2].ip, "198.18.1.101");
}

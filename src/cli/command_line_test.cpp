#include "cli/cli_commands.h"
#include "cli/password_sources.h"

#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kestrel::cli;

namespace {

const QString kCompletionFile = QStringLiteral(KESTREL_CLI_COMPLETION);

/// What the completion offers for `line` with the cursor at its end.
QStringList completions(const QString &line)
{
    QProcess bash;
    bash.start(QStringLiteral("bash"),
               {QStringLiteral("-c"),
                QStringLiteral("source \"$1\" && COMP_LINE=$2 && COMP_POINT=${#COMP_LINE} && _kestrel_cli "
                               "&& printf '%s\\n' \"${COMPREPLY[@]}\""),
                QStringLiteral("bash"), kCompletionFile, line});
    EXPECT_TRUE(bash.waitForFinished(10000));
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    return QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QSet<QString> asSet(const QStringList &list)
{
    return QSet<QString>(list.begin(), list.end());
}

} // namespace

// What needs no device is answered before the libraries start; everything else runs.
TEST(CliCommandLine, AnswersWithoutDevices)
{
    struct Case {
        const char *name;
        QStringList args;
        std::optional<int> exitCode;
    } cases[] = {
        {"help", {"--help"}, kExitOk},
        {"short_help", {"-h"}, kExitOk},
        {"command_help", {"set-ip", "--help"}, kExitOk},
        {"help_before_command", {"--help", "talk"}, kExitOk},
        {"version", {"--version"}, kExitOk},
        {"no_command", {}, kExitUsage},
        {"unknown_command", {"scan"}, kExitUsage},
        {"unknown_long_option", {"search", "--frobnicate"}, kExitUsage},
        {"unknown_short_option", {"search", "-x"}, kExitUsage},
        {"missing_value", {"status", "--password"}, kExitUsage},
        {"value_for_a_flag", {"search", "--json=yes"}, kExitUsage},
        {"seconds_without_talk", {"sync-time", "--seconds", "5", "--all"}, kExitUsage},
        {"extra_argument", {"search", "now"}, kExitUsage},
        {"extra_after_the_word", {"dhcp", "on", "off", "--all"}, kExitUsage},
        {"after_end_of_options", {"search", "--", "--json"}, kExitUsage},
        {"runs", {"search", "--json"}, std::nullopt},
        {"word_after_options", {"dhcp", "--all", "on"}, std::nullopt},
        {"options_before_command", {"--password", "x", "--all", "sync-time"}, std::nullopt},
        {"value_with_equals", {"talk", "on", "--seconds=5", "--all", "--password=x"}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runWithoutDevices(c.args), c.exitCode);
    }
}

// Each command's help shows its own usage line and every option it takes, and no option it
// does not take.
TEST(CliCommandLine, EveryCommandHasItsHelp)
{
    const QStringList everyOption = {"--user",    "--password", "--mac",  "--all",      "--start", "--mask",
                                     "--gateway", "--seconds",  "--yes",  "--codepage", "--json"};
    ASSERT_EQ(commandNames().size(), 11);
    for (const QString &command : commandNames()) {
        SCOPED_TRACE(command.toStdString());
        const QString help = commandHelp(command);
        EXPECT_TRUE(help.startsWith(QStringLiteral("usage: kestrel-cli ") + command + QLatin1Char(' ')))
            << help.toStdString();
        EXPECT_TRUE(help.contains(QStringLiteral("exit status:")));
        const QStringList options = commandOptions(command);
        EXPECT_TRUE(options.contains(QStringLiteral("--help")));
        for (const QString &option : everyOption) {
            const bool listed = help.contains(QStringLiteral("  ") + option + QLatin1Char(' '));
            EXPECT_EQ(listed, options.contains(option)) << option.toStdString() << "\n" << help.toStdString();
        }
    }
    EXPECT_EQ(commandOptions(QStringLiteral("talk")).count(QStringLiteral("--seconds")), 1);
    EXPECT_TRUE(commandOptions(QStringLiteral("scan")).isEmpty());
}

TEST(CliCompletion, FileIsValidBash)
{
    ASSERT_TRUE(QFile::exists(kCompletionFile));
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("-n"), kCompletionFile});
    ASSERT_TRUE(bash.waitForFinished(10000));
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    QFile file(kCompletionFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("complete -F _kestrel_cli kestrel-cli"));
}

// The completion offers exactly the tool's commands, and for each command exactly its options.
TEST(CliCompletion, OffersEveryCommandAndItsOptions)
{
    EXPECT_EQ(asSet(completions(QStringLiteral("kestrel-cli "))), asSet(commandNames()));
    EXPECT_EQ(asSet(completions(QStringLiteral("kestrel-cli --"))), asSet({"--help", "--version"}));
    for (const QString &command : commandNames()) {
        SCOPED_TRACE(command.toStdString());
        EXPECT_EQ(asSet(completions(QStringLiteral("kestrel-cli ") + command + QStringLiteral(" --"))),
                  asSet(commandOptions(command)));
    }
}

TEST(CliCompletion, FollowsTheWordsTyped)
{
    struct Case {
        const char *line;
        QStringList offered;
    } cases[] = {
        {"kestrel-cli s", {"search", "status", "set-ip", "sync-time"}},
        {"kestrel-cli talk ", {"on", "off"}},
        {"kestrel-cli --all dhcp o", {"on", "off"}},
        {"kestrel-cli dhcp on --j", {"--json"}},
        {"kestrel-cli status --password ", {}},
        {"kestrel-cli set-ip --mask 255.255.0.0 --g", {"--gateway"}},
        // A MAC's colons do not end a word: the option after it is still completed.
        {"kestrel-cli --mac 02:4B:00:00:00:01 restore --y", {"--yes"}},
        {"kestrel-cli scan --", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(asSet(completions(QLatin1String(c.line))), asSet(c.offered));
    }
}

// A password file gives its first line without the line end; a file that gives no password
// is refused with the reason.
TEST(CliPasswordFile, TakesTheFirstLineOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        const char *name;
        QByteArray content;
        std::optional<QString> password;
    } cases[] = {
        {"newline", "s3cret\n", QStringLiteral("s3cret")},
        {"crlf", "s3cret\r\n", QStringLiteral("s3cret")},
        {"no_line_end", "s3cret", QStringLiteral("s3cret")},
        {"second_line_ignored", "first\nsecond\n", QStringLiteral("first")},
        {"blanks_kept", " pass word \n", QStringLiteral(" pass word ")},
        {"utf8", "\xe5\xaf\x86\xe7\xa0\x81\n", QStringLiteral(u"密码")},
        {"empty_file", "", std::nullopt},
        {"empty_first_line", "\nsecond\n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QLatin1String(c.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();
        QString error;
        EXPECT_EQ(readPasswordFile(path, &error), c.password);
        EXPECT_EQ(error.isEmpty(), c.password.has_value()) << error.toStdString();
    }
    QString error;
    EXPECT_EQ(readPasswordFile(dir.filePath(QStringLiteral("missing")), &error), std::nullopt);
    EXPECT_EQ(error, QStringLiteral("No such file or directory"));
}

// The help of every command that logs in names the password sources and their order.
TEST(CliCommandLine, HelpGivesThePasswordSources)
{
    for (const QString &command : commandNames()) {
        SCOPED_TRACE(command.toStdString());
        const bool logsIn = commandOptions(command).contains(QStringLiteral("--password"));
        EXPECT_EQ(commandOptions(command).contains(QStringLiteral("--password-file")), logsIn);
        EXPECT_EQ(commandHelp(command).contains(QStringLiteral("KESTREL_PASSWORD")), logsIn);
    }
    EXPECT_TRUE(commandHelp(QString()).contains(QStringLiteral("KESTREL_PASSWORD")));
    EXPECT_EQ(runWithoutDevices({"status", "--password-file"}), kExitUsage);
}

// The value of --password-file is completed as a file name; other values are the user's own.
TEST(CliCompletion, CompletesThePasswordFileAsAFileName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("device-password")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(completions(QStringLiteral("kestrel-cli status --password-file ") + dir.filePath(QStringLiteral("dev"))),
              QStringList{file.fileName()});
    EXPECT_EQ(completions(QStringLiteral("kestrel-cli status --password ") + dir.filePath(QStringLiteral("dev"))),
              QStringList{});
}

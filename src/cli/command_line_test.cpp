/*
 * Checks the parts of kestrel-cli that work without any device: the early verdict on a command
 * line, the help texts, the bash completion and the reading of password files. The tests call the
 * tool's functions directly and run the completion script in a real bash process, so bash must be
 * installed. commandNames() and commandOptions() serve as the reference: help and completion are
 * both compared with them, so a command or option added in one place only makes a test fail. The
 * password tests write their own files into temporary folders and expect either a password or a
 * reason, never both.
 */
#include "cli/cli_commands.h"
#include "cli/password_sources.h"

#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

using namespace kestrel::cli;

namespace {

// The build must define the macro as a string literal holding the script's path, since
// QStringLiteral accepts nothing else.
const QString kCompletionFile = QStringLiteral(KESTREL_CLI_COMPLETION);

/// What the completion offers for `line` with the cursor at its end.
QStringList completions(const QString &line)
{
    QProcess bash;
    // After the script text, "bash" becomes $0, the completion file $1 and the typed line $2, so
    // the line needs no quoting. COMP_LINE and COMP_POINT are what bash itself sets before it
    // calls a completion function; the length as the point puts the cursor at the end. The &&
    // chain turns a failure to source the file or a failing function into a non-zero exit code.
    bash.start(QStringLiteral("bash"),
               {QStringLiteral("-c"),
                QStringLiteral("source \"$1\" && COMP_LINE=$2 && COMP_POINT=${#COMP_LINE} && _kestrel_cli "
                               "&& printf '%s\\n' \"${COMPREPLY[@]}\""),
                QStringLiteral("bash"), kCompletionFile, line});
    EXPECT_TRUE(bash.waitForFinished(10000));
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    // With nothing offered, printf still prints one empty line; skipping empty parts turns that
    // into an empty list.
    return QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QSet<QString> asSet(const QStringList &list)
{
    // A set drops order and repeats, so comparisons made through it notice neither.
    return QSet<QString>(list.begin(), list.end());
}

} // namespace

// What needs no device is answered before the libraries start; everything else runs.
TEST(CliCommandLine, AnswersWithoutDevices)
{
    struct Case {
        const char *name;
        QStringList args;
        // A status means the line was answered or refused at once; nullopt means it passed and the
        // command would go on to run. A pass says nothing about the password: "sync-time --mac
        // ..." passes here without one.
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
        // Input refused before anything starts.
        {"mac_and_all_dhcp", {"dhcp", "on", "--mac", "02:4B:00:00:00:01", "--all"}, kExitUsage},
        {"mac_and_all_restore", {"restore", "--yes", "--all", "--mac", "02:4B:00:00:00:01"}, kExitUsage},
        {"mac_and_all_format", {"format", "--yes", "--mac", "02:4B:00:00:00:01", "--all"}, kExitUsage},
        {"mac_and_all_set_ip", {"set-ip", "--start", "198.18.1.50", "--mac", "02:4B:00:00:00:01", "--all"}, kExitUsage},
        {"full_width_digits_in_mac", {"sync-time", "--mac", "０２:4B:00:00:00:01"}, kExitUsage},
        {"arabic_indic_digits_in_mac", {"sync-time", "--mac", "٠٢4B00000001"}, kExitUsage},
        {"mac_any_form", {"sync-time", "--mac", "024b00000001,02-4B-00-00-00-02"}, std::nullopt},
        {"unknown_codepage", {"search", "--codepage", "NO-SUCH-CODEPAGE"}, kExitUsage},
        {"utf16_codepage", {"refresh", "--codepage", "UTF-16"}, kExitUsage},
        {"utf16le_codepage", {"refresh", "--codepage", "UTF-16LE"}, kExitUsage},
        {"utf32_codepage", {"refresh", "--codepage", "UTF-32"}, kExitUsage},
        {"utf7_codepage", {"refresh", "--codepage", "UTF-7"}, kExitUsage},
        {"ebcdic_codepage", {"refresh", "--codepage", "IBM037"}, kExitUsage},
        {"gbk_codepage", {"refresh", "--codepage", "GBK"}, std::nullopt},
        {"utf8_codepage", {"refresh", "--codepage", "utf-8"}, std::nullopt},
        {"latin1_codepage", {"refresh", "--codepage", "ISO-8859-1"}, std::nullopt},
        {"leading_zero_start", {"set-ip", "--start", "198.18.1.050", "--all"}, kExitUsage},
        {"leading_zero_mask", {"set-ip", "--start", "198.18.1.50", "--mask", "255.255.255.000", "--yes", "--all"},
         kExitUsage},
        {"leading_zero_gateway", {"set-ip", "--start", "198.18.1.50", "--gateway", "198.18.01.1", "--all"}, kExitUsage},
        {"full_width_start", {"set-ip", "--start", "１98.18.1.50", "--all"}, kExitUsage},
        {"zero_octets", {"set-ip", "--start", "10.0.0.50", "--gateway", "0.0.0.0", "--all"}, std::nullopt},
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
    // Two options are left out here: --help is checked on its own below, and --password-file in
    // HelpGivesThePasswordSources.
    const QStringList everyOption = {"--user",    "--password", "--mac",  "--all",      "--start", "--mask",
                                     "--gateway", "--seconds",  "--yes",  "--codepage", "--json"};
    // Four commands with functions of their own (search, refresh, status, set-ip) and seven batch
    // commands make 11. Adding a command means changing this number.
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
            // The blanks on both sides make the match a whole option at the start of its help
            // entry: "--password " is not found in "--password-file".
            const bool listed = help.contains(QStringLiteral("  ") + option + QLatin1Char(' '));
            // Comparing the two flags catches both an option missing from the help and one shown
            // that the command does not take.
            EXPECT_EQ(listed, options.contains(option)) << option.toStdString() << "\n" << help.toStdString();
        }
    }
    // Counted rather than looked up, because a repeated option would pass the set comparisons of
    // the completion tests.
    EXPECT_EQ(commandOptions(QStringLiteral("talk")).count(QStringLiteral("--seconds")), 1);
    // An unknown command gets an empty list, without even --help.
    EXPECT_TRUE(commandOptions(QStringLiteral("scan")).isEmpty());
}

TEST(CliCompletion, FileIsValidBash)
{
    ASSERT_TRUE(QFile::exists(kCompletionFile));
    QProcess bash;
    // With -n bash parses the script but executes nothing, so this finds syntax errors only.
    bash.start(QStringLiteral("bash"), {QStringLiteral("-n"), kCompletionFile});
    ASSERT_TRUE(bash.waitForFinished(10000));
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    QFile file(kCompletionFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // completions() calls the function by name and would work without this registration, so the
    // line is looked for in the text.
    EXPECT_TRUE(file.readAll().contains("complete -F _kestrel_cli kestrel-cli"));
}

// The completion offers exactly the tool's commands, and for each command exactly its options.
TEST(CliCompletion, OffersEveryCommandAndItsOptions)
{
    // The trailing blank starts a new, empty word, which every command name matches.
    EXPECT_EQ(asSet(completions(QStringLiteral("kestrel-cli "))), asSet(commandNames()));
    // Before a command is named only these two are offered, although the tool also accepts other
    // options ahead of the command.
    EXPECT_EQ(asSet(completions(QStringLiteral("kestrel-cli --"))), asSet({"--help", "--version"}));
    for (const QString &command : commandNames()) {
        SCOPED_TRACE(command.toStdString());
        // The expected set includes --help, which commandOptions() lists for every command.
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
    // Contents with a NUL byte give their length, because a QByteArray built from a bare literal
    // would stop at the NUL. "pass\0word\n" is 4 + 1 + 4 + 1 = 10 bytes; without the 10 the file
    // would hold just "pass" and the case would wrongly yield a password.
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
        {"nul_in_first_line", QByteArray("pass\0word\n", 10), std::nullopt},
        {"nul_first", QByteArray("\0password\n", 10), std::nullopt},
        {"nul_after_the_first_line", QByteArray("password\n\0\n", 11), QStringLiteral("password")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QLatin1String(c.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        // Closing writes out what QFile still buffers, so the read below sees the whole content.
        file.close();
        QString error;
        EXPECT_EQ(readPasswordFile(path, &error), c.password);
        // The reason must be set exactly when no password comes back, and stay empty otherwise.
        EXPECT_EQ(error.isEmpty(), c.password.has_value()) << error.toStdString();
    }
    QString error;
    // The loop left this file in the folder, which lasts until the test ends; here the wording of
    // the reason is checked too.
    EXPECT_EQ(readPasswordFile(dir.filePath(QStringLiteral("nul_in_first_line")), &error), std::nullopt);
    EXPECT_EQ(error, QStringLiteral("its first line holds a NUL byte"));
    EXPECT_EQ(readPasswordFile(dir.filePath(QStringLiteral("missing")), &error), std::nullopt);
    // This is the system's English text for a file that does not exist, so the comparison depends
    // on the language of the messages.
    EXPECT_EQ(error, QStringLiteral("No such file or directory"));
}

// Only a regular file is read: a FIFO, a device or a folder is refused at once, with the
// reason, and never waited on.
TEST(CliPasswordFile, RefusesWhatIsNotARegularFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    {
        // A writer that has already written a password: still not a password file.
        const int writer = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
        // Opened for reading and writing, the FIFO has both ends at once, so on Linux the open
        // does not wait for a partner.
        ASSERT_GE(writer, 0);
        // The 7 bytes, "s3cret" and a newline, stay in the pipe while this descriptor is open. A
        // reader would find a valid first line, so only the kind of file can be the ground for
        // refusal.
        ASSERT_EQ(::write(writer, "s3cret\n", 7), 7);
        QString error;
        EXPECT_EQ(readPasswordFile(fifo, &error), std::nullopt);
        EXPECT_EQ(error, QStringLiteral("not a regular file"));
        ::close(writer);
    }
    // Reading /dev/null would look like an empty file; the expected reason shows that its kind was
    // checked instead.
    for (const QString &path : {dir.path(), QStringLiteral("/dev/null")}) {
        SCOPED_TRACE(path.toStdString());
        QString error;
        EXPECT_EQ(readPasswordFile(path, &error), std::nullopt);
        EXPECT_EQ(error, QStringLiteral("not a regular file"));
    }
    // A FIFO nobody writes to: refused at once (in a child that a timer ends should it wait).
    std::fflush(nullptr);
    // Standard output was flushed just before, so the child does not inherit a copy of unwritten
    // test output.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // An unhandled SIGALRM ends the child after 10 seconds, so a blocking open cannot hang the
    // whole test run. The child leaves by _exit, so it neither goes on into the remaining tests
    // nor runs the destructor of dir, which would delete the parent's folder.
    if (child == 0) {
        ::alarm(10);
        QString error;
        // A failed expectation in the child would not reach the parent's results, so the verdict
        // travels as the exit status: 0 for refused with the right reason, 1 for anything else.
        const bool refused = !readPasswordFile(fifo, &error) && error == QStringLiteral("not a regular file");
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "waited on the FIFO until the timer ended it";
    // The exit status has a meaning only after a normal exit; -1 stands in when a signal ended the
    // child, and fails the comparison with 0.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// The help of every command that logs in names the password sources and their order.
TEST(CliCommandLine, HelpGivesThePasswordSources)
{
    for (const QString &command : commandNames()) {
        SCOPED_TRACE(command.toStdString());
        // Taking --password marks a command as one that logs in. The password file and the
        // environment variable must then appear with it, and be absent from the commands that do
        // not log in.
        const bool logsIn = commandOptions(command).contains(QStringLiteral("--password"));
        EXPECT_EQ(commandOptions(command).contains(QStringLiteral("--password-file")), logsIn);
        EXPECT_EQ(commandHelp(command).contains(QStringLiteral("KESTREL_PASSWORD")), logsIn);
    }
    // An empty name asks for the general help, which names the variable as well.
    EXPECT_TRUE(commandHelp(QString()).contains(QStringLiteral("KESTREL_PASSWORD")));
    // The option as last word has no value, so the line is refused before any file is opened.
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
    // Compared as a list, not a set: exactly one offer, the full path completed from "dev" to
    // "device-password".
    EXPECT_EQ(completions(QStringLiteral("kestrel-cli status --password-file ") + dir.filePath(QStringLiteral("dev"))),
              QStringList{file.fileName()});
    // The same prefix after --password offers nothing although the file exists, since that value
    // is a password and not a path.
    EXPECT_EQ(completions(QStringLiteral("kestrel-cli status --password ") + dir.filePath(QStringLiteral("dev"))),
              QStringList{});
}

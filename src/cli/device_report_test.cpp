/*
 * Checks the command line's reporting helpers, mostly with tables of named cases run in a loop,
 * where SCOPED_TRACE puts the case into a failure message. The outcome tests go from hand-made
 * rows to a full run, in which a command is sent through the view core to fake devices and its
 * rows are read back. The JSON test compares against Qt's own writer instead of fixed text. Tests
 * that override the code page or the string table change state outside themselves, so they reset
 * it at their end.
 */
#include "cli/device_report.h"

#include "fake_devices.h"
#include "fake_screen.h"
#include "operations/operation_ids.h"
#include "platform/codepage.h"
#include "platform/string_table.h"
#include "view/command_outcome.h"
#include "view/messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

using namespace kestrel;
using namespace kestrel::cli;
using namespace kestrel::test;

// Covers each branch of the escaping: unchanged text, two-digit escapes, the four-digit braced
// form and the doubled backslash. The newline case shows the zero padding, 0x0A giving \x0A, and
// the last case starts from a literal backslash, not an escape character.
TEST(CliDeviceText, ControlCharactersAreEscaped)
{
    struct Row {
        const char *name;
        QString in;
        QString out;
    } rows[] = {
        {"plain", QStringLiteral("cam-1 摄像机"), QStringLiteral("cam-1 摄像机")},
        {"title_escape", QStringLiteral("a\x1B]0;x\x07"), QStringLiteral("a\\x1B]0;x\\x07")},
        {"clear_screen", QStringLiteral("\x1B[2J"), QStringLiteral("\\x1B[2J")},
        {"newline_tab_cr", QStringLiteral("a\nb\tc\r"), QStringLiteral("a\\x0Ab\\x09c\\x0D")},
        {"delete_and_c1", QString(QChar(0x7F)) + QChar(0x9B), QStringLiteral("\\x7F\\x9B")},
        {"direction_override", QStringLiteral("abc") + QChar(0x202E) + QStringLiteral("gpj"),
         QStringLiteral("abc\\u{202E}gpj")},
        {"backslash", QStringLiteral("a\\x1B"), QStringLiteral("a\\\\x1B")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(escapeControls(row.in), row.out);
    }
}

// The outcome must follow the result value and never the text. A success text beside a default
// result counts as failed, and so does a successful talk-off when the command asked about is
// talk-on, because the value names another operation. A format still running is no success either.
TEST(CliOutcome, ResultValuesGiveTheOutcomeAndTheTextTheDetail)
{
    using K = ResultKind;
    const QString disk = formatString(str::DiskSize, {"128", "512"});
    struct Row {
        const char *name;
        int command;
        ResultValue result; ///< in the command's result column
        QString text;       ///< what the row shows there
        Outcome outcome;
        QString detail;     ///< empty: the text itself
    } rows[] = {
        {"time_ok", ID_SYNC_TIME, {OpSyncTime, K::Succeeded}, loadString(str::TimeSyncOk), Outcome::Ok, {}},
        {"time_failed", ID_SYNC_TIME, {OpSyncTime, K::Failed}, loadString(str::TimeSyncFailed), Outcome::Failed, {}},
        {"reworded_text_counts_the_same", ID_RESTORE_FACTORY, {OpRestoreFactory, K::Succeeded},
         QStringLiteral("reworded"), Outcome::Ok, {}},
        {"success_text_no_command_wrote", ID_RESTORE_FACTORY, {}, loadString(str::RestoreOk), Outcome::Failed, {}},
        {"alarm_out_not_supported", ID_ALARM_OUT_ON, {OpAlarmOutOn, K::NotSupported},
         loadString(str::AlarmOutNotSupported), Outcome::NotSupported, loadString(str::CliNotSupported)},
        {"talk_off_is_not_talk_on", ID_TALK_ON, {OpTalkOff, K::Succeeded}, loadString(str::TalkOff), Outcome::Failed,
         {}},
        {"disk_read", ID_DISK_STATE, {OpDiskState, K::Succeeded}, disk, Outcome::Ok, {}},
        {"format_still_running", ID_FORMAT_DISK, {OpFormat, K::Running}, formatString(str::FormatProgress, {"40"}),
         Outcome::Failed, {}},
        {"dhcp_no_reply", ID_DHCP_OFF, {}, QString(), Outcome::Failed, loadString(str::CliNoAnswer)},
        {"address_no_reply", ID_MODIFY_IP, {}, QString(), Outcome::Failed, loadString(str::CliNoAnswer)},
        {"address_changed", ID_MODIFY_IP, {OpAddressChange, K::Succeeded},
         formatString(str::NetAddressChanged, {"198.18.1.101", "198.18.1.21"}), Outcome::Ok, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DeviceRow device;
        // Only the command's own column gets a text and a result; the other result keeps its
        // default. A commandResult that looked in the wrong column would therefore fail the
        // success cases.
        const DeviceColumn column = DeviceColumn(resultColumn(row.command));
        device.cells[std::size_t(column)] = row.text;
        (column == ColDisk ? device.diskResult : device.statusResult) = row.result;
        const CommandResult r = commandResult(row.command, device);
        EXPECT_EQ(r.outcome, row.outcome);
        // An empty expected detail stands for the row's own text, so the cases without a reply
        // have to name the no-answer text explicitly.
        EXPECT_EQ(r.detail, row.detail.isEmpty() ? row.text : row.detail);
    }
}

// Tests both sides of each limit: 31 and 15 bytes fit, 32 and 16 do not. The multibyte password
// has only six characters, but at three UTF-8 bytes each it takes 18 bytes.
TEST(CliCredentials, FirstFamilyFieldLimitsAreNamed)
{
    // Fixes the byte counts, which would otherwise depend on the code page of the machine running
    // the test.
    setCodePageOverride("UTF-8");
    struct Row {
        const char *name;
        QString user;
        QString password;
        QStringList mentions; ///< empty: the credentials fit
    } rows[] = {
        {"fit", QString(31, QLatin1Char('u')), QString(15, QLatin1Char('p')), {}},
        {"user_32_bytes", QString(32, QLatin1Char('u')), QStringLiteral("135790"), {"user name is 32 bytes"}},
        {"password_16_bytes", QStringLiteral("admin"), QString(16, QLatin1Char('p')), {"password is 16 bytes"}},
        {"multibyte_password", QStringLiteral("admin"), QStringLiteral("密码密码密码"), {"password is 18 bytes", "UTF-8"}},
        {"both", QString(40, QLatin1Char('u')), QString(20, QLatin1Char('p')),
         {"user name is 40 bytes", "password is 20 bytes"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString problem = sdkCredentialProblem(row.user, row.password);
        EXPECT_EQ(problem.isEmpty(), row.mentions.isEmpty()) << problem.toStdString();
        for (const QString &m : row.mentions)
            EXPECT_TRUE(problem.contains(m)) << problem.toStdString();
    }
    // EXPECT macros carry on after a failure, so this is reached whatever the cases gave.
    setCodePageOverride({});
}

TEST(JsonRows, SameTextAsQtsIndentedDocument)
{
    // Keys out of order, texts with quotes, backslashes, every control character, non-ASCII
    // and a lone surrogate-free emoji; an empty array.
    QString controls;
    // Starts at 0, so the text also holds a NUL; appending single characters keeps it, since
    // QString stores its length.
    for (char16_t c = 0; c < 0x20; ++c)
        controls += QChar(c);
    // The fields below point into this array, so it has to outlive the rows built from it.
    const QString texts[] = {QString(), QStringLiteral("198.18.0.1"), QStringLiteral("say \"hi\" \\ there"), controls,
                             QString::fromUtf8("摄像机 café 📷"), QStringLiteral("\x7f/<>&'")};
    // No rows gives the bare brackets, one row an object without a comma after it, and three rows
    // the separators between objects.
    for (const int count : {0, 1, 3}) {
        SCOPED_TRACE(count);
        std::vector<std::vector<JsonField>> rows;
        QJsonArray array;
        for (int r = 0; r < count; ++r) {
            std::vector<JsonField> fields;
            QJsonObject object;
            const char *keys[] = {"status", "alarm", "ip", "family", "name", "type"};
            for (std::size_t k = 0; k < std::size(keys); ++k) {
                // Shifts the texts by one key per row: "status" gets text 0 in row 0 and text 1 in
                // row 1. With six keys and six texts, each row uses every text once.
                const QString &text = texts[(k + std::size_t(r)) % std::size(texts)];
                fields.push_back({keys[k], &text});
                // QJsonObject keeps its keys sorted, so a match also proves that appendJsonRows
                // sorts the unordered fields.
                object.insert(QLatin1String(keys[k]), text);
            }
            rows.push_back(fields);
            array.append(object);
        }
        QByteArray ours;
        appendJsonRows(ours, rows);
        EXPECT_EQ(ours.toStdString(), QJsonDocument(array).toJson(QJsonDocument::Indented).toStdString());
    }
}

TEST(CliOutcome, NotSupportedIsReportedApartAndIsNoFailure)
{
    EXPECT_EQ(outcomeKey(Outcome::NotSupported), QStringLiteral("not-supported"));
    EXPECT_EQ(outcomeText(Outcome::NotSupported), QStringLiteral("not supported"));
    EXPECT_TRUE(outcomeCountsAsDone(Outcome::Ok));
    EXPECT_TRUE(outcomeCountsAsDone(Outcome::NotSupported));
    // The outcome's key in the message tells which of the three failed.
    for (const Outcome o : {Outcome::Failed, Outcome::NotConnected, Outcome::NotFound})
        EXPECT_FALSE(outcomeCountsAsDone(o)) << outcomeKey(o).toStdString();
}

// What a command left is counted from its result value, both by the command line's outcome lines
// and exit status and by the window's summary: with the success and failure texts of a command
// swapped in the string table, the device that did it still counts as done and the one that did
// not as failed, while each row shows the reworded text.
TEST(CliOutcome, SwappedResultTextsCountTheSame)
{
    // Both texts are read before the first override; read later, the success text would already be
    // the swapped one.
    const QString okText = loadString(str::TimeSyncOk);
    const QString failText = loadString(str::TimeSyncFailed);
    setStringOverride(str::TimeSyncOk, failText);
    setStringOverride(str::TimeSyncFailed, okText);
    {
        // The inner block destroys the harness before the overrides are cleared.
        ViewHarness h;
        // Both connected; the first one does it.
        const std::vector<FakeSdkDevice *> devices = listFakeSdkDevices(h, {{true, 11}, {false, 12}});
        // Both rows are selected so that a single command runs on both devices.
        h.screen.select(0);
        h.screen.select(1);
        h.core.onCommand(ID_SYNC_TIME);

        const std::vector<DeviceRow> rows = readRows(h.core, h.screen);
        // The checks below index rows 0 and 1, so a wrong count has to stop the test here.
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].cells[ColStatus], failText) << "the reworded text is what the row shows";
        EXPECT_EQ(rows[1].cells[ColStatus], okText);
        EXPECT_EQ(commandResult(ID_SYNC_TIME, rows[0]).outcome, Outcome::Ok);
        EXPECT_EQ(commandResult(ID_SYNC_TIME, rows[1]).outcome, Outcome::Failed);
        EXPECT_TRUE(outcomeCountsAsDone(commandResult(ID_SYNC_TIME, rows[0]).outcome));
        EXPECT_FALSE(outcomeCountsAsDone(commandResult(ID_SYNC_TIME, rows[1]).outcome));
        // Asks the table entries directly, without a DeviceRow, and must reach the same verdicts
        // as commandResult did from the copied rows.
        EXPECT_EQ(commandOutcome(ID_SYNC_TIME, *h.core.table().at(0)), DeviceOutcome::Succeeded);
        EXPECT_EQ(commandOutcome(ID_SYNC_TIME, *h.core.table().at(1)), DeviceOutcome::Failed);
        for (FakeSdkDevice *d : devices)
            d->m_lLoginHandle = 0; // nothing for the harness to log out
    }
    clearStringOverrides();
}

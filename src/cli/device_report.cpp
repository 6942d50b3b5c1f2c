/*
 * Turns the view core's device table into plain values for command-line output, and those values
 * into text. readRows copies the listed entries into rows; commandResult judges a command from
 * such a row alone, so the row has to be read after the command has left its result. The outcome
 * functions then give that verdict a key, a text and a yes or no. The remaining functions work on
 * strings alone: terminal escaping, JSON output and a length check of credentials.
 */
#include "cli/device_report.h"

#include "netprotocol/net_device_data.h"
#include "platform/codepage.h"
#include "platform/string_table.h"
#include "sdk/qz_device_data.h"
#include "transport/datagram_transport.h"
#include "view/command_outcome.h"
#include "view/headless_screen.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <algorithm>
#include <cstring>


namespace kestrel::cli {

// Without a default label, a compiler can warn when a new enumerator has no key here.
QString outcomeKey(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok:
        return QStringLiteral("ok");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::NotConnected:
        return QStringLiteral("not-connected");
    case Outcome::NotFound:
        return QStringLiteral("not-found");
    case Outcome::NotSupported:
        return QStringLiteral("not-supported");
    }
    return {};
}

QString outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok:
        return loadString(str::CliOutcomeOk);
    case Outcome::Failed:
        return loadString(str::CliOutcomeFailed);
    case Outcome::NotConnected:
        return loadString(str::CliOutcomeNotConnected);
    case Outcome::NotFound:
        return loadString(str::CliOutcomeNotFound);
    case Outcome::NotSupported:
        return loadString(str::CliOutcomeNotSupported);
    }
    return {};
}

QString arrivalInterfaceName(const DeviceEntry &entry)
{
    return QString::fromStdString(interfaceName(entry.arrivalInterface()));
}

// Position in the table and list row are taken as the same number. Each row is a copy, so it does
// not follow later changes to its entry.
std::vector<DeviceRow> readRows(ViewCore &core, const HeadlessScreen &screen)
{
    std::vector<DeviceRow> rows;
    rows.reserve(core.table().count());
    int r = 0;
    for (const DeviceEntry &entry : core.table()) {
        // Entries past the list's row count are left out: with 5 entries and 3 list rows, the
        // fourth entry ends the loop.
        if (r >= screen.listRowCount())
            break;
        DeviceRow row;
        row.row = r;
        row.kind = entry.kind();
        row.family = entry.device().familyName();
        row.interfaceName = arrivalInterfaceName(entry);
        // The entry keeps every column's text, as operations and status refreshes wrote it.
        row.cells = entry.texts;
        row.statusResult = entry.statusResult;
        row.diskResult = entry.diskResult;
        row.connected = entry.connected;
        row.macKey = credentialKey(entry);
        row.talkOn = entry.device().talkOn();
        rows.push_back(row);
        ++r;
    }
    return rows;
}

// The row is looked up again by position, so it must still mean the same device. When at() gives
// null, nothing happens.
void assumeTalkMayRun(ViewCore &core, int row)
{
    if (DeviceEntry *entry = core.table().at(static_cast<std::size_t>(row)))
        entry->device().assumeTalkMayRun();
}

// Text and result value come from the same column, the one resultColumn() names for the command.
// The outcome starts as Failed and stays so unless the value says otherwise, so a wording never
// decides it.
CommandResult commandResult(int commandId, const DeviceRow &row)
{
    const DeviceColumn column = DeviceColumn(resultColumn(commandId));
    const QString &text = row.cells[std::size_t(column)];
    CommandResult result;
    result.detail = text.isEmpty() ? loadString(str::CliNoAnswer) : text;
    switch (commandOutcome(commandId, column == ColDisk ? row.diskResult : row.statusResult)) {
    case DeviceOutcome::Succeeded:
        result.outcome = Outcome::Ok;
        break;
    case DeviceOutcome::NotSupported:
        // The second family has no alarm output or SD card: nothing was done on such a device,
        // whatever its row says.
        result.outcome = Outcome::NotSupported;
        result.detail = loadString(str::CliNotSupported);
        break;
    case DeviceOutcome::Failed:
        break;
    }
    return result;
}

bool outcomeCountsAsDone(Outcome outcome)
{
    return outcome == Outcome::Ok || outcome == Outcome::NotSupported;
}

// Works on UTF-16 units; every escaped range lies below the surrogates, so an emoji's two units
// pass through unchanged.
QString escapeControls(const QString &text)
{
    auto hex = [](char16_t u, int digits) {
        return QString::number(static_cast<unsigned>(u), 16).toUpper().rightJustified(digits, QLatin1Char('0'));
    };
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Doubling keeps the output unambiguous: a text that literally spells \x1B comes out as
        // \\x1B, unlike a real escape character.
        if (u == u'\\') {
            out += QStringLiteral("\\\\");
        } else if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {
            out += QStringLiteral("\\x") + hex(u, 2);
        } else if (u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) {
            out += QStringLiteral("\\u{") + hex(u, 4) + QLatin1Char('}');
        } else {
            out += c;
        }
    }
    return out;
}

// Lengths are bytes in the current code page, not characters. Both fields are checked, so one
// message can name two problems.
QString sdkCredentialProblem(const QString &user, const QString &password)
{
    const QByteArray page = currentCodePage();
    const qsizetype userBytes = toCodePage(user).size();
    const qsizetype passwordBytes = toCodePage(password).size();
    QStringList problems;
    // The limit is one below the field size: 31 bytes pass, 32 do not.
    if (userBytes > static_cast<qsizetype>(CQZDeviceData::kUserFieldSize) - 1)
        problems << formatString(str::CliUserTooLong, {QString::number(userBytes), QString::fromLatin1(page)});
    if (passwordBytes > static_cast<qsizetype>(CQZDeviceData::kPasswordFieldSize) - 1)
        problems << formatString(str::CliPasswordTooLong, {QString::number(passwordBytes), QString::fromLatin1(page)});
    return problems.join(QStringLiteral("; "));
}

namespace {

void appendJsonString(QByteArray &out, const QString &text)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // unsigned cast lets UTF-8 sequences through unchanged.
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

} // namespace

// Taking the rows by value lets the sort leave the caller's order alone. The fields are only
// pointers, so keys and texts must be non-null and outlive the call. Keys are written unescaped
// and must need no escaping.
void appendJsonRows(QByteArray &out, std::vector<std::vector<JsonField>> rows)
{
    out += "[\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<JsonField> &fields = rows[i];
        std::sort(fields.begin(), fields.end(),
                  [](const JsonField &a, const JsonField &b) { return std::strcmp(a.key, b.key) < 0; });
        out += "    {\n";
        for (std::size_t f = 0; f < fields.size(); ++f) {
            out += "        \"";
            out += fields[f].key;
            out += "\": ";
            appendJsonString(out, *fields[f].value);
            out += f + 1 < fields.size() ? ",\n" : "\n";
        }
        out += i + 1 < rows.size() ? "    },\n" : "    }\n";
    }
    out += "]\n";
}

} // namespace kestrel::cli

#include "cli/device_report.h"

#include "netprotocol/net_device_data.h"
#include "platform/codepage.h"
#include "platform/string_table.h"
#include "sdk/qz_device_data.h"
#include "view/headless_screen.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QRegularExpression>

namespace kestrel::cli {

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
    }
    return {};
}

std::vector<DeviceRow> readRows(const ViewCore &core, const HeadlessScreen &screen)
{
    const QString connected = loadString(str::Connected);
    std::vector<DeviceRow> rows;
    int r = 0;
    for (const DeviceEntry &entry : core.m_table) {
        if (r >= screen.listRowCount())
            break;
        DeviceRow row;
        row.row = r;
        row.kind = entry.kind;
        row.family = entry.kind == SdkDevice ? QStringLiteral("sdk") : QStringLiteral("net");
        // The entry keeps every column's text, as operations and status refreshes wrote it.
        row.cells = entry.texts;
        row.connected = entry.texts[ColState] == connected;
        if (const CQZDeviceData *sdk = entry.sdk())
            row.talkOn = sdk->m_lTalkHandle != 0;
        else if (const CNetDeviceData *net = entry.net())
            row.talkOn = net->m_bTalkOn != 0;
        rows.push_back(row);
        ++r;
    }
    return rows;
}

void assumeTalkMayRun(ViewCore &core, int row)
{
    if (DeviceEntry *entry = core.m_table.at(static_cast<std::size_t>(row)))
        if (CNetDeviceData *net = entry->net())
            net->m_bTalkOn = 1;
}

int resultColumn(int commandId)
{
    return commandId == ID_DISK_STATE ? ColDisk : ColStatus;
}

bool matchesString(int id, const QString &text)
{
    const QString pattern = loadString(id);
    if (pattern.isEmpty())
        return false;
    QString expression;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == QLatin1Char('%') && i + 1 < pattern.size()) {
            const QChar conversion = pattern.at(i + 1);
            if (conversion == QLatin1Char('d') || conversion == QLatin1Char('u') || conversion == QLatin1Char('s')) {
                expression += conversion == QLatin1Char('d')   ? QStringLiteral("-?[0-9]+")
                              : conversion == QLatin1Char('u') ? QStringLiteral("[0-9]+")
                                                               : QStringLiteral(".*");
                ++i;
                continue;
            }
            if (conversion == QLatin1Char('%')) {
                expression += QStringLiteral("%");
                ++i;
                continue;
            }
        }
        expression += QRegularExpression::escape(QString(pattern.at(i)));
    }
    const QRegularExpression re(QRegularExpression::anchoredPattern(expression),
                                QRegularExpression::DotMatchesEverythingOption);
    return re.match(text).hasMatch();
}

CommandResult commandResult(int commandId, DeviceKind kind, const QString &text)
{
    CommandResult result;
    result.detail = text.isEmpty() ? loadString(str::CliNoAnswer) : text;
    auto okWhen = [&](std::initializer_list<int> ids) {
        for (int id : ids)
            if (matchesString(id, text))
                result.outcome = Outcome::Ok;
    };
    switch (commandId) {
    case ID_MODIFY_IP:
        okWhen({str::SdkAddressChanged, str::NetAddressChanged});
        break;
    case ID_SYNC_TIME:
        okWhen({str::TimeSyncOk});
        break;
    case ID_RESTORE_FACTORY:
        okWhen({str::RestoreOk});
        break;
    case ID_ALARM_OUT_ON:
    case ID_ALARM_OUT_OFF:
        // The second family has no alarm output call: nothing is switched on such a device,
        // whatever its row says.
        if (kind == NetProtocolDevice) {
            if (matchesString(str::AlarmOutOk, text))
                result.detail = loadString(str::CliNotSupported);
        } else {
            okWhen({str::AlarmOutOk});
        }
        break;
    case ID_TALK_ON:
        okWhen({str::TalkOnOk});
        break;
    case ID_TALK_OFF:
        okWhen({str::TalkOff});
        break;
    case ID_DISK_STATE:
        // The state was read; a missing card or a disk fault is what the device reports.
        okWhen({str::DiskSize, str::NoSdCard, str::DiskError, str::FileSystemError});
        break;
    case ID_FORMAT_DISK:
        okWhen({str::FormatOk});
        break;
    case ID_DHCP_ON:
    case ID_DHCP_OFF:
        okWhen({str::DhcpSwitched});
        break;
    default:
        break;
    }
    return result;
}

QString escapeControls(const QString &text)
{
    auto hex = [](char16_t u, int digits) {
        return QString::number(static_cast<unsigned>(u), 16).toUpper().rightJustified(digits, QLatin1Char('0'));
    };
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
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

QString sdkCredentialProblem(const QString &user, const QString &password)
{
    const QByteArray page = currentCodePage();
    const qsizetype userBytes = toCodePage(user).size();
    const qsizetype passwordBytes = toCodePage(password).size();
    QStringList problems;
    if (userBytes > static_cast<qsizetype>(CQZDeviceData::kUserFieldSize) - 1)
        problems << formatString(str::CliUserTooLong, {QString::number(userBytes), QString::fromLatin1(page)});
    if (passwordBytes > static_cast<qsizetype>(CQZDeviceData::kPasswordFieldSize) - 1)
        problems << formatString(str::CliPasswordTooLong, {QString::number(passwordBytes), QString::fromLatin1(page)});
    return problems.join(QStringLiteral("; "));
}

} // namespace kestrel::cli

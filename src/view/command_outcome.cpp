#include "view/command_outcome.h"

#include "platform/string_table.h"
#include "view/messages.h"

#include <QHash>
#include <QRegularExpression>

#include <initializer_list>
#include <optional>

namespace kestrel {

int resultColumn(int commandId)
{
    return commandId == ID_DISK_STATE ? ColDisk : ColStatus;
}

namespace {

// The whole text of string `id` with its placeholders as wildcards; none when there is no
// such string.
std::optional<QRegularExpression> stringExpression(int id)
{
    const QString pattern = loadString(id);
    if (pattern.isEmpty())
        return std::nullopt;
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
    return QRegularExpression(QRegularExpression::anchoredPattern(expression),
                              QRegularExpression::DotMatchesEverythingOption);
}

} // namespace

bool matchesString(int id, const QString &text)
{
    // A batch summary asks this for every row: each string's expression is built once.
    thread_local QHash<int, std::optional<QRegularExpression>> expressions;
    auto it = expressions.find(id);
    if (it == expressions.end())
        it = expressions.insert(id, stringExpression(id));
    return it->has_value() && (*it)->match(text).hasMatch();
}

DeviceOutcome commandOutcome(int commandId, DeviceKind kind, const QString &text)
{
    switch (commandId) {
    case ID_ALARM_OUT_ON:
    case ID_ALARM_OUT_OFF:
    case ID_DISK_STATE:
    case ID_FORMAT_DISK:
        // The second family's library has no alarm output, SD card state or format call.
        if (kind == NetProtocolDevice)
            return DeviceOutcome::NotSupported;
        break;
    default:
        break;
    }
    return commandSucceeded(commandId, kind, text) ? DeviceOutcome::Succeeded : DeviceOutcome::Failed;
}

bool commandSucceeded(int commandId, DeviceKind kind, const QString &text)
{
    auto anyOf = [&text](std::initializer_list<int> ids) {
        for (const int id : ids)
            if (matchesString(id, text))
                return true;
        return false;
    };
    switch (commandId) {
    case ID_MODIFY_IP:
        return anyOf({str::SdkAddressChanged, str::NetAddressChanged});
    case ID_SYNC_TIME:
        return anyOf({str::TimeSyncOk});
    case ID_RESTORE_FACTORY:
        return anyOf({str::RestoreOk});
    case ID_ALARM_OUT_ON:
    case ID_ALARM_OUT_OFF:
        return kind == SdkDevice && anyOf({str::AlarmOutOk});
    case ID_TALK_ON:
        return anyOf({str::TalkOnOk});
    case ID_TALK_OFF:
        return anyOf({str::TalkOff});
    case ID_DISK_STATE:
        // The state was read; a missing card or a disk fault is what the device reports.
        return kind == SdkDevice && anyOf({str::DiskSize, str::NoSdCard, str::DiskError, str::FileSystemError});
    case ID_FORMAT_DISK:
        return kind == SdkDevice && anyOf({str::FormatOk});
    case ID_DHCP_ON:
    case ID_DHCP_OFF:
        return anyOf({str::DhcpSwitched});
    default:
        return false;
    }
}

int batchOperationOf(int commandId)
{
    static constexpr struct {
        int id;
        int operation;
    } kBatch[] = {
        {ID_SYNC_TIME, OpSyncTime},     {ID_DISK_STATE, OpDiskState},   {ID_FORMAT_DISK, OpFormat},
        {ID_RESTORE_FACTORY, OpRestoreFactory}, {ID_ALARM_OUT_ON, OpAlarmOutOn}, {ID_ALARM_OUT_OFF, OpAlarmOutOff},
        {ID_TALK_ON, OpTalkOn},         {ID_TALK_OFF, OpTalkOff},       {ID_DHCP_ON, OpDhcpOn},
        {ID_DHCP_OFF, OpDhcpOff},
    };
    for (const auto &b : kBatch)
        if (b.id == commandId)
            return b.operation;
    return OpNone;
}

bool isBatchCommand(int commandId)
{
    return batchOperationOf(commandId) != OpNone;
}

bool commandEnabled(int commandId, const CommandConditions &c)
{
    switch (commandId) {
    case ID_REFRESH_DEVICES:
    case ID_CONNECT_ALL:
        return !c.cycleOpen;
    case ID_MODIFY_IP:
    case ID_CONNECT_SELECTED:
        return !c.cycleOpen && c.selection;
    case ID_DELETE_DEVICE:
        return c.selection;
    default:
        return isBatchCommand(commandId) && c.selection && !c.formatBusy;
    }
}

} // namespace kestrel

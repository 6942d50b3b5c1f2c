#include "operations/config_results.h"

#include "operations/operation_ids.h"
#include "platform/string_table.h"

#include <algorithm>
#include <optional>

namespace kestrel {
namespace {

QStringList octets(std::uint32_t a)
{
    return {QString::number((a >> 24) & 0xFF), QString::number((a >> 16) & 0xFF), QString::number((a >> 8) & 0xFF),
            QString::number(a & 0xFF)};
}

// Results that only set the status text, the same for both families.
struct StatusOnly {
    QString text;
    int operation;
    ResultKind kind;
};
std::optional<StatusOnly> statusOnly(int result)
{
    switch (result) {
    case AddressChangeFailed:
        return StatusOnly{loadString(str::AddressChangeFailed), OpAddressChange, ResultKind::Failed};
    case NoAddressLeft:
        return StatusOnly{loadString(str::NoAddressLeft), OpAddressChange, ResultKind::Failed};
    case ResultCleared:
        return StatusOnly{QString(), OpNone, ResultKind::None};
    case DhcpSwitchFailed:
        return StatusOnly{loadString(str::DhcpSwitchFailed), OpDhcpSwitch, ResultKind::Failed};
    default:
        return std::nullopt;
    }
}

} // namespace

QString dhcpStateText(bool on)
{
    return loadString(on ? str::DhcpOn : str::DhcpOff);
}

void ConfigResults::reply(const ConfigReply &message)
{
    if (DeviceEntry *entry = m_table.findSdk(message.reply.mac))
        apply(*entry, message.result, &message.reply);
}

void ConfigResults::apply(DeviceEntry &entry, int result, const DeviceReply *reply)
{
    if (const auto only = statusOnly(result))
        m_rows.setResult(entry, ColStatus, only->text, only->operation, only->kind);
    else if (entry.sdk())
        applySdkChange(entry, reply, result);
    else
        applyNetChange(entry, result);
}

void ConfigResults::unanswered(const std::vector<MacAddress> &sent, const std::vector<MacAddress> &answered,
                               int failure)
{
    // Thousands of devices may answer one command: look them up sorted, not one scan each.
    std::vector<MacAddress> known(answered);
    std::sort(known.begin(), known.end());
    for (const MacAddress &mac : sent) {
        if (std::binary_search(known.begin(), known.end(), mac))
            continue;
        if (DeviceEntry *entry = m_table.findSdk(mac))
            apply(*entry, failure);
    }
}

// An accepted change of a first-family device; `reply` holds the device's answer.
void ConfigResults::applySdkChange(DeviceEntry &entry, const DeviceReply *reply, int result)
{
    CQZDeviceData *own = entry.sdk();
    const DeviceReply &answer = reply ? *reply : own->m_reply;
    if (result == AddressChanged) {
        // The old address is the one the search found: the entry's reply keeps it.
        QStringList args = octets(own->m_reply.address);
        args += octets(answer.address);
        m_rows.setResult(entry, ColStatus, formatString(str::SdkAddressChanged, args), OpAddressChange,
                         ResultKind::Succeeded);
        const QString text = ipv4Text(answer.address);
        m_rows.setCell(entry, ColIp, text);
        own->setLoginAddress(text);
    } else if (result == DhcpSwitched) {
        // The device answered from the address it has now: the row shows it and the logins
        // go to it.
        const QString address = answer.addressText();
        m_rows.setResult(entry, ColStatus, loadString(str::DhcpSwitched), OpDhcpSwitch, ResultKind::Succeeded);
        m_rows.setCell(entry, ColIp, address);
        own->setLoginAddress(address);
        own->m_reply.address = answer.address;
        own->m_reply.dhcpState = answer.dhcpState;
        m_rows.setCell(entry, ColDhcp, dhcpStateText(own->m_reply.dhcpState == 1));
    }
}

// An accepted change of a second-family device; the object already holds the new values.
void ConfigResults::applyNetChange(DeviceEntry &entry, int result)
{
    CNetDeviceData *own = entry.net();
    if (result == AddressChanged) {
        const QString address = own->m_strValue[KeyIp];
        m_rows.setResult(entry, ColStatus, formatString(str::NetAddressChanged, {own->m_strPreviousIp, address}),
                         OpAddressChange, ResultKind::Succeeded);
        m_rows.setCell(entry, ColIp, address);
    } else if (result == DhcpSwitched) {
        m_rows.setResult(entry, ColStatus, loadString(str::DhcpSwitched), OpDhcpSwitch, ResultKind::Succeeded);
        m_rows.setCell(entry, ColDhcp, dhcpStateText(own->m_nDhcp != 0));
    }
}

} // namespace kestrel

// Outcome of an address change or DHCP switch, written into the rows of the device it names.
// SDK devices are matched by the six MAC bytes of their reply, net-protocol devices by their
// MAC text; the two families are never compared with each other.

#include "broadcast/packet_codec.h"
#include "netprotocol/net_device_data.h"
#include "platform/string_table.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

#include <cstring>
#include <optional>

namespace kestrel {
namespace {

QStringList octets(std::uint32_t a)
{
    return {QString::number((a >> 24) & 0xFF), QString::number((a >> 16) & 0xFF), QString::number((a >> 8) & 0xFF),
            QString::number(a & 0xFF)};
}

QString dhcpText(bool on)
{
    return loadString(on ? str::DhcpOn : str::DhcpOff);
}

// Results that only set the status text, the same for both families.
std::optional<QString> statusOnlyText(int result)
{
    switch (result) {
    case AddressChangeFailed:
        return loadString(str::AddressChangeFailed);
    case NoAddressLeft:
        return loadString(str::NoAddressLeft);
    case ResultCleared:
        return QString();
    case DhcpSwitchFailed:
        return loadString(str::DhcpSwitchFailed);
    default:
        return std::nullopt;
    }
}

} // namespace

void ViewCore::ApplyConfigResult(void *device, int result, DeviceKind family)
{
    if (!device)
        return;
    m_screen.listSetRedraw(false);
    int row = 0;
    for (DeviceEntry &entry : m_table) {
        const bool sdkMatch = family == SdkDevice && entry.kind == SdkDevice
            && std::memcmp(entry.sdk()->m_reply.bytes + 25, static_cast<CQZDeviceData *>(device)->m_reply.bytes + 25, 6)
                == 0;
        const bool netMatch = family == NetProtocolDevice && entry.kind == NetProtocolDevice
            && entry.net()->GetMac() == static_cast<CNetDeviceData *>(device)->GetMac();
        if (sdkMatch || netMatch) {
            if (const auto text = statusOnlyText(result))
                setCell(row, ColStatus, *text);
            else if (sdkMatch)
                applySdkChange(row, entry, *static_cast<CQZDeviceData *>(device), result);
            else
                applyNetChange(row, entry, result);
        }
        ++row;
    }
    m_screen.listAutosizeColumn(ColStatus);
    m_screen.listSetRedraw(true);
}

// An accepted change of an SDK device; `reply` holds the device's answer (or is its own object).
void ViewCore::applySdkChange(int row, DeviceEntry &entry, const CQZDeviceData &reply, int result)
{
    CQZDeviceData *own = entry.sdk();
    if (result == AddressChanged) {
        // The old address is the one the search found: the entry's reply is never rewritten.
        const std::uint32_t newAddress = replyAddress(reply.m_reply);
        QStringList args = octets(replyAddress(own->m_reply));
        args += octets(newAddress);
        setCell(row, ColStatus, formatString(str::SdkAddressChanged, args));
        const QString text = ipv4Text(newAddress);
        setCell(row, ColIp, text);
        own->setLoginAddress(text);
    } else if (result == DhcpSwitched) {
        setCell(row, ColStatus, loadString(str::DhcpSwitched));
        setCell(row, ColIp, replyAddressText(reply.m_reply));
        if (own != &reply) {
            std::memcpy(own->m_reply.bytes + 31, reply.m_reply.bytes + 31, 4);
            own->m_reply.bytes[18] = reply.m_reply.bytes[18];
        }
        setCell(row, ColDhcp, dhcpText(own->m_reply.bytes[18] == 1));
        m_screen.listAutosizeColumn(ColDhcp);
    }
}

// An accepted change of a net-protocol device; the object already holds the new values.
void ViewCore::applyNetChange(int row, DeviceEntry &entry, int result)
{
    CNetDeviceData *own = entry.net();
    if (result == AddressChanged) {
        const QString address = own->m_strValue[KeyIp];
        setCell(row, ColStatus, formatString(str::NetAddressChanged, {own->m_strPreviousIp, address}));
        setCell(row, ColIp, address);
    } else if (result == DhcpSwitched) {
        setCell(row, ColStatus, loadString(str::DhcpSwitched));
        setCell(row, ColDhcp, dhcpText(own->m_nDhcp != 0));
        m_screen.listAutosizeColumn(ColDhcp);
    }
}

std::intptr_t ViewCore::OnConfigReply(std::uintptr_t wParam, std::intptr_t lParam)
{
    if (lParam == 0)
        return 0;
    std::unique_ptr<CQZDeviceData> reply(reinterpret_cast<CQZDeviceData *>(lParam));
    ApplyConfigResult(reply.get(), static_cast<int>(wParam), SdkDevice);
    return 1;
}

} // namespace kestrel

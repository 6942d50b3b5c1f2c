// Outcome of an address change or DHCP switch, written into the rows of the device it names.
// SDK devices are matched by the six MAC bytes of their reply, net-protocol devices by their
// MAC text; the two families are never compared with each other.

#include "broadcast/packet_codec.h"
#include "netprotocol/net_device_data.h"
#include "platform/string_table.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

#include <cstring>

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

} // namespace

void ViewCore::ApplyConfigResult(void *device, int result, DeviceKind family)
{
    if (!device)
        return;
    m_screen.listSetRedraw(false);
    int row = 0;
    for (DeviceEntry &entry : m_table) {
        if (family == SdkDevice && entry.kind == SdkDevice) {
            auto *given = static_cast<CQZDeviceData *>(device);
            CQZDeviceData *own = entry.sdk();
            if (std::memcmp(own->m_reply.bytes + 25, given->m_reply.bytes + 25, 6) == 0) {
                switch (result) {
                case AddressChangeFailed:
                    m_screen.listSetText(row, ColStatus, loadString(str::AddressChangeFailed));
                    break;
                case AddressChanged: {
                    const std::uint32_t newAddress = replyAddress(given->m_reply);
                    QStringList args = octets(replyAddress(own->m_reply));
                    args += octets(newAddress);
                    m_screen.listSetText(row, ColStatus, formatString(str::SdkAddressChanged, args));
                    const QString text = ipv4Text(newAddress);
                    m_screen.listSetText(row, ColIp, text);
                    entry.texts[ColIp] = text;
                    own->setLoginAddress(text);
                    break;
                }
                case NoAddressLeft:
                    m_screen.listSetText(row, ColStatus, loadString(str::NoAddressLeft));
                    break;
                case ResultCleared:
                    m_screen.listSetText(row, ColStatus, QString());
                    break;
                case DhcpSwitchFailed:
                    m_screen.listSetText(row, ColStatus, loadString(str::DhcpSwitchFailed));
                    break;
                case DhcpSwitched:
                    m_screen.listSetText(row, ColStatus, loadString(str::DhcpSwitched));
                    m_screen.listSetText(row, ColIp, replyAddressText(given->m_reply));
                    if (own != given) {
                        std::memcpy(own->m_reply.bytes + 31, given->m_reply.bytes + 31, 4);
                        own->m_reply.bytes[18] = given->m_reply.bytes[18];
                    }
                    m_screen.listSetText(row, ColDhcp, dhcpText(own->m_reply.bytes[18] == 1));
                    m_screen.listAutosizeColumn(ColDhcp);
                    break;
                default:
                    break;
                }
            }
        } else if (family == NetProtocolDevice && entry.kind == NetProtocolDevice) {
            auto *given = static_cast<CNetDeviceData *>(device);
            CNetDeviceData *own = entry.net();
            if (own->GetMac() == given->GetMac()) {
                switch (result) {
                case AddressChangeFailed:
                    m_screen.listSetText(row, ColStatus, loadString(str::AddressChangeFailed));
                    break;
                case AddressChanged: {
                    const QString address = own->m_strValue[KeyIp];
                    m_screen.listSetText(row, ColStatus,
                                         formatString(str::NetAddressChanged, {own->m_strPreviousIp, address}));
                    m_screen.listSetText(row, ColIp, address);
                    entry.texts[ColIp] = address;
                    break;
                }
                case NoAddressLeft:
                    m_screen.listSetText(row, ColStatus, loadString(str::NoAddressLeft));
                    break;
                case ResultCleared:
                    m_screen.listSetText(row, ColStatus, QString());
                    break;
                case DhcpSwitchFailed:
                    m_screen.listSetText(row, ColStatus, loadString(str::DhcpSwitchFailed));
                    break;
                case DhcpSwitched:
                    m_screen.listSetText(row, ColStatus, loadString(str::DhcpSwitched));
                    m_screen.listSetText(row, ColDhcp, dhcpText(own->m_nDhcp != 0));
                    m_screen.listAutosizeColumn(ColDhcp);
                    break;
                default:
                    break;
                }
            }
        }
        ++row;
    }
    m_screen.listAutosizeColumn(ColStatus);
    m_screen.listSetRedraw(true);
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

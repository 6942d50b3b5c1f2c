// Address change: every selected device gets the next address of one sequence (last octet
// only, table order, both families). SDK devices are told by broadcast and answer later;
// net-protocol devices are changed one by one through their library.

#include "broadcast/packet_codec.h"
#include "netprotocol/net_device_data.h"
#include "platform/codepage.h"
#include "platform/string_table.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

namespace kestrel {
namespace {
constexpr std::uint32_t kDefaultMask = 0xFFFFFF00u;
} // namespace

void ViewCore::ModifyIp()
{
    NextAddress = m_screen.panelConfigIp();
    const std::uint32_t lastOctet = NextAddress & 0xFF;
    if (lastOctet == 0 || lastOctet == 1 || lastOctet == 255) {
        m_screen.messageBox(loadString(str::AddressNotAllowed), MessageIcon::Warning, loadString(str::AppTitle));
        return;
    }
    m_newMask = m_screen.panelSubnetMask();
    if (m_newMask != kDefaultMask
        && m_screen.question(loadString(str::MaskQuestion), loadString(str::AppTitle), Buttons::OkCancel,
                             MessageIcon::Question)
            != Answer::Ok)
        return;
    m_newGateway = m_screen.panelGateway();
    m_userAnsi = toCodePage(m_screen.panelUser());
    m_passwordAnsi = toCodePage(m_screen.panelPassword());

    m_screen.setWaitCursor(true);
    if (openCycle(ReceiveMode::AddressChange, false)) {
        int row = 0;
        for (DeviceEntry &entry : m_table) {
            if (m_screen.listIsSelected(row)) {
                ApplyConfigResult(entry.device, ResultCleared, entry.kind);
                if ((NextAddress & 0xFF) < 255) {
                    if (CQZDeviceData *sdk = entry.sdk()) {
                        AddressChangeRequest request;
                        request.mac = replyMac(sdk->m_reply);
                        request.address = NextAddress;
                        request.mask = m_newMask;
                        request.gateway = m_newGateway;
                        request.user = m_userAnsi;
                        request.password = m_passwordAnsi;
                        sendBroadcast(buildAddressChangeCommand(request)); // a failed send just gets no reply
                    } else if (CNetDeviceData *net = entry.net()) {
                        NetAddressParams params;
                        params.user = fromCodePage(m_userAnsi);
                        params.password = fromCodePage(m_passwordAnsi);
                        params.address = ipv4Text(NextAddress).toLatin1();
                        params.mask = ipv4Text(m_newMask).toLatin1();
                        params.gateway = ipv4Text(m_newGateway).toLatin1();
                        if (net->ModifyIp(&params)) {
                            net->SetPreviousIp(entry.texts[ColIp]);
                            net->SetIp(QString::fromLatin1(params.address));
                            ApplyConfigResult(net, AddressChanged, NetProtocolDevice);
                        } else {
                            ApplyConfigResult(net, AddressChangeFailed, NetProtocolDevice);
                        }
                    }
                    NextAddress = (NextAddress & 0xFFFFFF00u) | ((NextAddress + 1) & 0xFF);
                } else {
                    ApplyConfigResult(entry.device, NoAddressLeft, entry.kind);
                }
            }
            ++row;
        }
        waitForReceiver();
        closeCycle();
    }
    m_screen.setWaitCursor(false);
}

} // namespace kestrel

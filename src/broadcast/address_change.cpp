// Address change: every selected device gets the next address of one sequence (last octet
// only, table order, both families). SDK devices are told by broadcast and answer later;
// net-protocol devices are changed one by one through their library. The plan is checked
// first (broadcast/address_check.h): an unusable start, mask or gateway reaches no device.

#include "broadcast/address_check.h"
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

// Works in one pass over the table. Net-protocol rows get their result inside the loop; SDK
// answers reach the receiver thread, which posts them as WM_CONFIG_REPLY for OnConfigReply to
// write into the rows.
void ViewCore::ModifyIp()
{
    // These members are overwritten before the checks, so they keep the panel's values even when
    // the plan is rejected or the user cancels.
    NextAddress = m_screen.panelConfigIp();
    m_newMask = m_screen.panelSubnetMask();
    m_newGateway = m_screen.panelGateway();
    const AddressPlanCheck check = checkAddressPlan(NextAddress, m_newMask, m_newGateway);
    if (!check.ok()) {
        m_screen.messageBox(loadString(check.messageId), MessageIcon::Warning, loadString(str::AppTitle));
        return;
    }
    if (m_newMask != kDefaultMask
        && m_screen.question(loadString(str::MaskQuestion), loadString(str::AppTitle), Buttons::OkCancel,
                             MessageIcon::Question)
            != Answer::Ok)
        return;
    m_userAnsi = toCodePage(m_screen.panelUser());
    m_passwordAnsi = toCodePage(m_screen.panelPassword());

    m_screen.setWaitCursor(true);
    // The receiver must be running before the first send, or early answers would be missed. A
    // failed open shows no message and leaves net-protocol devices unchanged too.
    if (openCycle(ReceiveMode::AddressChange, false)) {
        // Fixed base of the sequence: NextAddress moves in the loop, while positions are counted
        // from the start.
        const std::uint32_t start = NextAddress;
        int assigned = 0;
        int row = 0;
        for (DeviceEntry &entry : m_table) {
            if (m_screen.listIsSelected(row)) {
                ApplyConfigResult(entry.device, ResultCleared, entry.kind);
                if (const auto address = sequenceAddress(start, m_newMask, assigned)) {
                    NextAddress = *address;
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
                            // Both setters come before ApplyConfigResult, which builds the status
                            // text from the object's old and new address and then rewrites the IP
                            // cell read here.
                            net->SetPreviousIp(entry.texts[ColIp]);
                            net->SetIp(QString::fromLatin1(params.address));
                            ApplyConfigResult(net, AddressChanged, NetProtocolDevice);
                        } else {
                            ApplyConfigResult(net, AddressChangeFailed, NetProtocolDevice);
                        }
                    }
                    // Counts handed-out addresses, not rows or successes: if only rows 2 and 5 are
                    // selected, they take positions 0 and 1, and a refused change still uses up
                    // its address.
                    ++assigned;
                } else {
                    ApplyConfigResult(entry.device, NoAddressLeft, entry.kind);
                }
            }
            // Advances for unselected entries too, because it must stay equal to the list index.
            ++row;
        }
        // Called after the last send, since it starts the overall time limit.
        waitForReceiver();
        closeCycle();
    }
    m_screen.setWaitCursor(false);
}

} // namespace kestrel

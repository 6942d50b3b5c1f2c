// DHCP switch for one row. A net-protocol device is switched through its library at once; SDK
// devices get a DhcpSwitchCommand by broadcast. One broadcast cycle addresses every selected
// SDK row, so the dispatcher runs it once per batch command however many SDK rows qualify (the
// visible result is the same as one cycle per row, in one 6-second wait instead of many).

#include "broadcast/packet_codec.h"
#include "netprotocol/net_device_data.h"
#include "platform/codepage.h"
#include "platform/string_table.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

namespace kestrel {

void ViewCore::dhcpSwitchRow(DeviceKind kind, void *device, bool enable)
{
    if (!device)
        return;
    m_screen.setWaitCursor(true);
    if (kind == NetProtocolDevice) {
        auto *net = static_cast<CNetDeviceData *>(device);
        NetDhcpParams params;
        params.user = m_screen.panelUser();
        params.password = m_screen.panelPassword();
        params.dhcp = enable ? 1 : 0;
        ApplyConfigResult(net, net->SetDhcp(&params) ? DhcpSwitched : DhcpSwitchFailed, NetProtocolDevice);
    } else if (kind == SdkDevice && !m_sdkDhcpCycleDone) {
        m_sdkDhcpCycleDone = true;
        if (openCycle(ReceiveMode::DhcpSwitch, true)) {
            int row = 0;
            for (DeviceEntry &entry : m_table) {
                CQZDeviceData *sdk = entry.sdk();
                if (sdk && m_screen.listIsSelected(row)) {
                    DhcpSwitchRequest request;
                    request.mac = replyMac(sdk->m_reply);
                    request.enable = enable;
                    request.user = toCodePage(m_screen.panelUser());
                    request.password = toCodePage(m_screen.panelPassword());
                    if (!sendBroadcast(buildDhcpSwitchCommand(request))) {
                        errorBox(str::SendFailed);
                        break;
                    }
                }
                ++row;
            }
            waitForReceiver();
            closeCycle();
        }
    }
    m_screen.setWaitCursor(false);
}

} // namespace kestrel

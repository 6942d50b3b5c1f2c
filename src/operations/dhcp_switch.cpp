/*
 * Switches DHCP row by row, either by a direct library call or by one broadcast cycle that serves
 * the whole run. beginRun has to come first: it stores the run's rows and the panel login and
 * re-arms the cycle. The first row with an sdk() device then sends to every such row of the run,
 * and later ones send nothing.
 */
#include "operations/dhcp_switch.h"

#include "codec/packet_codec.h"
#include "operations/kept_credentials.h"
#include "operations/operation_ids.h"
#include "platform/codepage.h"
#include "platform/string_table.h"

#include <vector>

namespace kestrel {

void DhcpSwitch::switchDevice(DeviceEntry &entry, bool enable)
{
    m_screen.setWaitCursor(true);
    if (CNetDeviceData *net = entry.net()) {
        // Signed with the login the device is reached with (its own, or the panel's).
        const DeviceCredentials login =
            DeviceLogins(m_connections, m_waits, {&entry}, m_panel).of(entry);
        NetDhcpParams params;
        params.user = login.user;
        params.password = login.password;
        params.dhcp = enable ? 1 : 0;
        m_results.apply(entry, net->SetDhcp(&params) ? DhcpSwitched : DhcpSwitchFailed);
    } else if (entry.sdk() && !m_sdkCycleDone) {
        // Set before the open, so a cycle that fails to open is not tried again by the run's later
        // rows.
        m_sdkCycleDone = true;
        if (m_cycle.open(ReceiveMode::DhcpSwitch, true)) {
            std::vector<MacAddress> sent;
            // Built once ahead of the loop, so the credential store is asked at most once here,
            // not per device.
            const DeviceLogins logins(m_connections, m_waits, m_runEntries, m_panel);
            for (DeviceEntry *chosen : m_runEntries) {
                CQZDeviceData *sdk = chosen->sdk();
                if (!sdk)
                    continue;
                DhcpSwitchRequest request;
                request.mac = sdk->m_reply.mac;
                request.enable = enable;
                const DeviceCredentials login = logins.of(*chosen); // the device's own login first
                request.user = toCodePage(login.user);
                request.password = toCodePage(login.password);
                // A failed send ends the loop but not the cycle: if the third of five fails, the
                // two already sent are still waited for, and only they are passed to unanswered().
                if (!m_cycle.send(buildDhcpSwitchCommand(request), sdk->m_reply.interfaceIndex)) {
                    m_screen.messageBox(loadString(str::SendFailed), MessageIcon::Error, loadString(str::AppTitle));
                    break;
                }
                sent.push_back(request.mac);
            }
            m_cycle.waitForReplies();
            m_cycle.close();
            // A device that did not answer failed (the answers are shown once this returns).
            m_results.unanswered(sent, m_cycle.answered(), DhcpSwitchFailed);
        }
    }
    m_screen.setWaitCursor(false);
}

} // namespace kestrel

#include "operations/address_change.h"

#include "codec/address_check.h"
#include "codec/packet_codec.h"
#include "operations/operation_ids.h"
#include "platform/codepage.h"
#include "platform/string_table.h"

#include <vector>

namespace kestrel {
namespace {
constexpr std::uint32_t kDefaultMask = 0xFFFFFF00u;
} // namespace

void AddressChange::run()
{
    const std::uint32_t start = m_screen.panelConfigIp();
    const std::uint32_t mask = m_screen.panelSubnetMask();
    const std::uint32_t gateway = m_screen.panelGateway();
    const AddressPlanCheck check = checkAddressPlan(start, mask, gateway);
    if (!check.ok()) {
        m_screen.messageBox(loadString(check.messageId), MessageIcon::Warning, loadString(str::AppTitle));
        return;
    }
    if (mask != kDefaultMask
        && m_screen.question(loadString(str::MaskQuestion), loadString(str::AppTitle), Buttons::OkCancel,
                             MessageIcon::Question)
            != Answer::Ok)
        return;
    const QByteArray user = toCodePage(m_screen.panelUser());
    const QByteArray password = toCodePage(m_screen.panelPassword());

    m_screen.setWaitCursor(true);
    if (m_cycle.open(ReceiveMode::AddressChange, false)) {
        int assigned = 0;
        std::vector<MacAddress> sent; // first-family devices a command went to
        for (DeviceEntry *entry : m_rows.selectedEntries()) {
            m_results.apply(*entry, ResultCleared);
            const auto address = sequenceAddress(start, mask, assigned);
            if (!address) {
                m_results.apply(*entry, NoAddressLeft);
                continue;
            }
            if (CQZDeviceData *sdk = entry->sdk()) {
                AddressChangeRequest request;
                request.mac = sdk->m_reply.mac;
                request.address = *address;
                request.mask = mask;
                request.gateway = gateway;
                request.user = user;
                request.password = password;
                // Out of the interface the device answered on: its subnet may match no address here.
                m_cycle.send(buildAddressChangeCommand(request), sdk->m_reply.interfaceIndex);
                sent.push_back(request.mac);
            } else if (CNetDeviceData *net = entry->net()) {
                NetAddressParams params;
                params.user = fromCodePage(user);
                params.password = fromCodePage(password);
                params.address = ipv4Text(*address).toLatin1();
                params.mask = ipv4Text(mask).toLatin1();
                params.gateway = ipv4Text(gateway).toLatin1();
                if (net->ModifyIp(&params)) {
                    net->SetPreviousIp(entry->texts[ColIp]);
                    net->SetIp(QString::fromLatin1(params.address));
                    m_results.apply(*entry, AddressChanged);
                } else {
                    m_results.apply(*entry, AddressChangeFailed);
                }
            }
            ++assigned;
        }
        m_cycle.waitForReplies();
        m_cycle.close();
        // The answers are posted and shown once this command returns; a device that gave none
        // failed. A failed send just gets no reply, so it fails here too.
        m_results.unanswered(sent, m_cycle.answered(), AddressChangeFailed);
    }
    m_screen.setWaitCursor(false);
}

} // namespace kestrel

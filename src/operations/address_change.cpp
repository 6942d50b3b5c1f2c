/*
 * Works out the new address of each chosen device, stops plans that cannot work, and then tells
 * the devices. run() passes its checks in order (start, mask and gateway, mask agreement, refusal,
 * agreement to skip used addresses), and each one ends the run before the cycle is opened. One
 * loop then serves both families: a broadcast's outcome is known only from the replies awaited
 * after the loop, while a library call's result is written at once. plan() only computes, so it
 * can be called without sending anything.
 */
#include "operations/address_change.h"

#include "codec/address_check.h"
#include "codec/packet_codec.h"
#include "operations/kept_credentials.h"
#include "operations/operation_ids.h"
#include "platform/codepage.h"
#include "platform/string_table.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrel {
namespace {
/// Addresses in use named in a message; the rest are counted.
constexpr std::size_t kNamedClashes = 8;
} // namespace

QString AddressChangePlan::refusal(std::uint32_t gateway) const
{
    QStringList parts;
    if (assignment.shortfall > 0) {
        const int count = int(chosen.size());
        // The second number is how many devices can be served: three chosen from .253 with .254
        // the last usable address leave a shortfall of 1, so the text gets 3 and 2.
        parts << formatString(str::AddressesRunShort,
                              {QString::number(count), QString::number(count - assignment.shortfall)});
        // Addresses passed over use up the range too, so they are named as part of the reason.
        // Without a shortfall they are no ground for refusal.
        if (!assignment.clashes.empty())
            parts << addressesInUse();
    }
    if (assignment.gatewayAssigned)
        parts << formatString(str::GatewayAmongAddresses, {ipv4Text(gateway)});
    return parts.join(QLatin1Char('\n'));
}

QString AddressChangePlan::addressesInUse() const
{
    if (assignment.clashes.empty())
        return {};
    QStringList named;
    // clashHolders runs parallel to clashes, one text per clash, which plan() guarantees; at(i)
    // relies on it.
    for (std::size_t i = 0; i < assignment.clashes.size() && i < kNamedClashes; ++i)
        named << formatString(str::AddressInUseBy, {ipv4Text(assignment.clashes[i]), clashHolders.at(i)});
    QString list = named.join(QStringLiteral("、"));
    // The added text receives the total, not the remainder: with 10 clashes, 8 are named and the
    // number passed is 10.
    if (assignment.clashes.size() > kNamedClashes)
        list += formatString(str::AddressesInUseMore, {QString::number(assignment.clashes.size())});
    return formatString(str::AddressesInUse, {list});
}

AddressChangePlan AddressChange::plan(std::uint32_t start, std::uint32_t mask, std::uint32_t gateway) const
{
    return plan(m_rows.selectedEntries(), start, mask, gateway);
}

AddressChangePlan AddressChange::plan(std::vector<DeviceEntry *> entries, std::uint32_t start, std::uint32_t mask,
                                      std::uint32_t gateway) const
{
    AddressChangePlan p;
    p.chosen = std::move(entries);
    const std::unordered_set<const DeviceEntry *> chosen(p.chosen.begin(), p.chosen.end());
    // Every listed device outside the selection keeps its address: the sequence must not hand
    // it out again.
    std::vector<std::pair<std::uint32_t, const DeviceEntry *>> holders;
    for (const DeviceEntry &entry : m_table) {
        // A chosen device gives up its present address, so the sequence may hand that address out
        // again, even to another chosen device.
        if (chosen.count(&entry))
            continue;
        // An entry whose address text does not parse blocks nothing.
        if (const auto address = parseIpv4(entry.device().address()))
            holders.emplace_back(*address, &entry);
    }
    // The binary search below needs this order. Being stable, the sort keeps devices that share an
    // address in table order, so the first listed one is named as the holder.
    std::stable_sort(holders.begin(), holders.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::uint32_t> taken;
    taken.reserve(holders.size());
    for (const auto &h : holders)
        taken.push_back(h.first);
    // With .30 and .31 held by others, two devices starting at .29 get .29 and .32, and the two
    // held addresses come back as clashes.
    p.assignment = assignAddresses(start, mask, gateway, int(p.chosen.size()), std::move(taken), true);
    for (std::uint32_t clash : p.assignment.clashes) {
        const auto it = std::lower_bound(holders.begin(), holders.end(), clash,
                                         [](const auto &h, std::uint32_t a) { return h.first < a; });
        // An empty text is stored when no holder matches, so that index i still pairs a clash with
        // its holder.
        p.clashHolders.push_back(it != holders.end() && it->first == clash ? it->second->texts[ColMac] : QString());
    }
    return p;
}

bool AddressChange::run(const AddressRequest &request)
{
    const std::uint32_t start = request.start;
    const std::uint32_t mask = request.mask;
    const std::uint32_t gateway = request.gateway;
    // This must come before plan(), which relies on a start and mask that passed it.
    const AddressPlanCheck check = checkAddressPlan(start, mask, gateway);
    if (!check.ok()) {
        m_screen.messageBox(loadString(check.messageId), MessageIcon::Warning, loadString(str::AppTitle));
        return false;
    }
    if (mask != kDefaultAddressMask && !request.otherMaskAgreed)
        return false;
    // Nothing is sent unless every chosen device gets an address that no other listed device
    // uses and that is not the gateway.
    const AddressChangePlan planned = plan(request.targets, start, mask, gateway);
    if (const QString why = planned.refusal(gateway); !why.isEmpty()) {
        m_screen.messageBox(why, MessageIcon::Warning, loadString(str::AppTitle));
        return false;
    }
    // Reached only when every device can be served, so agreeing to skip addresses cannot override
    // a shortfall or a gateway conflict.
    if (!planned.assignment.clashes.empty() && !request.skipInUseAgreed)
        return false;

    m_screen.setWaitCursor(true);
    // Each device is told with the login it is reached with, not only the panel's.
    const DeviceLogins logins(m_connections, m_waits, planned.chosen, request.panel);
    if (m_cycle.open(ReceiveMode::AddressChange, false)) {
        std::vector<MacAddress> sent; // first-family devices a command went to
        for (std::size_t i = 0; i < planned.chosen.size(); ++i) {
            DeviceEntry *entry = planned.chosen[i];
            // The old result goes first, so that what the row shows afterwards belongs to this
            // run.
            m_results.apply(*entry, ResultCleared);
            const std::optional<std::uint32_t> &address = planned.assignment.addresses[i];
            if (!address) {
                m_results.apply(*entry, NoAddressLeft);
                continue;
            }
            const DeviceCredentials login = logins.of(*entry);
            const QByteArray user = toCodePage(login.user);
            const QByteArray password = toCodePage(login.password);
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
                // Only first-family devices are collected. Second-family rows already have their
                // result and must not be marked as unanswered below.
                sent.push_back(request.mac);
            } else if (CNetDeviceData *net = entry->net()) {
                NetAddressParams params;
                // The login goes through the code page and back, so both families are given the
                // same encoded form of it.
                params.user = fromCodePage(user);
                params.password = fromCodePage(password);
                params.address = ipv4Text(*address).toLatin1();
                params.mask = ipv4Text(mask).toLatin1();
                params.gateway = ipv4Text(gateway).toLatin1();
                if (net->ModifyIp(&params)) {
                    // The old address is saved before SetIp records the new one, and only on
                    // success; after a failure the entry keeps the address it had.
                    net->SetPreviousIp(net->m_strValue[KeyIp]); // the address it was reached at
                    net->SetIp(QString::fromLatin1(params.address));
                    m_results.apply(*entry, AddressChanged);
                } else {
                    m_results.apply(*entry, AddressChangeFailed);
                }
            }
        }
        // One wait covers all the broadcasts, after the last one is sent, instead of a wait for
        // each device.
        m_cycle.waitForReplies();
        m_cycle.close();
        // The answers are posted and shown once this command returns; a device that gave none
        // failed. A failed send just gets no reply, so it fails here too.
        m_results.unanswered(sent, m_cycle.answered(), AddressChangeFailed);
    }
    m_screen.setWaitCursor(false);
    return true;
}

} // namespace kestrel

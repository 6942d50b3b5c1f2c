#pragma once
// Address change: every selected device gets the next address of one sequence (last octet only,
// table order, both families). First-family devices are told by broadcast and answer later;
// second-family devices are changed one by one through their library. The plan is checked
// first (codec/address_check.h): an unusable start, mask or gateway reaches no device, nor does
// a sequence that runs out before the last selected device or hands out the gateway. Addresses
// that listed devices outside the selection use are passed over only once the operator agreed.
// Each device's command carries the credentials it logs in with (operations/kept_credentials.h).

#include "codec/address_check.h"
#include "operations/broadcast_cycle.h"
#include "operations/config_results.h"
#include "operations/connections.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace kestrel {

/// What an address change would do to the selected rows.
struct AddressChangePlan {
    std::vector<DeviceEntry *> chosen; ///< the selected entries, in table order
    /// The address of each chosen entry, addresses in use by listed devices outside the
    /// selection passed over (they are its clashes).
    AddressAssignment assignment;
    /// For each clash: the MAC text of a listed device that uses it.
    std::vector<QString> clashHolders;

    /// Why the plan cannot go ahead: devices left without an address, or the gateway handed
    /// out to a device. Empty when it can.
    QString refusal(std::uint32_t gateway) const;
    /// The addresses passed over, each with the device that uses it (the first ones only when
    /// there are many). Empty when none is.
    QString addressesInUse() const;
};

/// An address change as a value: the panel's start address, mask and gateway, the chosen
/// entries and the login to sign with, and what the operator agreed to beforehand. The window
/// asks its questions before it makes one (view/command_requests.h); the command line takes
/// --yes and --skip-taken for them.
struct AddressRequest {
    std::uint32_t start = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    std::vector<DeviceEntry *> targets; ///< the chosen entries, in table order
    DeviceCredentials panel;            ///< for a device without a login of its own
    bool otherMaskAgreed = false;       ///< a mask other than 255.255.255.0
    bool skipInUseAgreed = false;       ///< addresses other listed devices use are passed over
};

/// The mask an address change takes without asking.
inline constexpr std::uint32_t kDefaultAddressMask = 0xFFFFFF00u;

class AddressChange {
public:
    AddressChange(DeviceTable &table, DialogPort &dialogs, WaitPort &waits, BroadcastCycle &cycle,
                  ConfigResults &results, DeviceRows &rows, const Connections &connections)
        : m_table(table)
        , m_screen(dialogs)
        , m_waits(waits)
        , m_cycle(cycle)
        , m_results(results)
        , m_rows(rows)
        , m_connections(connections)
    {
    }

    /// The plan for the rows selected now. `start` and `mask` must have passed
    /// checkAddressPlan.
    AddressChangePlan plan(std::uint32_t start, std::uint32_t mask, std::uint32_t gateway) const;
    /// The plan for `chosen` (entries in table order).
    AddressChangePlan plan(std::vector<DeviceEntry *> chosen, std::uint32_t start, std::uint32_t mask,
                           std::uint32_t gateway) const;
    /// Runs `request`. An unusable plan is refused with a message and reaches no device; so,
    /// silently, does one that needs an agreement the request lacks. False when nothing ran.
    bool run(const AddressRequest &request);

private:
    DeviceTable &m_table;
    DialogPort &m_screen;
    WaitPort &m_waits;
    BroadcastCycle &m_cycle;
    ConfigResults &m_results;
    DeviceRows &m_rows;
    const Connections &m_connections;
};

} // namespace kestrel

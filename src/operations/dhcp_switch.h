#pragma once
// DHCP switch. A second-family device is switched through its library at once; first-family
// devices get a DhcpSwitchCommand by broadcast. One broadcast cycle addresses every
// first-family row of the batch run, so a run opens it once however many such rows qualify
// (the visible result is the same as one cycle per row, in one 6-second wait instead of many).
// Only the rows the run was given are addressed: a device switched to DHCP may leave its
// address, so none is told that the outcome lines do not name.

#include "operations/broadcast_cycle.h"
#include "operations/config_results.h"
#include "operations/connections.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

#include <vector>

namespace kestrel {

class DhcpSwitch {
public:
    DhcpSwitch(DialogPort &dialogs, WaitPort &waits, BroadcastCycle &cycle, ConfigResults &results,
               const Connections &connections)
        : m_screen(dialogs), m_waits(waits), m_cycle(cycle), m_results(results), m_connections(connections)
    {
    }

    /// A batch run on `chosen` (the request's connected targets) begins: its first first-family
    /// row opens the one broadcast cycle, which addresses the first-family devices of `chosen`.
    /// A device without a login of its own is told with `panel`, the login the request carries.
    void beginRun(std::vector<DeviceEntry *> chosen, DeviceCredentials panel)
    {
        m_sdkCycleDone = false;
        m_runEntries = std::move(chosen);
        m_panel = std::move(panel);
    }
    void switchDevice(DeviceEntry &entry, bool enable);

private:
    DialogPort &m_screen;
    WaitPort &m_waits;
    BroadcastCycle &m_cycle;
    ConfigResults &m_results;
    const Connections &m_connections; ///< whose logins sign each device's command
    bool m_sdkCycleDone = false;
    std::vector<DeviceEntry *> m_runEntries; ///< the rows of the current batch run
    DeviceCredentials m_panel;               ///< the login the run's request carries
};

} // namespace kestrel

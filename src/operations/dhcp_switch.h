#pragma once
// DHCP switch. A second-family device is switched through its library at once; first-family
// devices get a DhcpSwitchCommand by broadcast. One broadcast cycle addresses every selected
// first-family row, so a batch run opens it once however many such rows qualify (the visible
// result is the same as one cycle per row, in one 6-second wait instead of many).

#include "operations/broadcast_cycle.h"
#include "operations/config_results.h"
#include "operations/connections.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

namespace kestrel {

class DhcpSwitch {
public:
    DhcpSwitch(Screen &screen, BroadcastCycle &cycle, ConfigResults &results, DeviceRows &rows,
               const Connections &connections)
        : m_screen(screen), m_cycle(cycle), m_results(results), m_rows(rows), m_connections(connections)
    {
    }

    /// A batch run begins: its first first-family row opens the one broadcast cycle.
    void beginRun() { m_sdkCycleDone = false; }
    void switchDevice(DeviceEntry &entry, bool enable);

private:
    Screen &m_screen;
    BroadcastCycle &m_cycle;
    ConfigResults &m_results;
    DeviceRows &m_rows;
    const Connections &m_connections; ///< whose logins sign each device's command
    bool m_sdkCycleDone = false;
};

} // namespace kestrel

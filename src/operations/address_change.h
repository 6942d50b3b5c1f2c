#pragma once
// Address change: every selected device gets the next address of one sequence (last octet only,
// table order, both families). First-family devices are told by broadcast and answer later;
// second-family devices are changed one by one through their library. The plan is checked
// first (codec/address_check.h): an unusable start, mask or gateway reaches no device.

#include "operations/broadcast_cycle.h"
#include "operations/config_results.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

#include <cstdint>

namespace kestrel {

class AddressChange {
public:
    AddressChange(Screen &screen, BroadcastCycle &cycle, ConfigResults &results, DeviceRows &rows)
        : m_screen(screen), m_cycle(cycle), m_results(results), m_rows(rows)
    {
    }

    void run();

private:
    Screen &m_screen;
    BroadcastCycle &m_cycle;
    ConfigResults &m_results;
    DeviceRows &m_rows;
};

} // namespace kestrel

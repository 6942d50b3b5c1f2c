#pragma once
// Batch dispatcher: one batch command for every selected row that shows "connected", in table
// order, on the user-interface thread. Whether a row shows it is read from its entry; what the
// command does on each device is its BatchAction (operations/batch_action.h).

#include "operations/batch_action.h"
#include "operations/config_results.h"
#include "operations/device_rows.h"
#include "operations/dhcp_switch.h"
#include "operations/format_progress.h"
#include "operations/screen.h"
#include "registry/device_table.h"

namespace kestrel {

class BatchDispatcher {
public:
    BatchDispatcher(Screen &screen, DeviceRows &rows, DhcpSwitch &dhcp, FormatProgress &format)
        : m_screen(screen), m_rows(rows), m_dhcp(dhcp), m_format(format)
    {
    }

    /// Runs `action` on every selected, connected row; asks first where the action has a
    /// question.
    void run(const BatchAction &action);

private:
    void runOn(const BatchAction &action, DeviceEntry &entry);

    Screen &m_screen;
    DeviceRows &m_rows;
    DhcpSwitch &m_dhcp;
    FormatProgress &m_format;
};

} // namespace kestrel

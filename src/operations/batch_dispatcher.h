#pragma once
// Batch dispatcher: one operation for every selected row that shows "connected", in table order,
// on the user-interface thread. Whether a row shows it is read from its entry.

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

    /// Runs `operation` (a BatchOperation) on every selected, connected row; asks first where
    /// the operation erases something.
    void run(int operation);

private:
    void runOn(int operation, DeviceEntry &entry);

    Screen &m_screen;
    DeviceRows &m_rows;
    DhcpSwitch &m_dhcp;
    FormatProgress &m_format;
};

} // namespace kestrel

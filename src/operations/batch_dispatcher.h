#pragma once
// Batch dispatcher: runs a batch request (operations/batch_request.h) on each of its targets
// that shows "connected", in the request's order, on the user-interface thread. Whether a row
// shows it is read from its entry; what the command does on each device is its BatchAction
// (operations/batch_action.h). It asks nothing: the request comes confirmed or runs on nothing.

#include "operations/batch_action.h"
#include "operations/batch_request.h"
#include "operations/config_results.h"
#include "operations/device_rows.h"
#include "operations/dhcp_switch.h"
#include "operations/format_progress.h"
#include "operations/screen.h"
#include "registry/device_table.h"

namespace kestrel {

class BatchDispatcher {
public:
    BatchDispatcher(DialogPort &dialogs, DeviceRows &rows, DhcpSwitch &dhcp, FormatProgress &format)
        : m_dialogs(dialogs), m_rows(rows), m_dhcp(dhcp), m_format(format)
    {
    }

    /// Runs `request` on its connected targets and reports each target's outcome as it stands
    /// when this returns. A request whose action needs a confirmation it lacks runs on nothing
    /// and reports nothing.
    BatchReport run(const BatchRequest &request);

private:
    void runOn(const BatchAction &action, DeviceEntry &entry);

    DialogPort &m_dialogs; ///< the wait cursor
    DeviceRows &m_rows;
    DhcpSwitch &m_dhcp;
    FormatProgress &m_format;
};

} // namespace kestrel

#pragma once
// Connect, disconnect and delete, and what the libraries report about connections. Connecting
// starts one worker thread ("kestrel-connect") per chosen device, all at once, and blocks the
// user-interface thread (which keeps painting) until every worker has ended.

#include "operations/core_messages.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

#include <cstdint>

namespace kestrel {

class Connections {
public:
    Connections(DeviceTable &table, Screen &screen, CoreServices &core, DeviceRows &rows)
        : m_table(table), m_screen(screen), m_core(core), m_rows(rows)
    {
    }

    /// Logs in to every device (allRows) or to the selected ones with the panel's credentials.
    void connect(bool allRows);
    /// Logs every device out and stops the status refresh; the rows then show it unless the
    /// window is going away.
    void disconnectAll(bool showInRows = true);
    /// Asks, then removes the selected devices (logged out first) from the table and the list.
    void deleteSelected();

    void sdkConnectionLost(std::int32_t loginHandle);
    void netConnectionLost(PeltSession session);
    void netReconnected(std::uint64_t serial);

private:
    /// Writes why each of these devices did not log in into its status column, and takes an
    /// earlier reason away from those that did.
    void showLoginOutcomes(const std::vector<DeviceEntry *> &entries);

    DeviceTable &m_table;
    Screen &m_screen;
    CoreServices &m_core;
    DeviceRows &m_rows;
};

} // namespace kestrel

#pragma once
// Connect, disconnect and delete, and what the libraries report about connections. Connecting
// starts one worker thread ("kestrel-connect") per chosen device, all at once (a launcher thread
// starts them, since starting thousands takes seconds), and blocks the user-interface thread
// (which keeps painting) until every worker has ended.

#include "operations/core_messages.h"
#include "operations/credential_store.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace kestrel {

class Connections {
public:
    Connections(DeviceTable &table, Screen &screen, CoreServices &core, DeviceRows &rows)
        : m_table(table), m_screen(screen), m_core(core), m_rows(rows)
    {
    }

    /// Logs in to every device (allRows) or to the selected ones: each with the credentials
    /// kept for its MAC, the others with the panel's. Kept credentials that fail are not
    /// followed by a try with the panel's: the row says why, and the operator decides.
    /// Returns false when nothing was tried because credentials the connect needed are missing
    /// (the screen was told).
    bool connect(bool allRows);
    /// Where kept credentials come from; none (the default) means the panel's for every device.
    /// The store must outlive this object or be replaced first.
    void setCredentialStore(CredentialStore *store) { m_store = store; }
    CredentialStore *credentialStore() const { return m_store; }
    /// The credentials the last connect logged this device in with, while it is logged in.
    std::optional<DeviceCredentials> credentialsInUse(const DeviceEntry &entry) const;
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
    CredentialStore *m_store = nullptr;
    /// By entry id: what the last connect gave each device. Dropped with the device or at
    /// disconnect; the device objects hold the same texts for their relogin.
    std::unordered_map<std::uint64_t, DeviceCredentials> m_inUse;
};

} // namespace kestrel

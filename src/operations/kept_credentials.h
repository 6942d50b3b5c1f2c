#pragma once
// The operator's choice to keep a device's login for later connects, or to forget it: acts on
// the chosen rows through the credential store, one device after the other, while the
// user-interface thread waits (the window keeps painting).

#include "operations/connections.h"
#include "operations/credential_store.h"

#include <map>
#include <vector>

namespace kestrel {

struct KeptCredentialsOutcome {
    int changed = 0;  ///< devices whose credentials were kept (or forgotten)
    int failed = 0;   ///< the store refused
    int skipped = 0;  ///< keep: not logged in by the last connect; both: no MAC
};

/// Keeps, for each of `entries` logged in by the last connect, the user name and password it
/// logged in with, under its MAC.
KeptCredentialsOutcome keepCredentialsInUse(const Connections &connections, CredentialStore &store, WaitPort &screen,
                                            const std::vector<DeviceEntry *> &entries);

/// The credentials devices log in with: a device's current login while it is logged in, else
/// what is kept for its MAC, else the panel's. A command that carries credentials (address
/// change, DHCP switch) is signed with them, so a device with a login of its own is not sent
/// the panel's.
class DeviceLogins {
public:
    /// Looks up in one go what is kept for `entries` (the user-interface thread waits for the
    /// store as a connect does). `connections` must outlive this object.
    DeviceLogins(const Connections &connections, WaitPort &screen, const std::vector<DeviceEntry *> &entries,
                 DeviceCredentials panel);
    /// The credentials `entry` logs in with; an entry not looked up gets its current login or
    /// the panel's.
    DeviceCredentials of(const DeviceEntry &entry) const;

private:
    const Connections &m_connections;
    std::map<QString, DeviceCredentials> m_kept; ///< by credentialKey
    DeviceCredentials m_panel;
};

/// Forgets what is kept for each of `entries`; their next connect uses the panel's.
KeptCredentialsOutcome forgetCredentials(CredentialStore &store, WaitPort &screen,
                                         const std::vector<DeviceEntry *> &entries);

} // namespace kestrel

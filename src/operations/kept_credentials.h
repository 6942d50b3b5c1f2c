#pragma once
// The operator's choice to keep a device's login for later connects, or to forget it: acts on
// the chosen rows through the credential store, one device after the other, while the
// user-interface thread waits (the window keeps painting).

#include "operations/connections.h"
#include "operations/credential_store.h"

#include <vector>

namespace kestrel {

struct KeptCredentialsOutcome {
    int changed = 0;  ///< devices whose credentials were kept (or forgotten)
    int failed = 0;   ///< the store refused
    int skipped = 0;  ///< keep: not logged in by the last connect; both: no MAC
};

/// Keeps, for each of `entries` logged in by the last connect, the user name and password it
/// logged in with, under its MAC.
KeptCredentialsOutcome keepCredentialsInUse(const Connections &connections, CredentialStore &store, Screen &screen,
                                            const std::vector<DeviceEntry *> &entries);

/// Forgets what is kept for each of `entries`; their next connect uses the panel's.
KeptCredentialsOutcome forgetCredentials(CredentialStore &store, Screen &screen,
                                         const std::vector<DeviceEntry *> &entries);

} // namespace kestrel

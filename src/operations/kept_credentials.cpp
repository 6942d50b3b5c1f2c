#include "operations/kept_credentials.h"

namespace kestrel {

KeptCredentialsOutcome keepCredentialsInUse(const Connections &connections, CredentialStore &store, Screen &screen,
                                            const std::vector<DeviceEntry *> &entries)
{
    KeptCredentialsOutcome outcome;
    for (const DeviceEntry *entry : entries) {
        const QString key = credentialKey(entry->texts[ColMac]);
        const std::optional<DeviceCredentials> inUse = connections.credentialsInUse(*entry);
        if (key.isEmpty() || !inUse) {
            ++outcome.skipped;
            continue;
        }
        const std::shared_ptr<CredentialChange> change = store.keep(key, *inUse);
        screen.waitFor(change->done);
        ++(change->succeeded ? outcome.changed : outcome.failed);
    }
    return outcome;
}

KeptCredentialsOutcome forgetCredentials(CredentialStore &store, Screen &screen,
                                         const std::vector<DeviceEntry *> &entries)
{
    KeptCredentialsOutcome outcome;
    for (const DeviceEntry *entry : entries) {
        const QString key = credentialKey(entry->texts[ColMac]);
        if (key.isEmpty()) {
            ++outcome.skipped;
            continue;
        }
        const std::shared_ptr<CredentialChange> change = store.forget(key);
        screen.waitFor(change->done);
        ++(change->succeeded ? outcome.changed : outcome.failed);
    }
    return outcome;
}

} // namespace kestrel

/*
 * Stores, deletes and picks device logins, with credentialKey tying an entry to its stored record.
 * Keeping and forgetting handle one entry at a time and count it as changed, failed or skipped.
 * DeviceLogins asks the store at most once, in its constructor; of() then chooses between the
 * current login, that lookup's result and the panel's login.
 */
#include "operations/kept_credentials.h"

namespace kestrel {

KeptCredentialsOutcome keepCredentialsInUse(const Connections &connections, CredentialStore &store, WaitPort &screen,
                                            const std::vector<DeviceEntry *> &entries)
{
    KeptCredentialsOutcome outcome;
    for (const DeviceEntry *entry : entries) {
        const QString key = credentialKey(*entry);
        const std::optional<DeviceCredentials> inUse = connections.credentialsInUse(*entry);
        if (key.isEmpty() || !inUse) {
            ++outcome.skipped;
            continue;
        }
        const std::shared_ptr<CredentialChange> change = store.keep(key, *inUse);
        // The wait precedes the reading of succeeded, so an entry is counted by its finished
        // change and the next one starts after it.
        screen.waitFor(change->done);
        ++(change->succeeded ? outcome.changed : outcome.failed);
    }
    return outcome;
}

DeviceLogins::DeviceLogins(const Connections &connections, WaitPort &screen, const std::vector<DeviceEntry *> &entries,
                           DeviceCredentials panel)
    : m_connections(connections)
    , m_panel(std::move(panel))
{
    // Without an available store m_kept stays empty, and of() gives the panel's login to a device
    // that is not logged in.
    CredentialStore *store = connections.credentialStore();
    if (!store || !store->available())
        return;
    std::vector<QString> keys;
    keys.reserve(entries.size());
    for (const DeviceEntry *entry : entries) {
        if (connections.credentialsInUse(*entry))
            continue; // logged in: of() gives its login, nothing to look up
        if (QString key = credentialKey(*entry); !key.isEmpty())
            keys.push_back(std::move(key));
    }
    if (keys.empty())
        return;
    const std::shared_ptr<CredentialLookup> lookup = store->lookup(keys);
    screen.waitFor(lookup->done);
    m_kept = std::move(lookup->found);
}

DeviceCredentials DeviceLogins::of(const DeviceEntry &entry) const
{
    // Asked afresh on each call, so a login made since the constructor ran wins over the kept one.
    // An entry logged in back then but not now was never looked up and gets the panel's.
    if (std::optional<DeviceCredentials> current = m_connections.credentialsInUse(entry))
        return std::move(*current);
    const auto it = m_kept.find(credentialKey(entry));
    return it != m_kept.end() ? it->second : m_panel;
}

KeptCredentialsOutcome forgetCredentials(CredentialStore &store, WaitPort &screen,
                                         const std::vector<DeviceEntry *> &entries)
{
    KeptCredentialsOutcome outcome;
    for (const DeviceEntry *entry : entries) {
        const QString key = credentialKey(*entry);
        // Three entries, one without a key and one refused by the store, end as changed 1, failed
        // 1, skipped 1.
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

#pragma once
// Per-device logins: a user name and password the operator kept for one device, looked up by
// its MAC before a connect. The desktop keeps them in its keyring (ui/keychain_store.h); tests
// and a desktop without a keyring use the in-memory store below. Nothing here writes a password
// to a file, a log or the settings.

#include "operations/screen.h"
#include "registry/device_table.h"

#include <QString>

#include <map>
#include <memory>
#include <vector>

namespace kestrel {

struct DeviceCredentials {
    QString user;
    QString password;

    bool operator==(const DeviceCredentials &) const = default;
};

/// The key of a device in the store: its MAC as twelve upper-case hex digits, whatever the
/// separators and case of `macText`. Empty when the text is not a MAC.
QString credentialKey(const QString &macText);
/// The key of a listed device, from the MAC its family reported (never from its row's text).
QString credentialKey(const DeviceEntry &entry);

/// A lookup under way. `found` is complete once `done` has fired; it is written only before.
struct CredentialLookup {
    Completion done;
    std::map<QString, DeviceCredentials> found; ///< by key; keys without credentials are absent
};

/// A change under way (keep or forget). `succeeded` is final once `done` has fired.
struct CredentialChange {
    Completion done;
    bool succeeded = false;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    /// False once the store knows that there is no keyring: nothing is kept, nothing found.
    virtual bool available() const = 0;
    /// Starts looking up the credentials kept for `keys` (credentialKey() forms). The
    /// user-interface thread waits for `done` with Screen::waitFor, which lets a keyring's
    /// answers in while the window paints; a store that knows the answers fires it at once.
    virtual std::shared_ptr<CredentialLookup> lookup(const std::vector<QString> &keys) = 0;
    /// Keeps (replaces) the credentials of `key`; waited for as lookup() is. It does not
    /// succeed without a keyring or when the keyring refuses.
    virtual std::shared_ptr<CredentialChange> keep(const QString &key, const DeviceCredentials &credentials) = 0;
    /// Removes what is kept for `key`; nothing kept is not a failure.
    virtual std::shared_ptr<CredentialChange> forget(const QString &key) = 0;
};

/// Keeps credentials in this process only, for tests. Its answers are ready at once.
class MemoryCredentialStore final : public CredentialStore {
public:
    bool available() const override { return m_available; }
    std::shared_ptr<CredentialLookup> lookup(const std::vector<QString> &keys) override;
    std::shared_ptr<CredentialChange> keep(const QString &key, const DeviceCredentials &credentials) override;
    std::shared_ptr<CredentialChange> forget(const QString &key) override;

    /// A desktop without a keyring: nothing is kept.
    void setAvailable(bool available) { m_available = available; }
    /// Keys looked up so far, in order (test hook).
    const std::vector<QString> &lookedUp() const { return m_lookedUp; }

private:
    bool m_available = true;
    std::map<QString, DeviceCredentials> m_kept;
    std::vector<QString> m_lookedUp;
};

} // namespace kestrel

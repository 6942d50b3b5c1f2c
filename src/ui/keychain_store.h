#pragma once
// Per-device credentials in the desktop's keyring (the Secret Service on a Linux desktop)
// through QtKeychain: one entry per device under the service "org.kestrel.Kestrel", keyed by
// the device's MAC, holding its user name and password. Nothing is ever written anywhere
// else: without a keyring nothing is kept (QtKeychain's plain-text fallback stays off).
//
// QtKeychain's jobs answer through the event loop. The connect waits for them with
// Screen::waitFor, which keeps the window painting without taking input. Answers are cached
// for the session (found and not found alike) and kept in step with keep and forget, so a
// later connect of the same devices asks the keyring nothing.

#include "operations/credential_store.h"

#include <QObject>

#include <map>
#include <optional>

namespace QKeychain {
class Job;
}

class KeychainStore final : public QObject, public kestrel::CredentialStore {
    Q_OBJECT
    Q_DISABLE_COPY(KeychainStore)

public:
    explicit KeychainStore(QObject *parent = nullptr);
    /// A store under another service name (tests keep their entries apart with it).
    explicit KeychainStore(const QString &service, QObject *parent = nullptr);
    ~KeychainStore() override;

    bool available() const override { return m_available; }
    std::shared_ptr<kestrel::CredentialLookup> lookup(const std::vector<QString> &keys) override;
    std::shared_ptr<kestrel::CredentialChange> keep(const QString &key,
                                                    const kestrel::DeviceCredentials &credentials) override;
    std::shared_ptr<kestrel::CredentialChange> forget(const QString &key) override;

    /// The service name entries are kept under.
    QString service() const { return m_service; }

    /// The secret of one entry and back; nothing for bytes that are not one.
    static QByteArray encode(const kestrel::DeviceCredentials &credentials);
    static std::optional<kestrel::DeviceCredentials> decode(const QByteArray &secret);

signals:
    /// The keyring turned out to be missing. Emitted once; from then on available() is false.
    void keyringMissing();

private:
    /// Notes a job's error that means there is no keyring at all.
    void noteError(const QKeychain::Job &job);

    QString m_service;
    bool m_available = true;
    /// What the keyring said for each key asked or changed this session; no value: nothing kept.
    std::map<QString, std::optional<kestrel::DeviceCredentials>> m_cache;
};

/*
 * Reads, writes and deletes device logins in the desktop's keyring through asynchronous QtKeychain
 * jobs. Each request returns a shared result at once, and its done is signalled when the keyring
 * has answered. Answers land in m_cache, where an entry without a value means the keyring holds no
 * usable login, so later lookups need no job. Failures other than a missing entry go through
 * noteError; once that finds no keyring, requests complete immediately without starting a job.
 */
#include "ui/keychain_store.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QJsonDocument>
#include <QJsonObject>

using namespace kestrel;

namespace {

const QString kService = QStringLiteral("org.kestrel.Kestrel");

/// Whether any keyring service QtKeychain speaks to is on the session bus or can be started
/// there. Asked only after a job failed: the library reports a missing service as a generic
/// error, and a keyring that is there but refused (a locked keyring whose prompt was dismissed,
/// say) must not count as missing.
bool keyringServiceReachable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QStringList names = {QStringLiteral("org.freedesktop.secrets"), QStringLiteral("org.kde.kwalletd6"),
                               QStringLiteral("org.kde.kwalletd5")};
    QDBusConnectionInterface *daemon = bus.interface();
    for (const QString &name : names)
        if (daemon->isServiceRegistered(name).value())
            return true;
    // A service that is not running yet still counts when the bus can start it on demand; if the
    // bus cannot list those, the keyring counts as unreachable.
    const QDBusReply<QStringList> activatable = daemon->call(QStringLiteral("ListActivatableNames"));
    if (!activatable.isValid())
        return false;
    for (const QString &name : names)
        if (activatable.value().contains(name))
            return true;
    return false;
}

/// Errors after which no later job can succeed either: nothing answers for the keyring.
bool meansNoKeyring(const QKeychain::Job &job)
{
    if (job.error() == QKeychain::NoBackendAvailable)
        return true;
    return job.error() == QKeychain::OtherError && !keyringServiceReachable();
}

} // namespace

KeychainStore::KeychainStore(QObject *parent) : KeychainStore(kService, parent) {}

KeychainStore::KeychainStore(const QString &service, QObject *parent) : QObject(parent), m_service(service) {}

KeychainStore::~KeychainStore() = default;

QByteArray KeychainStore::encode(const DeviceCredentials &credentials)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("user"), credentials.user},
                                     {QStringLiteral("password"), credentials.password}})
        .toJson(QJsonDocument::Compact);
}

std::optional<DeviceCredentials> KeychainStore::decode(const QByteArray &secret)
{
    const QJsonDocument doc = QJsonDocument::fromJson(secret);
    const QJsonObject object = doc.object();
    const QJsonValue user = object.value(QStringLiteral("user"));
    const QJsonValue password = object.value(QStringLiteral("password"));
    // Malformed JSON gives a null document and so an empty object, which makes it fine to check
    // only here. An empty user name is accepted, an empty password is not.
    if (!doc.isObject() || !user.isString() || !password.isString() || password.toString().isEmpty())
        return std::nullopt;
    return DeviceCredentials{user.toString(), password.toString()};
}

void KeychainStore::noteError(const QKeychain::Job &job)
{
    // Several jobs may fail for the same reason: if three reads find no keyring, the first clears
    // m_available and the other two return here, so keyringMissing is emitted once.
    if (!meansNoKeyring(job) || !m_available)
        return;
    m_available = false;
    m_cache.clear();
    emit keyringMissing();
}

std::shared_ptr<CredentialLookup> KeychainStore::lookup(const std::vector<QString> &keys)
{
    auto result = std::make_shared<CredentialLookup>();
    std::vector<QString> unknown;
    for (const QString &key : keys) {
        if (const auto it = m_cache.find(key); it != m_cache.end()) {
            // A cached entry without a value is neither reported as found nor asked for again.
            if (it->second)
                result->found.emplace(key, *it->second);
        } else if (!key.isEmpty()) {
            unknown.push_back(key);
        }
    }
    if (unknown.empty() || !m_available) {
        // Nothing is left to wait for, so the caller receives a result whose done is already
        // signalled.
        result->done.signal();
        return result;
    }
    // One job per device; the library runs them one after the other. The Completion counts
    // them down, so the waiting connect resumes once the last has answered.
    auto pending = std::make_shared<int>(static_cast<int>(unknown.size()));
    // A key listed twice gets two jobs, and pending counts both; emplace then keeps the first
    // login found.
    for (const QString &key : unknown) {
        auto *job = new QKeychain::ReadPasswordJob(m_service, this);
        job->setInsecureFallback(false);
        job->setKey(key);
        // The slot holds shared pointers to the result and the counter, so both outlive this
        // function and stay valid until the last job has answered.
        connect(job, &QKeychain::Job::finished, this, [this, result, pending, key](QKeychain::Job *finished) {
            const auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
            if (read->error() == QKeychain::NoError) {
                QByteArray secret = read->binaryData();
                const std::optional<DeviceCredentials> credentials = decode(secret);
                secret.fill('\0');
                // A secret that does not decode is cached as no login, just like a missing entry.
                m_cache[key] = credentials;
                if (credentials)
                    result->found.emplace(key, *credentials);
            } else if (read->error() == QKeychain::EntryNotFound) {
                m_cache[key] = std::nullopt;
            } else {
                noteError(*read); // anything else is asked again next time
            }
            // Failures count down too, otherwise one refused key would leave the waiting connect
            // hanging. With three unknown keys, the third answer signals done, whatever the
            // outcomes were.
            if (--*pending == 0)
                result->done.signal();
        });
        job->start();
    }
    return result;
}

std::shared_ptr<CredentialChange> KeychainStore::keep(const QString &key, const DeviceCredentials &credentials)
{
    auto result = std::make_shared<CredentialChange>();
    if (!m_available || key.isEmpty()) {
        result->done.signal();
        return result;
    }
    auto *job = new QKeychain::WritePasswordJob(m_service, this);
    // With the fallback off, the write fails when there is no keyring instead of leaving the
    // password in a plain settings file.
    job->setInsecureFallback(false);
    job->setKey(key);
    QByteArray secret = encode(credentials);
    job->setBinaryData(secret);
    secret.fill('\0');
    connect(job, &QKeychain::Job::finished, this, [this, result, key, credentials](QKeychain::Job *finished) {
        if (finished->error() == QKeychain::NoError) {
            // The cache changes only once the keyring has confirmed the write, so until then a
            // lookup still gives the earlier answer.
            m_cache[key] = credentials;
            result->succeeded = true;
        } else {
            m_cache.erase(key); // the keyring's state is unknown now: ask it next time
            noteError(*finished);
        }
        result->done.signal();
    });
    job->start();
    return result;
}

std::shared_ptr<CredentialChange> KeychainStore::forget(const QString &key)
{
    auto result = std::make_shared<CredentialChange>();
    if (!m_available || key.isEmpty()) {
        result->done.signal();
        return result;
    }
    auto *job = new QKeychain::DeletePasswordJob(m_service, this);
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this, result, key](QKeychain::Job *finished) {
        // An entry that was not there counts as success, since the login is gone either way.
        if (finished->error() == QKeychain::NoError || finished->error() == QKeychain::EntryNotFound) {
            // Storing an empty value rather than erasing the key records the absence, so the next
            // lookup does not ask the keyring.
            m_cache[key] = std::nullopt;
            result->succeeded = true;
        } else {
            m_cache.erase(key);
            noteError(*finished);
        }
        result->done.signal();
    });
    job->start();
    return result;
}

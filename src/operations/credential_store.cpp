/*
 * Reduces the text of a MAC to one key form and keeps logins under such keys in a map that lives
 * only as long as the store. Lookup, keep and forget finish their work before they return, so the
 * completion in each result has already fired when the caller receives it. While the store is
 * unavailable they still fire it, but find and change nothing.
 */
#include "operations/credential_store.h"

namespace kestrel {

QString credentialKey(const QString &macText)
{
    QString key;
    key.reserve(12);
    for (const QChar c : macText.trimmed()) {
        if (c == QLatin1Char(':') || c == QLatin1Char('-'))
            continue;
        const QChar upper = c.toUpper();
        // isDigit() holds for any Unicode decimal digit; the 0x80 bound is what turns a full-width
        // zero away.
        if (!(upper.isDigit() && upper.unicode() < 0x80) && !(upper >= QLatin1Char('A') && upper <= QLatin1Char('F')))
            return QString();
        key += upper;
    }
    return key.size() == 12 ? key : QString();
}

QString credentialKey(const DeviceEntry &entry)
{
    return credentialKey(entry.device().macText());
}

std::shared_ptr<CredentialLookup> MemoryCredentialStore::lookup(const std::vector<QString> &keys)
{
    auto result = std::make_shared<CredentialLookup>();
    for (const QString &key : keys) {
        // Noted even while the store is unavailable, and again for a repeated key.
        m_lookedUp.push_back(key);
        if (const auto it = m_kept.find(key); m_available && it != m_kept.end())
            result->found.emplace(key, it->second);
    }
    result->done.signal();
    return result;
}

std::shared_ptr<CredentialChange> MemoryCredentialStore::keep(const QString &key, const DeviceCredentials &credentials)
{
    auto result = std::make_shared<CredentialChange>();
    if (m_available && !key.isEmpty()) {
        m_kept[key] = credentials;
        result->succeeded = true;
    }
    result->done.signal();
    return result;
}

std::shared_ptr<CredentialChange> MemoryCredentialStore::forget(const QString &key)
{
    auto result = std::make_shared<CredentialChange>();
    if (m_available) {
        m_kept.erase(key);
        result->succeeded = true;
    }
    result->done.signal();
    return result;
}

} // namespace kestrel

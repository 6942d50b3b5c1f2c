#pragma once
// Parts of an SDK device's login kept apart from the device object: the login fields the
// credentials are copied into, and the marker a login of many devices sets while the library
// logs a device in without its lock held.

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrel {

inline constexpr std::size_t kSdkUserFieldSize = 32;
inline constexpr std::size_t kSdkPasswordFieldSize = 16;

/// A user name and password as the login fields hold them: in the code page, zero-filled.
struct SdkCredentialFields {
    char user[kSdkUserFieldSize];
    char password[kSdkPasswordFieldSize];
    /// Both are given and fit their fields in the code page.
    bool usable;

    SdkCredentialFields(const QString &u, const QString &p);
    /// Copies both fields into a device's own.
    void storeInto(char (&userField)[kSdkUserFieldSize], char (&passwordField)[kSdkPasswordFieldSize]) const;
};

/// True when the user name and password fit the login fields (31 and 15 bytes in the code page).
bool sdkCredentialsFit(const QString &user, const QString &password);

/// Whether a login of many devices has taken the device and not yet settled it. Guarded by the
/// device's m_lock: every call but notifySettled is made with it held.
class SdkLoginGate {
public:
    /// Takes `lock` once no login of many devices has the device in flight.
    std::unique_lock<std::mutex> lockSettled(std::mutex &lock) const
    {
        std::unique_lock held(lock);
        m_settled.wait(held, [this] { return !m_inFlight; });
        return held;
    }
    bool inFlight() const { return m_inFlight; }
    void setInFlight(bool inFlight) { m_inFlight = inFlight; }
    /// Wakes the threads waiting in lockSettled; called after letting go of the lock.
    void notifySettled() const { m_settled.notify_all(); }

private:
    bool m_inFlight = false;
    mutable std::condition_variable m_settled; ///< with the device's m_lock: m_inFlight went false
};

} // namespace kestrel

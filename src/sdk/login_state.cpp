/*
 * Converts a login's user name and password into fixed-size code-page fields, or only tests that
 * they fit.
 */
#include "sdk/login_state.h"

#include "platform/codepage.h"

#include <cstring>

namespace kestrel {

// The chain stops at the first failure and leaves later fields unwritten, so check usable before
// storeInto.
SdkCredentialFields::SdkCredentialFields(const QString &u, const QString &p)
    : usable(!u.isEmpty() && !p.isEmpty() && copyToField(u, user, sizeof user) &&
             copyToField(p, password, sizeof password))
{
}

void SdkCredentialFields::storeInto(char (&userField)[kSdkUserFieldSize],
                                    char (&passwordField)[kSdkPasswordFieldSize]) const
{
    std::memcpy(userField, user, sizeof userField);
    std::memcpy(passwordField, password, sizeof passwordField);
}

bool sdkCredentialsFit(const QString &user, const QString &password)
{
    // Scratch buffers: only the copies' success matters; emptiness isn't tested separately here.
    char userField[kSdkUserFieldSize];
    char passwordField[kSdkPasswordFieldSize];
    return copyToField(user, userField, sizeof userField) && copyToField(password, passwordField, sizeof passwordField);
}

} // namespace kestrel

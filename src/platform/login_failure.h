#pragma once
// Why a login failed, as both device libraries tell it apart.

#include <cstdint>

namespace kestrel {

enum class LoginFailure : std::uint8_t {
    None,             ///< logged in, or no login tried yet
    WrongCredentials, ///< the device knows no such user, or the password is wrong
    Timeout,          ///< no connection, or no answer to the login, in time
    Refused,          ///< the device takes no login now
    Unreachable,      ///< no connection: nothing listens, or no route to the address
    Other,            ///< a garbled answer, or something on this side
};

} // namespace kestrel

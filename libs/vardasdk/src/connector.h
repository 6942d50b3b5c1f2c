#pragma once
// Opening one login's TCP connection: connect with a per-try wait, then the challenge-response
// login (auth.h). Runs on the calling thread and blocks for at most tries x wait; the socket is
// handed to the event thread only once logged in.

#include "frame.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vardasdk {

enum class LoginOutcome {
    Ok,
    BadArgument,   ///< address is not a dotted IPv4 address, or user too long
    Unreachable,   ///< no connection in any try, none of them for want of time
    Timeout,       ///< no connection or no login answer within the wait (the last try's)
    Denied,        ///< wrong user or password (not retried)
    Refused,       ///< the device refuses logins (not retried)
    ProtocolError, ///< garbage, early close or a failed device proof
};

struct LoginResult {
    LoginOutcome outcome = LoginOutcome::Unreachable;
    int fd = -1;                        ///< connected, non-blocking socket when Ok
    std::vector<std::uint8_t> leftover; ///< bytes received after the login reply
    wire::LoginReply info;
};

/// Connects and logs in; on failure no socket is left open.
LoginResult connectAndLogin(const std::string &address, std::uint16_t port, const std::string &user,
                            const std::string &password, std::chrono::milliseconds wait, unsigned tries);

} // namespace vardasdk

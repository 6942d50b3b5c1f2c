#pragma once
// Opening logins' TCP connections: connect with a per-try wait, then the challenge-response
// login (auth.h). Runs on the calling thread and blocks for at most tries x wait; any number of
// logins go on at once over one epoll set, each step taken as its socket is ready. A socket is
// handed to the event thread only once logged in.

#include "frame.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
    std::vector<std::uint8_t> leftover; ///< bytes received after the login reply (and not taken here)
    wire::LoginReply info;
    /// The configuration record's body (after the result code) when the target asked for it and
    /// the device answered Ok within a connect wait of the login.
    std::optional<std::vector<std::uint8_t>> config;
    std::uint32_t lastSeq = 1; ///< the last request number used on the connection
};

struct LoginTarget {
    std::string address;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    bool readConfig = false; ///< ask for the configuration record right after the login
};

/// Called as soon as the login of target `index` has succeeded (and its configuration record,
/// when asked for, has come or its wait ran out), on the calling thread, while the others go on.
/// It may take the socket and the bytes out of `result`.
using LoggedIn = std::function<void(std::size_t index, LoginResult &result)>;

/// Connects and logs in to every target at once; one result per target, in order. Each target
/// has its own tries, and each try its own wait. On failure no socket is left open.
std::vector<LoginResult> connectAndLoginMany(const std::vector<LoginTarget> &targets, std::chrono::milliseconds wait,
                                             unsigned tries, const LoggedIn &loggedIn = {});

/// Connects and logs in to one device; on failure no socket is left open.
LoginResult connectAndLogin(const std::string &address, std::uint16_t port, const std::string &user,
                            const std::string &password, std::chrono::milliseconds wait, unsigned tries);

} // namespace vardasdk

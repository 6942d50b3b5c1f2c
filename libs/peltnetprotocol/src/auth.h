#pragma once
// Login proofs of the peltnetprotocol session: the password never travels. Both sides draw a
// 16-byte nonce; the client proves knowledge of the password with
//   HMAC-SHA256(key = password, "PELT-LOGIN-1"  | userLen u8 | user | clientNonce | deviceNonce)
// and the device answers a successful login with
//   HMAC-SHA256(key = password, "PELT-DEVICE-1" | userLen u8 | user | clientNonce | deviceNonce)
// so the client knows it reached a device that holds the same password.

#include "wire.h"

#include <string_view>

namespace pelt::auth {

enum class Role { Client, Device };

/// Empty optional only if the crypto library fails or user is longer than wire::kMaxUser.
std::optional<wire::Proof> proof(Role role, std::string_view password, std::string_view user,
                                 const wire::Nonce &clientNonce, const wire::Nonce &deviceNonce);

/// Constant-time comparison.
bool proofsEqual(const wire::Proof &a, const wire::Proof &b);

/// Cryptographically random bytes; false when the generator is unavailable.
bool randomNonce(wire::Nonce &out);
bool randomU32(std::uint32_t &out);

} // namespace pelt::auth

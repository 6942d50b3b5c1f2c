#pragma once
// Challenge-response login of the vardasdk protocol. The password never travels: the device
// sends a random nonce, the client answers with a keyed digest over both nonces and the user
// name, and the device proves it knows the password too by a digest over the nonces in the
// other order. Both are HMAC-SHA256 keyed with the password bytes (docs/vardasdk-protocol.md).

#include "frame.h"

#include <string_view>

namespace vardasdk::auth {

/// Fills `nonce` from the system's cryptographic random source; false if it is unavailable.
bool randomNonce(wire::Nonce &nonce);

/// HMAC-SHA256(password, "vardasdk-login" | deviceNonce | clientNonce | user)
wire::Digest loginDigest(std::string_view password, const wire::Nonce &deviceNonce,
                         const wire::Nonce &clientNonce, std::string_view user);

/// HMAC-SHA256(password, "vardasdk-device" | clientNonce | deviceNonce)
wire::Digest deviceProof(std::string_view password, const wire::Nonce &deviceNonce,
                         const wire::Nonce &clientNonce);

/// Constant-time comparison.
bool digestEqual(const wire::Digest &a, const wire::Digest &b);

} // namespace vardasdk::auth

/*
 * Builds the login protocol's keyed digests and compares them. loginDigest() and deviceProof()
 * each assemble a label and the two nonces into one byte string, which hmac() keys with the
 * password. No state is kept between calls, so the same inputs give the same digest.
 */
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace vardasdk::auth {

namespace {

wire::Digest hmac(std::string_view key, const std::vector<std::uint8_t> &message)
{
    wire::Digest out{};
    unsigned int length = 0;
    // HMAC() wants a non-null key pointer even for an empty password.
    static const unsigned char kEmpty = 0;
    const void *keyData = key.empty() ? static_cast<const void *>(&kEmpty) : key.data();
    if (!HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), message.data(), message.size(), out.data(),
              &length) ||
        length != out.size())
        out.fill(0);
    return out;
}

void append(std::vector<std::uint8_t> &out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

bool randomNonce(wire::Nonce &nonce)
{
    // RAND_bytes reports failure as 0 or -1, so a plain truth test would take -1 for success.
    return RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
}

wire::Digest loginDigest(std::string_view password, const wire::Nonce &deviceNonce, const wire::Nonce &clientNonce,
                         std::string_view user)
{
    std::vector<std::uint8_t> message;
    append(message, "vardasdk-login");
    message.insert(message.end(), deviceNonce.begin(), deviceNonce.end());
    message.insert(message.end(), clientNonce.begin(), clientNonce.end());
    // The user name has no length prefix: it comes last, after a fixed label and two fixed-size
    // nonces, so the message splits in only one way.
    append(message, user);
    return hmac(password, message);
}

wire::Digest deviceProof(std::string_view password, const wire::Nonce &deviceNonce, const wire::Nonce &clientNonce)
{
    std::vector<std::uint8_t> message;
    append(message, "vardasdk-device");
    // Label and nonce order are part of the protocol; changing either here alone breaks agreement
    // with the device.
    message.insert(message.end(), clientNonce.begin(), clientNonce.end());
    message.insert(message.end(), deviceNonce.begin(), deviceNonce.end());
    return hmac(password, message);
}

bool digestEqual(const wire::Digest &a, const wire::Digest &b)
{
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace vardasdk::auth

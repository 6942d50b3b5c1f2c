/*
 * Computes the HMAC-SHA256 login proofs of both sides, compares them, and draws the random values
 * a login needs, all through OpenSSL. A caller has to look at the empty optional or the false
 * result before it uses an output.
 */
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace pelt::auth {

std::optional<wire::Proof> proof(Role role, std::string_view password, std::string_view user,
                                 const wire::Nonce &clientNonce, const wire::Nonce &deviceNonce)
{
    if (user.size() > wire::kMaxUser)
        return std::nullopt;
    // The fixed part is at most 46 bytes (13 of label, 1 of length, 32 of nonces), so 64 leaves
    // room beside the longest user.
    wire::Writer message(64 + wire::kMaxUser);
    message.text(role == Role::Client ? std::string_view("PELT-LOGIN-1") : std::string_view("PELT-DEVICE-1"));
    // The length byte fixes where the user ends and the nonces begin.
    message.u8(static_cast<std::uint8_t>(user.size()));
    message.text(user);
    message.bytes(clientNonce);
    message.bytes(deviceNonce);
    if (!message.ok())
        return std::nullopt;

    // HMAC wants a non-null key pointer even for an empty password.
    static const unsigned char kEmpty = 0;
    const void *key = password.empty() ? static_cast<const void *>(&kEmpty) : password.data();
    wire::Proof out{};
    unsigned int outLen = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(password.size()), message.data().data(), message.data().size(),
             out.data(), &outLen) == nullptr ||
        outLen != out.size())
        return std::nullopt;
    return out;
}

bool proofsEqual(const wire::Proof &a, const wire::Proof &b)
{
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool randomNonce(wire::Nonce &out)
{
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool randomU32(std::uint32_t &out)
{
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1)
        return false;
    // First byte most significant: 01 02 03 04 gives 0x01020304.
    out = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return true;
}

} // namespace pelt::auth

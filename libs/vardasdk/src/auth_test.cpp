/*
 * Checks the digest functions against fixed vectors, then their sensitivity to each input, then
 * the nonce source. The fixed cases use counting nonces from sequence() so that results are
 * repeatable, and hex() makes a mismatch readable.
 */
#include "auth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vardasdk::auth {
namespace {

// Counts up from `first`, wrapping past 255: sequence(32) starts 32, 33, 34.
wire::Nonce sequence(std::uint8_t first)
{
    wire::Nonce n{};
    for (std::size_t i = 0; i < n.size(); ++i)
        n[i] = static_cast<std::uint8_t>(first + i);
    return n;
}

std::string hex(const wire::Digest &d)
{
    std::string out;
    // Two hex digits plus the terminating NUL; %02x keeps the leading zero, so 0x0a gives "0a".
    char byte[3];
    for (std::uint8_t b : d) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        out += byte;
    }
    return out;
}

// Expected values from an independent HMAC-SHA256 implementation over the documented messages.
TEST(AuthTest, DigestsMatchTheDocumentedConstruction)
{
    const wire::Nonce device = sequence(0);
    // Differs from the device nonce, so swapping the two inside a digest would change the result.
    const wire::Nonce client = sequence(32);
    EXPECT_EQ(hex(loginDigest("135790", device, client, "admin")),
              "e46b8d5d2616a04d6241aab364cd8a322f256607fa445fce65d0fe4e7a641dc5");
    EXPECT_EQ(hex(deviceProof("135790", device, client)),
              "53d9a7dfbe9733115e9816acb913272e9c2d21906e061432734e392b23b15b1c");
    // An empty password is still a valid key, of length 0.
    EXPECT_EQ(hex(loginDigest("", device, client, "admin")),
              "5cfd2ceb25fef64ab02ca2e4780095a142b2ca5490e724031d43aa9bc8e1ed06");
}

TEST(AuthTest, EveryInputChangesTheLoginDigest)
{
    const wire::Nonce device = sequence(0);
    const wire::Nonce client = sequence(32);
    const wire::Digest base = loginDigest("135790", device, client, "admin");
    EXPECT_FALSE(digestEqual(base, loginDigest("135791", device, client, "admin")));
    EXPECT_FALSE(digestEqual(base, loginDigest("135790", sequence(1), client, "admin")));
    EXPECT_FALSE(digestEqual(base, loginDigest("135790", device, sequence(33), "admin")));
    EXPECT_FALSE(digestEqual(base, loginDigest("135790", device, client, "admim")));
    // The device's proof can never be replayed as a client login, nor the reverse.
    EXPECT_FALSE(digestEqual(base, deviceProof("135790", device, client)));
    // Identical inputs must match, or the checks above would pass even if digestEqual() always
    // returned false.
    EXPECT_TRUE(digestEqual(base, loginDigest("135790", device, client, "admin")));
}

TEST(AuthTest, NoncesAreFresh)
{
    // Both start zeroed, so a randomNonce() that returned true without writing would fail the last
    // check.
    wire::Nonce a{}, b{};
    ASSERT_TRUE(randomNonce(a));
    ASSERT_TRUE(randomNonce(b));
    EXPECT_NE(a, b);
}

} // namespace
} // namespace vardasdk::auth

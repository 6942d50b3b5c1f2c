/*
 * Checks the login proofs against fixed HMAC values, then their sensitivity to each input, the
 * limit on the user's length and the randomness of nonces. The proof tests use counting nonces, so
 * their results are repeatable.
 */
#include "auth.h"

#include <gtest/gtest.h>

#include <string>

namespace pelt::auth {
namespace {

// Counts up from first: sequence(0) holds 0 to 15 and sequence(16) holds 16 to 31, so a swap of
// the two nonces would show in the fixed values.
wire::Nonce sequence(std::uint8_t first)
{
    wire::Nonce n{};
    for (std::size_t i = 0; i < n.size(); ++i)
        n[i] = static_cast<std::uint8_t>(first + i);
    return n;
}

// Two lower-case digits a byte, high half first, to match the expected texts: 0x4E becomes "4e".
std::string hex(const wire::Proof &p)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : p) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

TEST(AuthTest, ProofsMatchIndependentlyComputedHmac)
{
    // Expected values computed with Python's hmac module over the documented message layout.
    struct Row {
        const char *name;
        Role role;
        const char *password;
        const char *user;
        const char *expected;
    } rows[] = {
        {"client", Role::Client, "135790", "admin",
         "437dd953f726091ea22aa24b5d3660b449d42e2a59adda9b72219993cf435357"},
        {"device", Role::Device, "135790", "admin",
         "b8a79e0e7571b9c1b94b10f01f754d3e6a054e2378123f46c18a49c2e746d66a"},
        {"empty_password_and_user", Role::Client, "", "",
         "4e3680b6fcf088e439261d5ff863cdb23e0da2a68dbdea76fcaaec3b15fbc3a7"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto p = proof(row.role, row.password, row.user, sequence(0), sequence(16));
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(hex(*p), row.expected);
    }
}

// Each entry differs from the base in one input: password, user, client nonce, device nonce, then
// role.
TEST(AuthTest, AnyChangedInputChangesTheProof)
{
    const auto base = proof(Role::Client, "secret", "admin", sequence(0), sequence(16));
    ASSERT_TRUE(base);
    const std::optional<wire::Proof> others[] = {
        proof(Role::Client, "secreT", "admin", sequence(0), sequence(16)),
        proof(Role::Client, "secret", "admin2", sequence(0), sequence(16)),
        proof(Role::Client, "secret", "admin", sequence(1), sequence(16)),
        proof(Role::Client, "secret", "admin", sequence(0), sequence(17)),
        proof(Role::Device, "secret", "admin", sequence(0), sequence(16)),
    };
    for (const auto &other : others) {
        ASSERT_TRUE(other);
        EXPECT_FALSE(proofsEqual(*base, *other));
    }
    // Equal inputs must give equal proofs, otherwise the inequalities above would prove nothing.
    EXPECT_TRUE(proofsEqual(*base, *proof(Role::Client, "secret", "admin", sequence(0), sequence(16))));
}

TEST(AuthTest, OverlongUserHasNoProof)
{
    // One character over the limit is refused, not cut.
    EXPECT_FALSE(proof(Role::Client, "pw", std::string(wire::kMaxUser + 1, 'u'), sequence(0), sequence(16)));
}

TEST(AuthTest, NoncesDiffer)
{
    wire::Nonce a{}, b{};
    ASSERT_TRUE(randomNonce(a));
    ASSERT_TRUE(randomNonce(b));
    // Two 16-byte draws agree by chance once in 2^128, so equality means the buffers were not
    // filled.
    EXPECT_NE(a, b);
}

} // namespace
} // namespace pelt::auth

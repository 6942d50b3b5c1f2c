/*
 * Tests the choice of the discovery target and the broadcast check. The target's texts are passed
 * in directly, so the process environment plays no part.
 */
#include "config.h"

#include <gtest/gtest.h>

namespace pelt {
namespace {

// The rows cover unset, valid and unreadable texts. An empty text counts as set and is refused,
// and the ports are tried at 1 and just outside the range, at 0 and 65536.
TEST(ConfigTest, DiscoveryTargetFromEnvironmentTexts)
{
    struct Row {
        const char *name;
        const char *address;
        const char *port;
        bool ok;
        // Compared only when ok is true; the refused rows hold zeros as fillers.
        std::uint32_t expectedAddress;
        std::uint16_t expectedPort;
    } rows[] = {
        {"unset_means_broadcast_default_port", nullptr, nullptr, true, 0xFFFFFFFFu, 27170},
        {"loopback", "127.0.0.1", nullptr, true, 0x7F000001u, 27170},
        {"loopback_and_port", "127.0.0.1", "40000", true, 0x7F000001u, 40000},
        {"namespace_broadcast", "198.18.255.255", "1", true, 0xC612FFFFu, 1},
        {"mistyped_address", "127.0.0.l", nullptr, false, 0, 0},
        {"empty_address", "", nullptr, false, 0, 0},
        {"zero_address", "0.0.0.0", nullptr, false, 0, 0},
        {"port_zero", "127.0.0.1", "0", false, 0, 0},
        {"port_too_big", "127.0.0.1", "65536", false, 0, 0},
        {"port_with_blank", "127.0.0.1", "4000 ", false, 0, 0},
        {"port_empty", "127.0.0.1", "", false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DiscoveryTarget target;
        std::string error;
        ASSERT_EQ(resolveDiscoveryTarget(row.address, row.port, target, error), row.ok);
        if (row.ok) {
            EXPECT_EQ(target.address, row.expectedAddress);
            EXPECT_EQ(target.port, row.expectedPort);
        } else {
            // A refusal has to come with a message.
            EXPECT_FALSE(error.empty());
        }
    }
}

// Needs no particular network: the limited broadcast address is decided without looking at the
// interfaces.
TEST(ConfigTest, OnlyBroadcastAddressesCountAsBroadcast)
{
    EXPECT_TRUE(isBroadcastAddress(0xFFFFFFFFu));
    EXPECT_FALSE(isBroadcastAddress(0x7F000001u));
    EXPECT_FALSE(isBroadcastAddress(0x7FFFFFFFu)); // loopback has no broadcast address
}

} // namespace
} // namespace pelt

/*
 * Tables of dotted addresses drive the plan checks, the predicates, the sequence and the
 * assignment, and each row carries the result it expects. The texts go through parseIpv4 on the
 * way in, and sequence results come back through ipv4Text for comparison, so a fault in either
 * codec function shows up here as well. The expectations are non-fatal, so one bad row does not
 * hide the rows after it; the messages or a trace name the row that failed. Message ids are also
 * looked up in the string table, so a refusal without a text fails too.
 */
#include "codec/address_check.h"

#include "codec/packet_codec.h"
#include "platform/string_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrel;

namespace {

std::uint32_t ip(const char *text)
{
    const auto v = parseIpv4(QString::fromLatin1(text));
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(0);
}

// One plan as dotted text with the first error it must give; None marks a plan that must be
// accepted.
struct PlanCase {
    const char *start;
    const char *mask;
    const char *gateway;
    AddressPlanError error;
};

} // namespace

TEST(AddressPlan, ChecksInOrder)
{
    const PlanCase cases[] = {
        // Usable plans.
        {"192.168.1.64", "255.255.255.0", "192.168.1.1", AddressPlanError::None},
        {"192.168.1.64", "255.255.255.0", "0.0.0.0", AddressPlanError::None},
        {"10.0.3.2", "255.255.0.0", "10.0.0.1", AddressPlanError::None},
        {"198.18.10.250", "255.255.255.0", "198.18.10.1", AddressPlanError::None},
        {"172.16.0.130", "255.255.255.128", "172.16.0.129", AddressPlanError::None},
        {"1.2.3.4", "128.0.0.0", "0.0.0.0", AddressPlanError::None},
        {"223.255.255.254", "255.255.255.0", "0.0.0.0", AddressPlanError::None},
        // Start address: not unicast.
        {"224.0.0.10", "0.0.0.0", "255.255.255.255", AddressPlanError::StartNotUnicast},
        {"239.1.1.10", "255.255.255.0", "0.0.0.0", AddressPlanError::StartNotUnicast},
        {"240.0.0.10", "255.255.255.0", "0.0.0.0", AddressPlanError::StartNotUnicast},
        {"127.0.0.10", "255.0.0.0", "0.0.0.0", AddressPlanError::StartNotUnicast},
        {"0.1.2.3", "255.255.255.0", "0.0.0.0", AddressPlanError::StartNotUnicast},
        {"255.255.255.255", "255.255.255.0", "0.0.0.0", AddressPlanError::StartNotUnicast},
        // Start address: last octet 0, 1 or 255.
        {"192.168.1.0", "255.255.0.0", "0.0.0.0", AddressPlanError::StartLastOctet},
        {"192.168.1.1", "255.255.255.0", "0.0.0.0", AddressPlanError::StartLastOctet},
        {"192.168.1.255", "255.255.0.0", "0.0.0.0", AddressPlanError::StartLastOctet},
        // Mask.
        {"192.168.1.64", "0.0.0.0", "0.0.0.0", AddressPlanError::MaskNotContiguous},
        {"192.168.1.64", "255.0.255.0", "0.0.0.0", AddressPlanError::MaskNotContiguous},
        {"192.168.1.64", "255.255.255.1", "0.0.0.0", AddressPlanError::MaskNotContiguous},
        {"192.168.1.64", "0.255.255.255", "0.0.0.0", AddressPlanError::MaskNotContiguous},
        // Start address: network or broadcast address of its subnet.
        {"192.168.1.64", "255.255.255.192", "0.0.0.0", AddressPlanError::StartNotHost},
        {"192.168.1.127", "255.255.255.128", "0.0.0.0", AddressPlanError::StartNotHost},
        {"192.168.1.64", "255.255.255.255", "0.0.0.0", AddressPlanError::StartNotHost},
        {"192.168.1.64", "255.255.255.254", "0.0.0.0", AddressPlanError::StartNotHost},
        // Gateway outside the new subnet, or its network or broadcast address.
        {"192.168.1.64", "255.255.255.0", "192.168.2.1", AddressPlanError::GatewayNotUsable},
        {"192.168.1.64", "255.255.255.0", "255.255.255.255", AddressPlanError::GatewayNotUsable},
        {"192.168.1.64", "255.255.255.0", "192.168.1.0", AddressPlanError::GatewayNotUsable},
        {"192.168.1.64", "255.255.255.0", "192.168.1.255", AddressPlanError::GatewayNotUsable},
        {"172.16.0.130", "255.255.255.128", "172.16.0.1", AddressPlanError::GatewayNotUsable},
        {"1.2.3.4", "128.0.0.0", "127.0.0.1", AddressPlanError::GatewayNotUsable},
    };
    for (const PlanCase &c : cases) {
        const AddressPlanCheck check = checkAddressPlan(ip(c.start), ip(c.mask), ip(c.gateway));
        EXPECT_EQ(check.error, c.error) << c.start << " " << c.mask << " " << c.gateway;
        EXPECT_EQ(check.ok(), c.error == AddressPlanError::None) << c.start;
        // A usable plan must leave the message id at 0, while a refused one must name an id that
        // has a text.
        if (check.ok()) {
            EXPECT_EQ(check.messageId, 0) << c.start;
        } else {
            EXPECT_FALSE(loadString(check.messageId).isEmpty()) << c.start;
        }
    }
}

// Ties each error to its message id, which the table above does not do: there a swapped pair of
// ids would still pass, as any text that is not empty is accepted.
TEST(AddressPlan, EveryRefusalNamesItsOwnText)
{
    const struct {
        const char *start, *mask, *gateway;
        int messageId;
    } cases[] = {
        {"224.0.0.10", "255.255.255.0", "0.0.0.0", str::StartAddressNotUnicast},
        {"10.0.0.1", "255.255.255.0", "0.0.0.0", str::AddressNotAllowed},
        {"10.0.0.9", "0.0.0.0", "0.0.0.0", str::MaskNotContiguous},
        {"10.0.0.8", "255.255.255.248", "0.0.0.0", str::StartAddressNotHost},
        {"10.0.0.9", "255.255.255.0", "10.0.1.1", str::GatewayNotInSubnet},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checkAddressPlan(ip(c.start), ip(c.mask), ip(c.gateway)).messageId, c.messageId) << c.start;
    // Compares each pair of texts once. Different ids could still share the same wording, and then
    // two refusals would look alike to whoever reads them.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        for (std::size_t j = i + 1; j < std::size(cases); ++j)
            EXPECT_NE(loadString(cases[i].messageId), loadString(cases[j].messageId)) << i << " " << j;
}

TEST(AddressPlan, PredicatesAtTheirEdges)
{
    const struct {
        const char *address;
        bool unicast;
    } unicast[] = {{"0.0.0.0", false},   {"0.255.255.255", false}, {"1.0.0.0", true},
                   {"126.255.255.255", true}, {"127.0.0.1", false}, {"128.0.0.1", true},
                   {"223.255.255.255", true}, {"224.0.0.0", false}, {"255.255.255.255", false}};
    for (const auto &c : unicast)
        EXPECT_EQ(isUnicastAddress(ip(c.address)), c.unicast) << c.address;

    for (int bits = 1; bits <= 32; ++bits) {
        // Shifting a 32-bit value by 32 is undefined, so the full mask is written out. For 24 bits
        // the shift leaves 0xFF, and inverting it gives 255.255.255.0.
        const std::uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
        EXPECT_TRUE(isContiguousMask(mask)) << bits;
        // The two XORs clear the lowest one of the mask and set the bit below it, which leaves a
        // hole: 24 bits turn 0xFFFFFF00 into 0xFFFFFE80. A 32-bit mask has no bit below its
        // lowest, and 31 - bits would be a negative shift.
        if (bits < 32) {
            EXPECT_FALSE(isContiguousMask(mask ^ (1u << (32 - bits)) ^ (1u << (31 - bits)))) << bits;
        }
    }
    EXPECT_FALSE(isContiguousMask(0));
}

TEST(AddressPlan, SequenceStaysUnicastAndInsideTheSubnet)
{
    const struct {
        const char *start;
        const char *mask;
        std::vector<const char *> addresses; ///< every address handed out, in order
    } cases[] = {
        {"192.168.1.250", "255.255.255.0", {"192.168.1.250", "192.168.1.251", "192.168.1.252", "192.168.1.253",
                                            "192.168.1.254"}},
        {"192.168.1.254", "255.255.255.0", {"192.168.1.254"}},
        // No carry into the third octet, even where the subnet would allow it.
        {"10.0.3.252", "255.255.0.0", {"10.0.3.252", "10.0.3.253", "10.0.3.254"}},
        // A /26 ends before its broadcast address .127.
        {"172.16.0.123", "255.255.255.192", {"172.16.0.123", "172.16.0.124", "172.16.0.125", "172.16.0.126"}},
        // A /30 holds two hosts.
        {"10.1.1.5", "255.255.255.252", {"10.1.1.5", "10.1.1.6"}},
    };
    for (const auto &c : cases) {
        std::vector<QString> got;
        // A sequence has at most 253 addresses, last octets 2 to 254, so 300 positions run past
        // its end from any start that the plan check accepts.
        for (int n = 0; n < 300; ++n) {
            const auto address = sequenceAddress(ip(c.start), ip(c.mask), n);
            if (!address) {
                // Once none is left, none follows.
                for (int m = n + 1; m < 300; ++m)
                    EXPECT_FALSE(sequenceAddress(ip(c.start), ip(c.mask), m).has_value()) << c.start << " " << m;
                // Leaving here keeps only the addresses before the first gap, and the loop above
                // has already covered the remaining positions.
                break;
            }
            EXPECT_TRUE(isHostAddress(*address, ip(c.mask)));
            got.push_back(ipv4Text(*address));
        }
        std::vector<QString> expected;
        for (const char *a : c.addresses)
            expected.push_back(QString::fromLatin1(a));
        EXPECT_EQ(got, expected) << c.start << " " << c.mask;
    }
    EXPECT_FALSE(sequenceAddress(ip("10.0.0.5"), ip("255.255.255.0"), -1).has_value());
}

// Addresses other listed devices use: reported where the sequence meets them, passed over when
// skipping (the sequence goes on past them), and the subnet's end counted as a shortfall.
TEST(AddressPlan, AssignmentAgainstAddressesInUse)
{
    // In clash_skipped .30 is listed twice as taken but expected once among the clashes, since the
    // sequence meets it once. In gateway_past_the_end the gateway .13 is a host of the subnet, but
    // three devices from .10 stop at .12, so it is not given away.
    const struct {
        const char *name;
        const char *start;
        const char *gateway;
        int count;
        std::vector<const char *> taken;
        bool skip;
        std::vector<const char *> addresses; ///< "" for a device that gets none
        std::vector<const char *> clashes;
        int shortfall;
        bool gatewayAssigned;
    } cases[] = {
        {"free", "198.18.1.10", "0.0.0.0", 3, {"198.18.1.9", "198.18.1.13", "198.18.2.11"}, false,
         {"198.18.1.10", "198.18.1.11", "198.18.1.12"}, {}, 0, false},
        {"clash_reported", "198.18.1.29", "0.0.0.0", 3, {"198.18.1.30"}, false,
         {"198.18.1.29", "198.18.1.30", "198.18.1.31"}, {"198.18.1.30"}, 0, false},
        {"clash_skipped", "198.18.1.29", "0.0.0.0", 3, {"198.18.1.30", "198.18.1.31", "198.18.1.30"}, true,
         {"198.18.1.29", "198.18.1.32", "198.18.1.33"}, {"198.18.1.30", "198.18.1.31"}, 0, false},
        {"past_254", "198.18.1.253", "0.0.0.0", 3, {}, false, {"198.18.1.253", "198.18.1.254", ""}, {}, 1, false},
        {"skipping_runs_short", "198.18.1.252", "0.0.0.0", 3, {"198.18.1.253"}, true,
         {"198.18.1.252", "198.18.1.254", ""}, {"198.18.1.253"}, 1, false},
        {"subnet_end", "172.16.0.125", "0.0.0.0", 3, {}, false, {"172.16.0.125", "172.16.0.126", ""}, {}, 1, false},
        {"gateway_given", "198.18.1.10", "198.18.1.11", 3, {}, false,
         {"198.18.1.10", "198.18.1.11", "198.18.1.12"}, {}, 0, true},
        {"gateway_past_the_end", "198.18.1.10", "198.18.1.13", 3, {}, false,
         {"198.18.1.10", "198.18.1.11", "198.18.1.12"}, {}, 0, false},
    };
    for (const auto &c : cases) {
        // Adds the row's name to each failure reported in this round of the loop, as the
        // expectations below don't print it.
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> taken;
        for (const char *t : c.taken)
            taken.push_back(ip(t));
        // The wide mask leaves last octet 254 as the limit for the other rows. subnet_end needs
        // the /25, where .127 is the broadcast address and a start at .125 serves two devices. The
        // name is wrapped in std::string because == on two char pointers would compare where they
        // point.
        const char *mask = std::string(c.name) == "subnet_end" ? "255.255.255.128" : "255.255.0.0";
        const AddressAssignment a = assignAddresses(ip(c.start), ip(mask), ip(c.gateway), c.count, taken, c.skip);
        std::vector<QString> got;
        // A device without an address still adds an entry, so the positions in both lists stay
        // aligned.
        for (const auto &address : a.addresses)
            got.push_back(address ? ipv4Text(*address) : QString());
        std::vector<QString> expected;
        for (const char *e : c.addresses)
            expected.push_back(QString::fromLatin1(e));
        EXPECT_EQ(got, expected);
        std::vector<QString> clashes;
        for (std::uint32_t address : a.clashes)
            clashes.push_back(ipv4Text(address));
        std::vector<QString> expectedClashes;
        for (const char *e : c.clashes)
            expectedClashes.push_back(QString::fromLatin1(e));
        EXPECT_EQ(clashes, expectedClashes);
        EXPECT_EQ(a.shortfall, c.shortfall);
        EXPECT_EQ(a.gatewayAssigned, c.gatewayAssigned);
        // The expected value is worked out from the row and not from the result's own fields, so a
        // wrong field cannot agree with itself.
        EXPECT_EQ(a.clean(), c.clashes.empty() && c.shortfall == 0 && !c.gatewayAssigned);
    }
}

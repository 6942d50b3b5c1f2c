/*
 * Checks the responder without a socket or a thread: packets go straight into the parser, the
 * reply builder or handleDatagram(), and the results are compared with fixed bytes, the fleet's
 * state and the text of the control commands. Most packets come from the kestrel builders and
 * replies are read back through the kestrel codec, so both ends of the protocol are held against
 * each other; one request and one reply layout are spelled out by hand as an independent check.
 * Tests on the fixture start with a fresh fleet of five devices, but rows inside one test share
 * it.
 */
#include "broadcast_responder.h"

#include "control_server.h"
#include "fleet.h"

#include "codec/packet_codec.h"
#include "protocol_constants.h"

#include <gtest/gtest.h>

#include <cstring>

namespace devsim {
namespace {

using kestrel::MacAddress;

const std::string kSignature = kestrel::protocol::kBroadcastSignature;

// The last byte is the device's place in the fixture's fleet, counted from one, and also the last
// octet of its address: kMacNet is devices[3] at 198.18.1.4. No device has kMacUnknown.
constexpr MacAddress kMacGate = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x01};
constexpr MacAddress kMacSilent = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x02};
constexpr MacAddress kMacTwice = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x03};
constexpr MacAddress kMacNet = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x04};
constexpr MacAddress kMacStubborn = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x05};
constexpr MacAddress kMacUnknown = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x99};

// Converts to unsigned bytes and makes a copy that tests can change or lengthen.
std::vector<std::uint8_t> bytesOf(const QByteArray &a)
{
    return std::vector<std::uint8_t>(a.begin(), a.end());
}

QByteArray addressChange(const MacAddress &mac, const char *user, const char *password, std::uint32_t address)
{
    kestrel::AddressChangeRequest request;
    request.mac = mac;
    request.address = address;
    request.mask = 0xFFFF0000u;
    request.gateway = 0xC6120001u;
    request.user = user;
    request.password = password;
    return kestrel::buildAddressChangeCommand(request);
}

QByteArray dhcpSwitch(const MacAddress &mac, const char *user, const char *password, bool enable)
{
    kestrel::DhcpSwitchRequest request;
    request.mac = mac;
    request.enable = enable;
    request.user = user;
    request.password = password;
    return kestrel::buildDhcpSwitchCommand(request);
}

// The codec's text functions take a ReplyRecord, so the bytes are copied into one; its array must
// hold at least the 640 bytes of a reply.
kestrel::ReplyRecord record(const DeviceReplyBytes &bytes)
{
    kestrel::ReplyRecord r{};
    std::memcpy(r.bytes, bytes.data(), bytes.size());
    return r;
}

TEST(BroadcastRequestParse, RecognisesEachRequestTheToolSends)
{
    struct Row {
        const char *name;
        QByteArray packet;
        RequestKind kind;
    };
    // The two odd users are the ends of the one-octet length: 0 bytes, and 255, the most it can
    // express.
    const Row rows[] = {
        {"search", kestrel::buildSearchRequest(), RequestKind::Search},
        {"address_change", addressChange(kMacGate, "admin", "135790", 0xC6120109u), RequestKind::AddressChange},
        {"address_change_empty_user", addressChange(kMacGate, "", "", 0xC6120109u), RequestKind::AddressChange},
        {"dhcp_switch", dhcpSwitch(kMacGate, "admin", "135790", true), RequestKind::DhcpSwitch},
        {"dhcp_switch_long_user", dhcpSwitch(kMacGate, std::string(255, 'u').c_str(), "x", false),
         RequestKind::DhcpSwitch},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::uint8_t> bytes = bytesOf(row.packet);
        EXPECT_EQ(parseBroadcastRequest(bytes.data(), bytes.size(), kSignature).kind, row.kind);
    }
}

// Shows that each layout fits exactly one length, with no shorter prefix and no trailing byte
// accepted.
TEST(BroadcastRequestParse, EveryTruncationAndExtensionIsMalformed)
{
    const QByteArray packets[] = {
        kestrel::buildSearchRequest(),
        addressChange(kMacGate, "admin", "135790", 0xC6120109u),
        dhcpSwitch(kMacGate, "admin", "135790", true),
    };
    for (const QByteArray &packet : packets) {
        std::vector<std::uint8_t> bytes = bytesOf(packet);
        // Byte 24 tells the packets apart in a failure message; it prints in decimal, so 0xA8
        // shows as 168.
        SCOPED_TRACE("code " + std::to_string(bytes[24]));
        // Lengths below 25 fail the header check; from 25 on, the cursor runs out in one of the
        // fields.
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            SCOPED_TRACE("length " + std::to_string(length));
            EXPECT_EQ(parseBroadcastRequest(bytes.data(), length, kSignature).kind, RequestKind::Malformed);
        }
        // Every field still reads correctly with this extra byte, so only the test for the end of
        // the datagram can reject it.
        bytes.push_back(0);
        EXPECT_EQ(parseBroadcastRequest(bytes.data(), bytes.size(), kSignature).kind, RequestKind::Malformed);
    }
}

TEST(BroadcastRequestParse, RejectsBrokenHeadersAndFields)
{
    const std::vector<std::uint8_t> change = bytesOf(addressChange(kMacGate, "admin", "135790", 0xC6120109u));
    struct Row {
        const char *name;
        std::size_t offset;
        std::uint8_t value;
        RequestKind kind;
    };
    // The offsets assume the user "admin": its length 5 is at 39 and the digest length at 45.
    // Claiming 6 leaves the gateway one byte short; claiming 4 makes the 'n' pass for the digest
    // length and leaves a byte over. A digest length of 15 disturbs no other field, so it tests
    // that comparison alone.
    const Row rows[] = {
        {"signature_first_byte", 0, 'X', RequestKind::Malformed},
        {"signature_last_byte", 16, 'X', RequestKind::Malformed},
        {"byte_17_not_zero", 17, 1, RequestKind::Malformed},
        {"user_length_too_long", 39, 6, RequestKind::Malformed},
        {"user_length_too_short", 39, 4, RequestKind::Malformed},
        {"digest_length_not_16", 40 + 5, 15, RequestKind::Malformed},
        {"unserved_code", 24, 0xA9, RequestKind::Other},
        {"bytes_18_to_23_ignored", 20, 7, RequestKind::AddressChange},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy per row, so just one byte differs from a valid packet.
        std::vector<std::uint8_t> bytes = change;
        bytes[row.offset] = row.value;
        EXPECT_EQ(parseBroadcastRequest(bytes.data(), bytes.size(), kSignature).kind, row.kind);
    }
    // A plausible length with no data: the pointer has to be tested before anything is read.
    EXPECT_EQ(parseBroadcastRequest(nullptr, 25, kSignature).kind, RequestKind::Malformed);
}

// Uses no builder, so a byte order mistake shared by builder and parser would still show.
TEST(BroadcastRequestParse, ReadsAddressChangeFieldsFirstOctetFirst)
{
    // Written out by hand: signature, 7 zeros, code, MAC, address 198.18.1.9, mask 255.255.0.0,
    // user "ab", digest length, 16 digest bytes, gateway 198.18.0.1.
    std::vector<std::uint8_t> bytes(kSignature.begin(), kSignature.end());
    // Fills offsets 17 to 23, which puts the code, the first byte of tail, at 24.
    bytes.insert(bytes.end(), 7, 0);
    const std::uint8_t tail[] = {0xD5, 0x02, 0x4B, 0x00, 0x00, 0x00, 0x01, 198, 18, 1, 9, 255, 255, 0, 0, 2, 'a', 'b', 16};
    bytes.insert(bytes.end(), std::begin(tail), std::end(tail));
    // Sixteen different values, A0 to AF, so a digest read one byte off shows at both ends.
    for (std::uint8_t i = 0; i < 16; ++i)
        bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    const std::uint8_t gateway[] = {198, 18, 0, 1};
    bytes.insert(bytes.end(), std::begin(gateway), std::end(gateway));
    // 61 bytes are fixed and the user adds its length. Stops the test if the packet itself was put
    // together wrongly.
    ASSERT_EQ(bytes.size(), 61u + 2u);

    const BroadcastRequest r = parseBroadcastRequest(bytes.data(), bytes.size(), kSignature);
    ASSERT_EQ(r.kind, RequestKind::AddressChange);
    EXPECT_EQ(r.mac, kMacGate);
    // 198, 18, 1 and 9 are C6, 12, 01 and 09 in hex, with the first octet highest.
    EXPECT_EQ(r.address, 0xC6120109u);
    EXPECT_EQ(r.mask, 0xFFFF0000u);
    EXPECT_EQ(r.gateway, 0xC6120001u);
    EXPECT_EQ(r.user, "ab");
    EXPECT_EQ(r.digest[0], 0xA0);
    EXPECT_EQ(r.digest[15], 0xAF);
}

TEST(DeviceReply, LaysOutEveryFieldAtItsOffset)
{
    SimDevice device;
    device.mac = kMacGate;
    device.ip = 0xC6120109u; // 198.18.1.9
    device.dhcp = true;
    device.port = 0x1F40;    // 8000
    device.modelNumber = 0x1234;
    device.suffix = 'T';
    device.name = "Gate";
    device.modelName = "IPC-Bullet";
    // The code is the caller's choice and goes to byte 24 unchanged.
    const DeviceReplyBytes r = buildDeviceReply(device, 0x5D, kSignature);

    EXPECT_EQ(std::memcmp(r.data(), kSignature.data(), 17), 0);
    EXPECT_EQ(r[17], 0);
    EXPECT_EQ(r[18], 1);
    EXPECT_EQ(r[24], 0x5D);
    const std::uint8_t expected[] = {
        0x02, 0x4B, 0x00, 0x00, 0x00, 0x01, // 25 MAC
        9, 1, 18, 198,                      // 31 address, last octet first
        0x34, 0x12,                         // 35 model number LE
        0x00,                               // 37 unused
        'T',                                // 38 suffix selector
        0x40, 0x1F,                         // 39 port LE
        'G', 'a', 't', 'e', 0,              // 41 name
    };
    // Compares 21 bytes in one go, offsets 25 to 45, including the unused 37 and the zero after
    // the name.
    EXPECT_EQ(std::memcmp(r.data() + 25, expected, sizeof expected), 0);
    // Eleven bytes: the ten letters and the NUL behind them.
    EXPECT_EQ(std::memcmp(r.data() + 73, "IPC-Bullet\0", 11), 0);

    // And the tool's own codec reads the same values back.
    const kestrel::ReplyRecord rec = record(r);
    // A second opinion from the codec, which must undo the reversed address. The device type
    // combines both model fields: 0x1234 is 4660, followed by the suffix T.
    EXPECT_TRUE(kestrel::isValidReply(r.data(), r.size()));
    EXPECT_EQ(kestrel::replyAddressText(rec), QStringLiteral("198.18.1.9"));
    EXPECT_EQ(kestrel::replyPortText(rec), QStringLiteral("8000"));
    EXPECT_EQ(kestrel::replyMacText(rec), QStringLiteral("02:4B:00:00:00:01"));
    EXPECT_EQ(kestrel::replyDeviceTypeText(rec), QStringLiteral("4660T"));
    EXPECT_EQ(kestrel::replyDeviceName(rec), QStringLiteral("Gate"));
}

// 32 letters fill offsets 41 to 72 completely, so the model name follows at once and must not be
// overwritten.
TEST(DeviceReply, FullWidthNameHasNoTerminatorAndDoesNotSpill)
{
    SimDevice device;
    device.ip = 0xC6120101u;
    device.name = std::string(32, 'N');
    device.modelName = "M";
    const DeviceReplyBytes r = buildDeviceReply(device, kSearchReplyCode, kSignature);
    // The length is given because there is no NUL to stop at.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 41), 32), std::string(32, 'N'));
    EXPECT_EQ(r[73], 'M');
    EXPECT_EQ(r[74], 0);
}

// Holds a fleet in which each device differs from the first in one trait that matters to the
// responder: silent, two copies, other family, or refusing configuration. User and password are
// left at the SimDevice defaults, which the commands in these tests have to match to be accepted.
class BroadcastResponderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimDevice gate;
        gate.mac = kMacGate;
        gate.ip = 0xC6120101u; // 198.18.1.1
        gate.port = 8000;
        gate.name = "Gate";
        // The others start as copies of gate, so each sets just its own MAC, its own address and
        // the trait under test.
        SimDevice silent = gate;
        silent.mac = kMacSilent;
        silent.ip = 0xC6120102u;
        silent.silent = true;
        SimDevice twice = gate;
        twice.mac = kMacTwice;
        twice.ip = 0xC6120103u;
        twice.replyCopies = 2;
        SimDevice net = gate;
        net.family = Family::Net;
        net.mac = kMacNet;
        net.ip = 0xC6120104u;
        SimDevice stubborn = gate;
        stubborn.mac = kMacStubborn;
        stubborn.ip = 0xC6120105u;
        stubborn.refuseConfig = true;
        // The order counts: replies come in this order, and tests address the devices by index.
        m_fleet.devices = {gate, silent, twice, net, stubborn};
        m_fleet.replyIntervalUs = 1500;
        m_fleet.broadcastSignature = kSignature;
    }

    // Takes the same way in as the receiving thread but sends nothing, so the replies come back
    // for inspection.
    BroadcastResponder::Outcome feed(const QByteArray &packet)
    {
        const std::vector<std::uint8_t> bytes = bytesOf(packet);
        return m_responder.handleDatagram(bytes.data(), bytes.size());
    }

    std::vector<std::string> addressesOf(const BroadcastResponder::Outcome &outcome)
    {
        std::vector<std::string> out;
        for (const DeviceReplyBytes &reply : outcome.replies)
            out.push_back(kestrel::replyAddressText(record(reply)).toStdString());
        return out;
    }

    Fleet m_fleet;
    ControlServer m_control;
    // Declared last because it refers to the other two, which must be built before it and
    // destroyed after it. SetUp() fills the fleet only later, which works because the responder
    // reads the devices through its reference at each datagram.
    BroadcastResponder m_responder{m_fleet, m_control};
};

TEST_F(BroadcastResponderTest, SearchIsAnsweredByEveryNonSilentSdkDeviceAsOftenAsConfigured)
{
    const BroadcastResponder::Outcome outcome = feed(kestrel::buildSearchRequest());
    EXPECT_EQ(addressesOf(outcome),
              (std::vector<std::string>{"198.18.1.1", "198.18.1.3", "198.18.1.3", "198.18.1.5"}));
    for (const DeviceReplyBytes &reply : outcome.replies)
        EXPECT_EQ(reply[24], kSearchReplyCode);
    EXPECT_EQ(outcome.interval, std::chrono::microseconds(1500));
}

// 0xC6120163 is 198.18.1.99. The new address has to show up in four places: the reply, the fleet,
// the next search and the lookup by address.
TEST_F(BroadcastResponderTest, AcceptedAddressChangeIsKeptAndReportedWithTheNewAddress)
{
    const BroadcastResponder::Outcome outcome = feed(addressChange(kMacGate, "admin", "135790", 0xC6120163u));
    ASSERT_EQ(outcome.replies.size(), 1u);
    EXPECT_EQ(outcome.replies[0][24], 0x5D);
    EXPECT_EQ(addressesOf(outcome), std::vector<std::string>{"198.18.1.99"});
    EXPECT_EQ(m_fleet.devices[0].ip, 0xC6120163u);
    EXPECT_EQ(m_fleet.devices[0].mask, 0xFFFF0000u);
    EXPECT_EQ(m_fleet.devices[0].gateway, 0xC6120001u);

    EXPECT_EQ(addressesOf(feed(kestrel::buildSearchRequest())).front(), "198.18.1.99");
    // The device is found under its new address, as the lookup goes by the present state of the
    // fleet. The DHCP half stays empty because no switch was sent.
    EXPECT_EQ(m_control.handleLine("bcast-last 198.18.1.99"),
              "ok change=accepted address=198.18.1.99 mask=255.255.0.0 gateway=198.18.0.1 dhcpSwitch=none dhcp=-\n\n");
}

// Each row breaks a single condition. The first three hit the same device one after another, which
// works because a refusal leaves it unchanged.
TEST_F(BroadcastResponderTest, RefusedAddressChangeLeavesTheDeviceAndReportsTheOldAddress)
{
    struct Row {
        const char *name;
        MacAddress mac;
        const char *user;
        const char *password;
        std::size_t device;
        const char *oldAddress;
    };
    // "Admin" differs from the right user only in case. The last row has correct credentials, so
    // the refusal can only come from refuseConfig.
    const Row rows[] = {
        {"wrong_password", kMacGate, "admin", "135791", 0, "198.18.1.1"},
        {"empty_password", kMacGate, "admin", "", 0, "198.18.1.1"},
        {"wrong_user", kMacGate, "Admin", "135790", 0, "198.18.1.1"},
        {"device_refuses_config", kMacStubborn, "admin", "135790", 4, "198.18.1.5"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const BroadcastResponder::Outcome outcome = feed(addressChange(row.mac, row.user, row.password, 0xC6120163u));
        ASSERT_EQ(outcome.replies.size(), 1u);
        EXPECT_EQ(outcome.replies[0][24], 0x5E);
        EXPECT_EQ(addressesOf(outcome), std::vector<std::string>{row.oldAddress});
        EXPECT_EQ(ipText(m_fleet.devices[row.device].ip), row.oldAddress);
        EXPECT_EQ(m_fleet.devices[row.device].mask, 0xFFFFFF00u);
        EXPECT_EQ(m_control.handleLine(std::string("bcast-last ") + row.oldAddress),
                  "ok change=refused address=198.18.1.99 mask=255.255.0.0 gateway=198.18.0.1 dhcpSwitch=none dhcp=-\n\n");
    }
}

// The credentials are right in each row, so only the MAC can be the reason for the silence. No
// reply at all is expected, not a refusal.
TEST_F(BroadcastResponderTest, CommandsForOtherMacsAreIgnored)
{
    struct Row {
        const char *name;
        QByteArray packet;
    };
    const Row rows[] = {
        {"unknown_mac_change", addressChange(kMacUnknown, "admin", "135790", 0xC6120163u)},
        {"net_family_change", addressChange(kMacNet, "admin", "135790", 0xC6120163u)},
        {"unknown_mac_dhcp", dhcpSwitch(kMacUnknown, "admin", "135790", true)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(feed(row.packet).replies.empty());
    }
    // The Net device does have this MAC, but the responder looks among SDK devices only, so it
    // must stay unchanged.
    EXPECT_EQ(m_fleet.devices[3].ip, 0xC6120104u);
    EXPECT_FALSE(m_fleet.devices[3].dhcp);
}

TEST_F(BroadcastResponderTest, DhcpSwitchIsCheckedKeptAndEchoedInByte18)
{
    struct Row {
        const char *name;
        const char *password;
        bool enable;
        std::uint8_t code;
        std::uint8_t stateAfter;
    };
    // The rows build on each other and must keep their order: on, then a refused attempt to switch
    // off that leaves 1, then an accepted switch off.
    const Row rows[] = {
        {"enable", "135790", true, 0x3E, 1},
        {"refused_keeps_state", "wrong", false, 0x3F, 1},
        {"disable", "135790", false, 0x3E, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const BroadcastResponder::Outcome outcome = feed(dhcpSwitch(kMacGate, "admin", row.password, row.enable));
        ASSERT_EQ(outcome.replies.size(), 1u);
        EXPECT_EQ(outcome.replies[0][24], row.code);
        // Byte 18 carries the state the device has afterwards, so the refused row reports 1 though
        // 0 was asked for.
        EXPECT_EQ(outcome.replies[0][18], row.stateAfter);
        EXPECT_EQ(m_fleet.devices[0].dhcp, row.stateAfter == 1);
    }
    // Shows the last row only, as each switch replaces the one before. The address fields are "-"
    // because no address change was sent.
    EXPECT_EQ(m_control.handleLine("bcast-last 02:4B:00:00:00:01"),
              "ok change=none address=- mask=- gateway=- dhcpSwitch=accepted dhcp=0\n\n");
}

TEST_F(BroadcastResponderTest, MutedFleetCountsRequestsButNeitherAppliesNorAnswers)
{
    // The handler returns an empty string, so nothing follows "ok".
    EXPECT_EQ(m_control.handleLine("bcast-mute on"), "ok\n\n");
    EXPECT_TRUE(feed(kestrel::buildSearchRequest()).replies.empty());
    EXPECT_TRUE(feed(addressChange(kMacGate, "admin", "135790", 0xC6120163u)).replies.empty());
    // The credentials were correct, so only the muting kept the old address in place.
    EXPECT_EQ(m_fleet.devices[0].ip, 0xC6120101u);
    EXPECT_EQ(m_control.handleLine("bcast-mute off"), "ok\n\n");
    // Four replies: one each from the first and fifth device and two from the third.
    EXPECT_EQ(feed(kestrel::buildSearchRequest()).replies.size(), 4u);
    EXPECT_EQ(m_control.handleLine("bcast-mute maybe"), "error usage: bcast-mute on|off\n\n");
}

// Sends each kind of datagram, with two searches so that their count stands out from the others.
TEST_F(BroadcastResponderTest, StatsCountEachKindOfDatagramAndReset)
{
    const std::uint8_t junk[] = {1, 2, 3};
    m_responder.handleDatagram(junk, sizeof junk);
    feed(kestrel::buildSearchRequest());
    feed(kestrel::buildSearchRequest());
    feed(addressChange(kMacGate, "admin", "135790", 0xC6120163u));
    feed(dhcpSwitch(kMacGate, "admin", "135790", true));
    // A reply is looped back by a broadcast socket. Its header is valid but its code is not one
    // the responder serves, so it counts as other and not as malformed.
    const DeviceReplyBytes ownReply = buildDeviceReply(m_fleet.devices[0], kSearchReplyCode, kSignature);
    m_responder.handleDatagram(ownReply.data(), ownReply.size());

    // The replies stay at 0 because sendAll() counts them, and only the receiving thread calls
    // that. The text gives the counts from before the reset.
    EXPECT_EQ(m_control.handleLine("bcast-stats reset"),
              "ok search=2 addressChange=1 dhcpSwitch=1 other=1 malformed=1 replies=0 sendErrors=0 "
              "droppedRequests=0 droppedReplies=0\n\n");
    EXPECT_EQ(m_control.handleLine("bcast-stats"),
              "ok search=0 addressChange=0 dhcpSwitch=0 other=0 malformed=0 replies=0 sendErrors=0 "
              "droppedRequests=0 droppedReplies=0\n\n");
    EXPECT_EQ(m_control.handleLine("bcast-last 198.18.7.7"), "error no sdk device at 198.18.7.7\n\n");
}

TEST_F(BroadcastResponderTest, SearchDropLosesThatShareOfSearchesAndCountsThem)
{
    // Adds the search-drop and reply-drop commands, which the responder does not register itself.
    addFleetCommands(m_control, m_fleet);
    const int searches = 200;
    struct Row {
        const char *request;
        int answeredMin;
        int answeredMax;
    };
    // Seeded: the same seed loses the same searches, so the 50 % row is exact run to run; its
    // bounds only say "about half".
    const Row rows[] = {
        {"search-drop 100", 0, 0},
        {"search-drop 0", searches, searches},
        {"search-drop 50 7", 60, 140},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        // rfind with position 0 tests whether the text starts this way; the rest of the answer is
        // left open.
        ASSERT_EQ(m_control.handleLine(row.request).rfind("ok search-drop ", 0), 0u);
        // Also clears the fleet's drop counts, so each row sees just its own 200 searches.
        m_control.handleLine("bcast-stats reset");
        int answered = 0;
        for (int i = 0; i < searches; ++i) {
            const std::size_t replies = feed(kestrel::buildSearchRequest()).replies.size();
            EXPECT_TRUE(replies == 0 || replies == 4u) << "a search is lost whole or answered whole";
            answered += replies > 0 ? 1 : 0;
        }
        EXPECT_GE(answered, row.answeredMin);
        EXPECT_LE(answered, row.answeredMax);
        const std::string stats = m_control.handleLine("bcast-stats");
        // Dropped searches are included, because handleDatagram() counts before the drop is
        // decided.
        EXPECT_EQ(stats.rfind("ok search=" + std::to_string(searches) + " ", 0), 0u) << "every search is counted";
        // Each search is either answered or counted as dropped, so 130 answered would mean
        // droppedRequests=70.
        EXPECT_NE(stats.find("droppedRequests=" + std::to_string(searches - answered) + " droppedReplies=0\n"),
                  std::string::npos)
            << stats;
    }
    // The same seed again loses exactly the same searches.
    const auto pattern = [&] {
        // Sending the command again restarts the sequence; without it the second run would carry
        // on where the first one ended.
        m_control.handleLine("search-drop 50 7");
        std::string bits;
        for (int i = 0; i < 64; ++i)
            bits += feed(kestrel::buildSearchRequest()).replies.empty() ? '0' : '1';
        return bits;
    };
    EXPECT_EQ(pattern(), pattern());
}

// Here the loss falls on single replies, so a search may be answered in part, unlike with
// search-drop.
TEST_F(BroadcastResponderTest, ReplyDropLosesSingleReplies)
{
    addFleetCommands(m_control, m_fleet);
    ASSERT_EQ(m_control.handleLine("reply-drop 100"), "ok reply-drop 100\n\n");
    EXPECT_TRUE(feed(kestrel::buildSearchRequest()).replies.empty());
    // All four replies of the one search are lost, while the request itself counts as received.
    EXPECT_NE(m_control.handleLine("bcast-stats").find("droppedRequests=0 droppedReplies=4\n"), std::string::npos);

    ASSERT_EQ(m_control.handleLine("reply-drop 50 11"), "ok reply-drop 50\n\n");
    m_control.handleLine("bcast-stats reset");
    std::size_t sent = 0;
    for (int i = 0; i < 100; ++i)
        sent += feed(kestrel::buildSearchRequest()).replies.size();
    // 100 searches with 4 replies each make 400 separate decisions, about 200 of them in favour;
    // the bounds leave wide room around that.
    EXPECT_GT(sent, 100u);
    EXPECT_LT(sent, 300u);
    // Sent and dropped must add up to 400, so no reply is lost without being counted.
    EXPECT_NE(m_control.handleLine("bcast-stats").find("droppedReplies=" + std::to_string(400 - sent) + "\n"),
              std::string::npos);

    ASSERT_EQ(m_control.handleLine("reply-drop 0"), "ok reply-drop 0\n\n");
    EXPECT_EQ(feed(kestrel::buildSearchRequest()).replies.size(), 4u);
}

TEST_F(BroadcastResponderTest, RestartingDeviceAnswersNoSearchAndNoCommand)
{
    // An hour is far longer than the test runs, so the device stays down throughout. No lock is
    // needed, as no receiving thread was started.
    m_fleet.devices[0].downUntil = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_EQ(addressesOf(feed(kestrel::buildSearchRequest())),
              (std::vector<std::string>{"198.18.1.3", "198.18.1.3", "198.18.1.5"}));
    // The credentials are correct, yet there is no refusal either: a device that is restarting
    // behaves like one that is not there.
    EXPECT_TRUE(feed(addressChange(kMacGate, "admin", "135790", 0xC6120163u)).replies.empty());
    EXPECT_TRUE(feed(dhcpSwitch(kMacGate, "admin", "135790", true)).replies.empty());
    EXPECT_EQ(m_fleet.devices[0].ip, 0xC6120101u);
    EXPECT_FALSE(m_fleet.devices[0].dhcp);

    // The responder reads the steady clock later than this line and that clock never runs
    // backwards, so the end of the restart has been reached by then.
    m_fleet.devices[0].downUntil = std::chrono::steady_clock::now();
    EXPECT_EQ(feed(kestrel::buildSearchRequest()).replies.size(), 4u) << "back once the time is over";
}

} // namespace
} // namespace devsim

/*
 * Pins the wire format with hand-written byte fixtures and probes how the decoders fail. Fixtures
 * are decoded, checked field by field and encoded again, which fixes byte order and layout from
 * both sides. Table-driven tests then cut inputs at each length, append a byte or spoil a value,
 * and expect one particular error, so they also fix the order in which the decoders make their
 * checks. The last tests cover the Writer cap and the address text helpers.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace pelt::wire {
namespace {

// Keeps the low byte of each int, so a list can mix character literals with numbers up to 0xFF.
Bytes bytesOf(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Takes head by value and appends to that copy. No terminator is added, matching text on the wire.
Bytes withText(Bytes head, const std::string &text)
{
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

// ---- discovery -------------------------------------------------------------------------------

const Bytes kRequest = bytesOf({'P', 'L', 'T', 'D', 1, 1, 0, 0, 0x12, 0x34, 0x56, 0x78});

// Comparing with literal bytes catches a mistake shared by encoder and decoder, which a plain
// round trip would hide.
TEST(WireDiscoveryTest, RequestFixtureDecodesAndEncodes)
{
    DiscoveryRequest request;
    ASSERT_EQ(decodeDiscoveryRequest(kRequest, request), DecodeError::None);
    EXPECT_EQ(request.searchId, 0x12345678u);
    EXPECT_EQ(encodeDiscoveryRequest(request), kRequest);
}

TEST(WireDiscoveryTest, ReplyFixtureDecodesAndEncodes)
{
    // The length field of 14 is the size of "DEVICE-NAME:c1" and has to change together with that
    // text.
    const Bytes fixture = withText(bytesOf({'P', 'L', 'T', 'D', 1, 2, 0, 14, 0xCA, 0xFE, 0x00, 0x01}), "DEVICE-NAME:c1");
    DiscoveryReply reply;
    ASSERT_EQ(decodeDiscoveryReply(fixture, reply), DecodeError::None);
    EXPECT_EQ(reply.searchId, 0xCAFE0001u);
    EXPECT_EQ(reply.description, "DEVICE-NAME:c1");
    EXPECT_EQ(encodeDiscoveryReply(reply), fixture);
}

TEST(WireDiscoveryTest, EveryTruncationFails)
{
    const Bytes reply = encodeDiscoveryReply({7, "DEVICE-NAME:abc"});
    // The 15-character description makes 27 bytes. Prefixes of 0 to 11 bytes fail in the header
    // and those of 12 to 26 in the text, and both must give the same error.
    for (std::size_t n = 0; n < reply.size(); ++n) {
        SCOPED_TRACE(n);
        DiscoveryReply out;
        EXPECT_EQ(decodeDiscoveryReply(ByteView(reply).first(n), out), DecodeError::Truncated);
    }
    for (std::size_t n = 0; n < kRequest.size(); ++n) {
        SCOPED_TRACE(n);
        DiscoveryRequest out;
        EXPECT_EQ(decodeDiscoveryRequest(ByteView(kRequest).first(n), out), DecodeError::Truncated);
    }
}

TEST(WireDiscoveryTest, MalformedRepliesFail)
{
    // Each row departs from a valid reply in one respect, so the expected error has a single
    // cause. In length_above_cap, 0x08 0x01 is 2049, one more than kMaxDescription; only one byte
    // of text follows, which shows that the cap is tested before the text is read.
    struct Row {
        const char *name;
        Bytes data;
        DecodeError expected;
    } rows[] = {
        {"bad_magic", withText(bytesOf({'P', 'L', 'T', 'X', 1, 2, 0, 1, 0, 0, 0, 0}), "x"), DecodeError::BadMagic},
        {"bad_version", withText(bytesOf({'P', 'L', 'T', 'D', 2, 2, 0, 1, 0, 0, 0, 0}), "x"), DecodeError::BadVersion},
        {"request_kind", withText(bytesOf({'P', 'L', 'T', 'D', 1, 1, 0, 1, 0, 0, 0, 0}), "x"), DecodeError::BadKind},
        {"length_above_cap", withText(bytesOf({'P', 'L', 'T', 'D', 1, 2, 0x08, 0x01, 0, 0, 0, 0}), "x"),
         DecodeError::TooLong},
        {"length_beyond_datagram", withText(bytesOf({'P', 'L', 'T', 'D', 1, 2, 0, 5, 0, 0, 0, 0}), "abc"),
         DecodeError::Truncated},
        {"bytes_after_text", withText(bytesOf({'P', 'L', 'T', 'D', 1, 2, 0, 2, 0, 0, 0, 0}), "abc"),
         DecodeError::TrailingBytes},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DiscoveryReply out;
        // A marker that must survive, because a failed decode may not touch the caller's output.
        out.description = "unchanged";
        EXPECT_EQ(decodeDiscoveryReply(row.data, out), row.expected);
        EXPECT_EQ(out.description, "unchanged");
    }
}

TEST(WireDiscoveryTest, OverlongDescriptionIsNotEncoded)
{
    // Tests both sides of the limit: 2049 characters give an empty result, 2048 give 12 + 2048 =
    // 2060 bytes.
    EXPECT_TRUE(encodeDiscoveryReply({1, std::string(kMaxDescription + 1, 'x')}).empty());
    EXPECT_EQ(encodeDiscoveryReply({1, std::string(kMaxDescription, 'x')}).size(),
              kDiscoveryHeaderSize + kMaxDescription);
}

// ---- frames ----------------------------------------------------------------------------------

TEST(WireFrameTest, FixtureScansAndEncodes)
{
    // A refused SetTime reply: type 0x13 with the reply bit is 0x93, then status 1, seq 9 and a
    // payload length of 4.
    const Bytes fixture = bytesOf({'P', 'N', 0x93, 0x01, 0, 0, 0, 9, 0, 0, 0, 4, 0x65, 0x4F, 0x2E, 0x80});
    FrameHeader header;
    DecodeError error = DecodeError::None;
    ASSERT_EQ(scanFrame(fixture, header, error), FrameScan::Complete);
    EXPECT_EQ(header.type, replyType(MessageType::SetTime));
    EXPECT_EQ(header.status, static_cast<std::uint8_t>(Status::Refused));
    EXPECT_EQ(header.seq, 9u);
    EXPECT_EQ(header.length, 4u);
    EXPECT_EQ(encodeFrame(header.type, header.status, 9, ByteView(fixture).subspan(kFrameHeaderSize)), fixture);

    // Runs the second half of the receive path: the bytes after the 12-byte header go straight to
    // the payload decoder. 65 4F 2E 80 read big-endian is 1699688064.
    std::uint32_t seconds = 0;
    ASSERT_EQ(decodeSetTime(ByteView(fixture).subspan(kFrameHeaderSize), seconds), DecodeError::None);
    EXPECT_EQ(seconds, 1699688064u);
}

TEST(WireFrameTest, EveryPrefixNeedsMore)
{
    // The frame is 12 + 2 = 14 bytes. Lengths 0 and 1 cover an unfinished magic, 2 to 11 an
    // unfinished header, and 12 and 13 an unfinished payload; none of them may count as malformed.
    const Bytes frame = encodeFrame(MessageType::Talk, Status::Ok, 3, encodeTalk({TalkKind::Window, true}));
    for (std::size_t n = 0; n < frame.size(); ++n) {
        SCOPED_TRACE(n);
        FrameHeader header;
        DecodeError error = DecodeError::None;
        EXPECT_EQ(scanFrame(ByteView(frame).first(n), header, error), FrameScan::NeedMore);
    }
}

TEST(WireFrameTest, MalformedHeadersFail)
{
    // The first two rows are far shorter than a header, which proves that a wrong magic is
    // reported without waiting. The two length rows carry no payload and must still fail: 0x1001
    // is 4097, one above the cap, and 0xFFFFFFFF would wrap if the header size were added to it in
    // 32 bits.
    struct Row {
        const char *name;
        Bytes data;
        DecodeError expected;
    } rows[] = {
        {"first_byte_wrong", bytesOf({'X'}), DecodeError::BadMagic},
        {"second_byte_wrong", bytesOf({'P', 'M', 1, 0}), DecodeError::BadMagic},
        {"http_text", withText({}, "GET / HTTP/1.0\r\n\r\n"), DecodeError::BadMagic},
        {"unknown_type", bytesOf({'P', 'N', 0x7E, 0, 0, 0, 0, 1, 0, 0, 0, 0}), DecodeError::BadKind},
        {"length_above_cap", bytesOf({'P', 'N', 0x10, 0, 0, 0, 0, 1, 0, 0, 0x10, 0x01}), DecodeError::TooLong},
        {"length_huge", bytesOf({'P', 'N', 0x90, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}), DecodeError::TooLong},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FrameHeader header;
        DecodeError error = DecodeError::None;
        EXPECT_EQ(scanFrame(row.data, header, error), FrameScan::Malformed);
        EXPECT_EQ(error, row.expected);
    }
}

TEST(WireFrameTest, OverlongPayloadIsNotEncoded)
{
    // One byte over the cap. The empty result is the only sign of refusal, so callers of
    // encodeFrame must check for it.
    const Bytes big(kMaxPayload + 1, 0);
    EXPECT_TRUE(encodeFrame(MessageType::Event, Status::Ok, 0, big).empty());
}

// ---- payloads --------------------------------------------------------------------------------

TEST(WirePayloadTest, NetConfigFixture)
{
    // Four addresses, the MAC and the DHCP flag, 23 bytes in all. The addresses differ from each
    // other, so swapped fields or reversed octets would show up in the text comparisons.
    const Bytes fixture = bytesOf({192, 168, 1, 10, 255, 255, 255, 0, 192, 168, 1, 1, 8, 8, 4, 4,
                                   0x02, 0x4B, 0x00, 0x00, 0x00, 0x2A, 1});
    NetConfig config;
    ASSERT_EQ(decodeNetConfig(fixture, config), DecodeError::None);
    EXPECT_EQ(formatIpv4(config.ip), "192.168.1.10");
    EXPECT_EQ(formatIpv4(config.mask), "255.255.255.0");
    EXPECT_EQ(formatIpv4(config.gateway), "192.168.1.1");
    EXPECT_EQ(formatIpv4(config.dns), "8.8.4.4");
    EXPECT_EQ(formatMac(config.mac), "02:4B:00:00:00:2A");
    EXPECT_TRUE(config.dhcp);
    EXPECT_EQ(encodeNetConfig(config), fixture);
}

TEST(WirePayloadTest, LoginStartFixture)
{
    // Each 5 is the length of the text after it, "1/cif" and "admin". The nonce has no length
    // byte.
    Bytes fixture = bytesOf({1, 1, 5, '1', '/', 'c', 'i', 'f', 5, 'a', 'd', 'm', 'i', 'n'});
    // Rising values A0 to AF make a shifted nonce visible; checking index 15 for 0xAF shows that
    // the last byte landed in its place.
    for (int i = 0; i < 16; ++i)
        fixture.push_back(static_cast<std::uint8_t>(0xA0 + i));
    LoginStart start;
    ASSERT_EQ(decodeLoginStart(fixture, start), DecodeError::None);
    EXPECT_EQ(start.stream, "1/cif");
    EXPECT_EQ(start.user, "admin");
    EXPECT_EQ(start.mode, 1);
    EXPECT_EQ(start.clientNonce[15], 0xAF);
    EXPECT_EQ(encodeLoginStart(start), fixture);
}

TEST(WirePayloadTest, RoundTrips)
{
    NetConfigChange change;
    // 0x01 | 0x04 = 0x05. The mask, DNS and MAC keep their zero defaults, in line with their clear
    // bits.
    change.fields = NetFieldAddress | NetFieldGateway;
    change.config.ip = 0xC6120001u;
    change.config.gateway = 0xC61200FEu;
    NetConfigChange changeOut;
    ASSERT_EQ(decodeNetConfigChange(encodeNetConfigChange(change), changeOut), DecodeError::None);
    EXPECT_EQ(changeOut.fields, change.fields);
    EXPECT_EQ(changeOut.config.ip, change.config.ip);
    EXPECT_EQ(changeOut.config.gateway, change.config.gateway);

    // -1 and 0x7FFFFFFF check that the sign bit and the largest positive value survive the trip
    // through unsigned integers.
    const Event event{-1, 1129, 7, 0x7FFFFFFF};
    Event eventOut;
    ASSERT_EQ(decodeEvent(encodeEvent(event), eventOut), DecodeError::None);
    EXPECT_EQ(eventOut.value1, -1);
    EXPECT_EQ(eventOut.code, 1129);
    EXPECT_EQ(eventOut.value4, 0x7FFFFFFF);

    TalkSwitch talkOut;
    ASSERT_EQ(decodeTalk(encodeTalk({TalkKind::Window, true}), talkOut), DecodeError::None);
    EXPECT_EQ(talkOut.kind, TalkKind::Window);
    EXPECT_TRUE(talkOut.on);
}

TEST(WirePayloadTest, EveryTruncationOfEachPayloadFails)
{
    // Both texts are filled so that the cuts also fall inside each string and between a length
    // byte and its text. The default version has to stay, since the uncut payload must decode.
    LoginStart start;
    start.stream = "1/cif";
    start.user = "admin";
    struct Row {
        const char *name;
        Bytes data;
        // The decoders write to different output types. Each lambda supplies its own output and
        // returns just the error, so one loop can drive them all.
        std::function<DecodeError(ByteView)> decode;
    } rows[] = {
        {"login_start", encodeLoginStart(start), [](ByteView d) { LoginStart o; return decodeLoginStart(d, o); }},
        {"challenge", encodeChallenge(Nonce{}), [](ByteView d) { Nonce o; return decodeChallenge(d, o); }},
        {"proof", encodeProof(Proof{}), [](ByteView d) { Proof o; return decodeProof(d, o); }},
        {"net_config", encodeNetConfig({}), [](ByteView d) { NetConfig o; return decodeNetConfig(d, o); }},
        {"net_config_change", encodeNetConfigChange({}),
         [](ByteView d) { NetConfigChange o; return decodeNetConfigChange(d, o); }},
        {"set_time", encodeSetTime(5), [](ByteView d) { std::uint32_t o; return decodeSetTime(d, o); }},
        {"talk", encodeTalk({}), [](ByteView d) { TalkSwitch o; return decodeTalk(d, o); }},
        {"event", encodeEvent({}), [](ByteView d) { Event o; return decodeEvent(d, o); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Empty is how an encoder refuses, and it would leave the prefix loop below with nothing
        // to cut.
        ASSERT_FALSE(row.data.empty());
        // The full payload must decode first; otherwise the failures below would not prove that
        // the cut caused them.
        EXPECT_EQ(row.decode(row.data), DecodeError::None);
        for (std::size_t n = 0; n < row.data.size(); ++n)
            EXPECT_EQ(row.decode(ByteView(row.data).first(n)), DecodeError::Truncated) << n;
        Bytes longer = row.data;
        // A single extra byte is enough, since these decoders require the payload to end exactly
        // where the layout does.
        longer.push_back(0);
        EXPECT_EQ(row.decode(longer), DecodeError::TrailingBytes);
    }
}

TEST(WirePayloadTest, OutOfRangeValuesFail)
{
    // The BadValue and BadVersion rows have the full length of their layout, because those checks
    // run after the size checks. For example, the login row of version 2 needs 4 + 16 = 20 bytes.
    // The two over-cap rows stop right after a length of 65 or 33, which shows that TooLong wins
    // over Truncated.
    struct Row {
        const char *name;
        Bytes data;
        std::function<DecodeError(ByteView)> decode;
        DecodeError expected;
    } rows[] = {
        {"dhcp_flag_two", bytesOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
         [](ByteView d) { NetConfig o; return decodeNetConfig(d, o); }, DecodeError::BadValue},
        {"unknown_field_bit", bytesOf({0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         [](ByteView d) { NetConfigChange o; return decodeNetConfigChange(d, o); }, DecodeError::BadValue},
        {"talk_kind_two", bytesOf({2, 1}), [](ByteView d) { TalkSwitch o; return decodeTalk(d, o); },
         DecodeError::BadValue},
        {"talk_on_two", bytesOf({0, 2}), [](ByteView d) { TalkSwitch o; return decodeTalk(d, o); },
         DecodeError::BadValue},
        {"login_user_over_cap", bytesOf({1, 1, 0, 65}), [](ByteView d) { LoginStart o; return decodeLoginStart(d, o); },
         DecodeError::TooLong},
        {"login_stream_over_cap", bytesOf({1, 1, 33}),
         [](ByteView d) { LoginStart o; return decodeLoginStart(d, o); }, DecodeError::TooLong},
        {"login_version_two",
         bytesOf({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         [](ByteView d) { LoginStart o; return decodeLoginStart(d, o); }, DecodeError::BadVersion},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.decode(row.data), row.expected);
    }
}

TEST(WireWriterTest, RefusesToPassItsCap)
{
    // The u32 uses four of the five bytes. The u16 then needs two, so it is refused whole and sets
    // the failure.
    Writer out(5);
    out.u32(1);
    EXPECT_TRUE(out.ok());
    out.u16(2);
    EXPECT_FALSE(out.ok());
    // This byte would fit in the space left, but the earlier failure sticks, so the output ends
    // after the u32.
    out.u8(3);
    EXPECT_EQ(out.data(), bytesOf({0, 0, 0, 1}));
}

// ---- text helpers ----------------------------------------------------------------------------

TEST(WireTextTest, ParseIpv4)
{
    struct Row {
        const char *text;
        std::optional<std::uint32_t> expected;
    } rows[] = {
        {"0.0.0.0", 0u},
        {"127.0.0.1", 0x7F000001u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"198.18.010.1", 0xC6120A01u},
        {"", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1.2.3.0004", std::nullopt},
        {"-1.2.3.4", std::nullopt},
        {"a.b.c.d", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseIpv4(row.text), row.expected);
    }
    EXPECT_EQ(formatIpv4(0xC0A8010Au), "192.168.1.10");
}

TEST(WireTextTest, ParseMac)
{
    // The rejected rows cover a missing pair, an extra trailing separator, mixed separators, the
    // non-hex 'G' and empty text. The first two of these and the empty one already fail on length.
    struct Row {
        const char *text;
        bool valid;
    } rows[] = {
        {"02:4B:00:00:00:2A", true},
        {"02-4b-00-00-00-2a", true},
        {"02:4B:00:00:00", false},
        {"02:4B:00:00:00:2A:", false},
        {"02:4B-00:00:00:2A", false},
        {"02:4G:00:00:00:2A", false},
        {"", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const auto mac = parseMac(row.text);
        // Must be fatal only for a wrong verdict; a row that is rightly rejected has no value,
        // hence the test before mac is dereferenced.
        ASSERT_EQ(mac.has_value(), row.valid);
        if (mac) {
            // Both accepted spellings must give the same text, so dashes and lower case do not
            // survive parsing.
            EXPECT_EQ(formatMac(*mac), "02:4B:00:00:00:2A");
        }
    }
}

} // namespace
} // namespace pelt::wire

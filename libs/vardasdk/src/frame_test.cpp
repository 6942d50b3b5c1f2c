/*
 * Pins the wire format with hand-written frames, then checks the codec's limits from both sides.
 * The two byte constants are parsed, rebuilt and joined into a stream, so a change to field order
 * or byte order that encoder and decoder share still fails. Round trips cover the larger messages,
 * and tables of bad input cover headers, bodies and dates. Each test builds its own buffers and
 * shares only the constants, so they can run in any order.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardasdk::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// SetAlarmOut, sequence 2, output 1 on.
const Bytes kSetAlarmOutFrame = {0x56, 0x4B, 0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
                                 0x01, 0x00, 0x00, 0x00, 0x01};
// Ping, sequence 0, empty.
const Bytes kPingFrame = {0x56, 0x4B, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Follows one frame through both layers. The header's length of 5 plus its own 12 bytes makes the
// 17 consumed, and the five payload bytes split into a uint32 output and a uint8 switch.
TEST(FrameTest, DecodesACapturedFrame)
{
    FrameView frame;
    std::size_t consumed = 0;
    // ASSERT rather than EXPECT, because after a failed parse the payload pointer would still be
    // null and the reads below would mean nothing.
    ASSERT_EQ(parseFrame(kSetAlarmOutFrame.data(), kSetAlarmOutFrame.size(), frame, consumed), FrameStatus::Ok);
    EXPECT_EQ(consumed, kSetAlarmOutFrame.size());
    EXPECT_EQ(frame.type, 0x14);
    EXPECT_EQ(frame.seq, 2u);
    Reader reader(frame.payload, frame.length);
    AlarmOutRequest request;
    ASSERT_TRUE(decodeAlarmOut(reader, request));
    EXPECT_EQ(request.output, 1u);
    EXPECT_EQ(request.on, 1);
}

// Compares with fixed bytes instead of decoding again, which would miss a mistake made the same
// way in both directions. The second call also shows that appendFrame adds to what is already in
// the buffer.
TEST(FrameTest, EncodesTheSameBytes)
{
    Bytes out;
    ASSERT_TRUE(appendFrame(out, static_cast<std::uint8_t>(MsgType::SetAlarmOut), 2, encodeAlarmOut({1, 1})));
    ASSERT_TRUE(appendFrame(out, static_cast<std::uint8_t>(MsgType::Ping), 0, {}));
    Bytes expected = kSetAlarmOutFrame;
    expected.insert(expected.end(), kPingFrame.begin(), kPingFrame.end());
    EXPECT_EQ(out, expected);
}

// A parse must stop at the end of the first frame and leave the rest for the next call. The empty
// ping consumes 12 bytes, and the second parse starts right there.
TEST(FrameTest, SplitsBackToBackFrames)
{
    Bytes stream = kPingFrame;
    stream.insert(stream.end(), kSetAlarmOutFrame.begin(), kSetAlarmOutFrame.end());
    FrameView frame;
    std::size_t consumed = 0;
    ASSERT_EQ(parseFrame(stream.data(), stream.size(), frame, consumed), FrameStatus::Ok);
    EXPECT_EQ(frame.type, 0x03);
    EXPECT_EQ(consumed, kHeaderSize);
    // Passing consumed both in the arguments and as the output is fine: the pointer and size are
    // worked out before parseFrame resets it.
    ASSERT_EQ(parseFrame(stream.data() + consumed, stream.size() - consumed, frame, consumed), FrameStatus::Ok);
    EXPECT_EQ(frame.type, 0x14);
}

// Cuts the 17-byte frame at each size from 0 to 16, inside the header as well as the payload. A
// valid prefix must never be taken for a corrupt stream, since TCP may deliver it in pieces of any
// size.
TEST(FrameTest, EveryTruncationNeedsMore)
{
    for (std::size_t size = 0; size < kSetAlarmOutFrame.size(); ++size) {
        SCOPED_TRACE(size);
        FrameView frame;
        // Starts at a value parseFrame would not produce here, so the check for 0 proves that it
        // was written.
        std::size_t consumed = 99;
        EXPECT_EQ(parseFrame(kSetAlarmOutFrame.data(), size, frame, consumed), FrameStatus::NeedMore);
        EXPECT_EQ(consumed, 0u);
    }
}

TEST(FrameTest, RejectsCorruptHeaders)
{
    struct Row {
        const char *name;
        Bytes bytes;
        FrameStatus expected;
    };
    // The first three rows stop at the offending byte, proving that it is rejected without a full
    // header. The length rows sit around the cap: 01 10 00 00 is 4097 and too large, while 00 10
    // 00 00 is 4096 and merely incomplete. With all bits set, adding the 12-byte header in 32 bits
    // would wrap to 11, so the length must be tested on its own.
    const Row rows[] = {
        {"bad_first_magic_byte", {0x57}, FrameStatus::BadMagic},
        {"bad_second_magic_byte", {0x56, 0x4C}, FrameStatus::BadMagic},
        {"unknown_version", {0x56, 0x4B, 0x02}, FrameStatus::BadVersion},
        {"length_past_cap", {0x56, 0x4B, 0x01, 0x03, 0, 0, 0, 0, 0x01, 0x10, 0, 0}, FrameStatus::TooLarge},
        {"length_wraps_32_bits", {0x56, 0x4B, 0x01, 0x03, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, FrameStatus::TooLarge},
        {"length_at_cap_waits", {0x56, 0x4B, 0x01, 0x03, 0, 0, 0, 0, 0x00, 0x10, 0, 0}, FrameStatus::NeedMore},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FrameView frame;
        std::size_t consumed = 0;
        EXPECT_EQ(parseFrame(row.bytes.data(), row.bytes.size(), frame, consumed), row.expected);
        EXPECT_EQ(consumed, 0u);
    }
}

// Tries one byte over the cap and then exactly the cap. The emptiness check between them shows
// that the refusal did not leave a lone header behind.
TEST(FrameTest, RefusesToEncodeAnOversizedPayload)
{
    Bytes out;
    EXPECT_FALSE(appendFrame(out, 0x10, 1, Bytes(kMaxPayload + 1, 0)));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(appendFrame(out, 0x10, 1, Bytes(kMaxPayload, 0)));
}

TEST(FrameTest, LoginReplyRoundTripsAndEveryTruncationFails)
{
    LoginReply reply;
    reply.proof.fill(0xAB);
    reply.serial = "SIM024B00000001";
    reply.name = "Gate";
    reply.alarmInputs = 4;
    reply.alarmOutputs = 2;
    reply.diskCount = 1;
    reply.channels = 1;
    const Bytes body = encodeLoginReply(reply);
    Reader reader(body.data(), body.size());
    LoginReply decoded;
    ASSERT_TRUE(decodeLoginReply(reader, decoded));
    EXPECT_EQ(decoded.proof, reply.proof);
    EXPECT_EQ(decoded.serial, reply.serial);
    EXPECT_EQ(decoded.name, reply.name);
    EXPECT_EQ(decoded.alarmInputs, 4);
    EXPECT_EQ(decoded.alarmOutputs, 2);
    // The body is 59 bytes: 32 of proof, 17 for the serial with its count, 6 for the name with its
    // count, and four single bytes. Since the last field is the last byte, even a cut to 58 must
    // fail. A field appended to the message without being decoded would break this loop.
    for (std::size_t size = 0; size < body.size(); ++size) {
        SCOPED_TRACE(size);
        Reader cut(body.data(), size);
        EXPECT_FALSE(decodeLoginReply(cut, decoded));
    }
}

TEST(FrameTest, LoginRequestRoundTrips)
{
    LoginRequest request;
    request.user = "admin";
    request.clientNonce.fill(1);
    request.digest.fill(2);
    const Bytes body = encodeLoginRequest(request);
    // The sum follows the layout: text count, five letters of user, nonce, digest. The next two
    // checks pin the count as low byte first.
    ASSERT_EQ(body.size(), 2u + 5 + 32 + 32);
    EXPECT_EQ(body[0], 5);
    EXPECT_EQ(body[1], 0);
    LoginRequest decoded;
    ASSERT_TRUE(decodeLoginRequest(body.data(), body.size(), decoded));
    EXPECT_EQ(decoded.user, "admin");
    EXPECT_EQ(decoded.clientNonce, request.clientNonce);
    EXPECT_EQ(decoded.digest, request.digest);
    // One byte short, so the digest is the field that fails.
    EXPECT_FALSE(decodeLoginRequest(body.data(), body.size() - 1, decoded));
}

TEST(FrameTest, WorkStateAndFormatStatusRoundTrip)
{
    WorkState state;
    state.disks = {{30436, 12280, 0}, {0, 0, 3}};
    const Bytes body = encodeWorkState(state);
    // One count byte, then three uint32 per disk: 25 bytes for two disks.
    ASSERT_EQ(body.size(), 1u + 2 * 12);
    Reader reader(body.data(), body.size());
    WorkState decoded;
    ASSERT_TRUE(decodeWorkState(reader, decoded));
    EXPECT_EQ(decoded.disks, state.disks);

    const Bytes progress = encodeFormatStatus({0, 40, 0});
    Reader progressReader(progress.data(), progress.size());
    FormatStatus status;
    ASSERT_TRUE(decodeFormatStatus(progressReader, status));
    EXPECT_EQ(status.percent, 40u);
}

// Each row is refused for its content or its count. Most bodies carry all the bytes they announce,
// so running out of input is not what rejects them.
TEST(FrameTest, DecodersRejectOutOfRangeValues)
{
    struct Row {
        const char *name;
        Bytes body;
        // The lambdas capture nothing and so convert to a plain function pointer, which lets
        // decoders of different message types share one column.
        bool (*decode)(Reader &);
    };
    // The 17-disk body really holds 17 entries, leaving the count as its only fault. Bytes 11 02
    // read as 0x0211, or 529, one past the alarm input cap. The count of 4 with a single flag byte
    // is within the cap but beyond the payload. In the format rows the other field is in range, so
    // each tests one limit.
    const Row rows[] = {
        {"work_state_with_17_disks", [] { Bytes b(1 + 17 * 12, 0); b[0] = 17; return b; }(),
         [](Reader &r) { WorkState s; return decodeWorkState(r, s); }},
        {"alarm_event_over_528_inputs", [] { Bytes b(2 + 529, 0); b[0] = 0x11; b[1] = 0x02; return b; }(),
         [](Reader &r) { AlarmEvent e; return decodeAlarmEvent(r, e); }},
        {"alarm_event_count_past_payload", {0x04, 0x00, 0x01},
         [](Reader &r) { AlarmEvent e; return decodeAlarmEvent(r, e); }},
        {"format_percent_101", {0, 0, 0, 0, 101, 0, 0, 0, 0, 0, 0, 0},
         [](Reader &r) { FormatStatus s; return decodeFormatStatus(r, s); }},
        {"format_status_6", {0, 0, 0, 0, 10, 0, 0, 0, 6, 0, 0, 0},
         [](Reader &r) { FormatStatus s; return decodeFormatStatus(r, s); }},
        {"alarm_out_switch_value_2", {0, 0, 0, 0, 2}, [](Reader &r) { AlarmOutRequest a; return decodeAlarmOut(r, a); }},
        {"config_text_longer_than_cap", [] { Bytes b(2 + 129, 'x'); b[0] = 129; b[1] = 0; return b; }(),
         [](Reader &r) { DeviceConfig c; return decodeDeviceConfig(r, c); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Reader reader(row.body.data(), row.body.size());
        EXPECT_FALSE(row.decode(reader));
    }
}

// Checks the refusal at both levels: the Writer's flag for a 65-byte text, and the empty vector
// that encodeLoginRequest makes of it.
TEST(FrameTest, WriterRefusesTextPastItsCap)
{
    Writer w;
    w.text(std::string(kMaxUserLength + 1, 'u'), kMaxUserLength);
    EXPECT_FALSE(w.ok());
    LoginRequest request;
    request.user = std::string(kMaxUserLength + 1, 'u');
    EXPECT_TRUE(encodeLoginRequest(request).empty());
}

TEST(FrameTest, TimeValidity)
{
    struct Row {
        const char *name;
        TimeValue time;
        bool valid;
    };
    // Each invalid row breaks a single rule and keeps the other fields in range, so a failure
    // points at one check. The two leap-day rows differ only in the year.
    const Row rows[] = {
        {"ordinary", {2024, 5, 6, 7, 8, 9}, true},
        {"leap_day", {2024, 2, 29, 0, 0, 0}, true},
        {"leap_day_in_common_year", {2023, 2, 29, 0, 0, 0}, false},
        {"month_zero", {2024, 0, 1, 0, 0, 0}, false},
        {"month_13", {2024, 13, 1, 0, 0, 0}, false},
        {"april_31", {2024, 4, 31, 0, 0, 0}, false},
        {"hour_24", {2024, 1, 1, 24, 0, 0}, false},
        {"second_60", {2024, 1, 1, 0, 0, 60}, false},
        {"year_before_1970", {1969, 12, 31, 23, 59, 59}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.time.valid(), row.valid);
    }
}

} // namespace
} // namespace vardasdk::wire

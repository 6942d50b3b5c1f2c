#pragma once
// Wire codec of the vardasdk device protocol (docs/vardasdk-protocol.md). Pure: bytes in,
// structs out and back; no socket, thread or clock, and only the C++ standard library, so the
// library, the simulated devices, the tests and the fuzzer all build it unchanged.
//
// Frame = 12-byte header + payload, every integer little-endian:
//   0  2  magic 'V' 'K'
//   2  1  protocol version (kProtocolVersion)
//   3  1  message type (MsgType)
//   4  4  sequence: a request's number, echoed by its reply; 0 on device pushes and pings
//   8  4  payload length, at most kMaxPayload
// A reply's type is its request's type | 0x80 and its payload starts with a uint16 ResultCode;
// the body described beside each message below follows only when the code is Ok.
// Texts are a uint16 byte count then the bytes (no terminator), capped per field.
// Receivers ignore payload bytes after the fields they know, so later versions may append.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vardasdk::wire {

constexpr std::uint8_t kMagic0 = 'V';
constexpr std::uint8_t kMagic1 = 'K';
constexpr std::uint8_t kProtocolVersion = 1;
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint32_t kMaxPayload = 4096;
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kMaxUserLength = 64;
constexpr std::size_t kMaxTextLength = 128;
constexpr std::size_t kDiskCount = 16;
constexpr std::size_t kMaxAlarmInputs = 528;

enum class MsgType : std::uint8_t {
    Challenge = 0x01,      ///< device -> client on accept: nonce[32]
    Login = 0x02,          ///< LoginRequest; reply LoginReply
    Ping = 0x03,           ///< empty; reply empty
    Logout = 0x04,         ///< empty; reply empty, then the device closes
    GetConfig = 0x10,      ///< empty; reply DeviceConfig
    GetTime = 0x11,        ///< empty; reply TimeValue
    SetTime = 0x12,        ///< TimeValue; reply empty
    Restore = 0x13,        ///< empty; reply empty
    SetAlarmOut = 0x14,    ///< AlarmOutRequest; reply empty
    SetVoiceEncode = 0x15, ///< uint32 encoding; reply empty
    TalkStart = 0x16,      ///< empty; reply uint32 talk id
    TalkStop = 0x17,       ///< uint32 talk id; reply empty
    GetWorkState = 0x18,   ///< empty; reply WorkState
    FormatStart = 0x19,    ///< uint32 disk; reply uint32 format id
    FormatProgress = 0x1A, ///< uint32 format id; reply FormatStatus
    FormatClose = 0x1B,    ///< uint32 format id; reply empty
    AlarmEvent = 0x41,     ///< device push: AlarmEvent
};

constexpr std::uint8_t kReplyBit = 0x80;
constexpr std::uint8_t replyType(MsgType request) { return static_cast<std::uint8_t>(static_cast<std::uint8_t>(request) | kReplyBit); }

enum class ResultCode : std::uint16_t {
    Ok = 0,
    BadRequest = 1,   ///< payload malformed or a value out of range
    Denied = 2,       ///< wrong user or password
    Refused = 3,      ///< the device refuses (login refused, output refused, restore failed)
    Busy = 4,         ///< a talk or format is already running
    NotFound = 5,     ///< unknown talk or format id, or disk absent
    Unsupported = 6,  ///< unknown message type
};

/// One complete frame found in a byte stream; payload points into the caller's buffer.
struct FrameView {
    std::uint8_t type = 0;
    std::uint32_t seq = 0;
    const std::uint8_t *payload = nullptr;
    std::uint32_t length = 0;
};

enum class FrameStatus {
    Ok,
    NeedMore,   ///< a frame has started but is not complete yet
    BadMagic,
    BadVersion,
    TooLarge,   ///< the header announces more than kMaxPayload
};

/// Splits the first frame off `data`. On Ok, `consumed` is the frame's full size; on NeedMore
/// nothing is consumed; any other status means the stream is corrupt and must be closed.
FrameStatus parseFrame(const std::uint8_t *data, std::size_t size, FrameView &frame, std::size_t &consumed);

/// Appends one frame. Returns false (appending nothing) when the payload exceeds kMaxPayload.
bool appendFrame(std::vector<std::uint8_t> &out, std::uint8_t type, std::uint32_t seq,
                 const std::vector<std::uint8_t> &payload);

/// Length-checked little-endian reader. A read past the end sets a sticky failure flag and
/// returns zeroes; check ok() once after the last read.
class Reader {
public:
    Reader(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    void bytes(std::uint8_t *out, std::size_t count);
    /// uint16 count then bytes; fails when the count exceeds maxLength or what is left.
    std::string text(std::size_t maxLength);

    bool ok() const { return m_ok; }
    std::size_t remaining() const { return m_size - m_pos; }

private:
    bool take(std::size_t count);

    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

/// Little-endian appender; text() refuses (sets the failure flag) past maxLength.
class Writer {
public:
    void u8(std::uint8_t v) { m_out.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void bytes(const std::uint8_t *data, std::size_t count);
    void text(const std::string &value, std::size_t maxLength);

    bool ok() const { return m_ok; }
    const std::vector<std::uint8_t> &data() const { return m_out; }

private:
    std::vector<std::uint8_t> m_out;
    bool m_ok = true;
};

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Digest = std::array<std::uint8_t, kDigestSize>;

/// Login: text user (<= kMaxUserLength), client nonce[32], digest[32] (see auth.h).
struct LoginRequest {
    std::string user;
    Nonce clientNonce{};
    Digest digest{};
};

/// What the device tells about itself on login; fills the DeviceInfoRecord.
/// Body: proof[32], text serial, text name, uint8 alarm inputs, uint8 alarm outputs,
/// uint8 disk count, uint8 channel count.
struct LoginReply {
    Digest proof{};
    std::string serial;
    std::string name;
    std::uint8_t alarmInputs = 0;
    std::uint8_t alarmOutputs = 0;
    std::uint8_t diskCount = 0;
    std::uint8_t channels = 0;
};

/// Body: text version1, text version2, text name, uint8 alarm inputs, uint8 alarm outputs.
struct DeviceConfig {
    std::string version1;
    std::string version2;
    std::string name;
    std::uint8_t alarmInputs = 0;
    std::uint8_t alarmOutputs = 0;
};

/// Six uint32: year, month 1-12, day 1-31, hour, minute, second.
struct TimeValue {
    std::uint32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;

    bool valid() const;
    bool operator==(const TimeValue &) const = default;
};

/// uint32 output (from 0), uint8 1 on / 0 off.
struct AlarmOutRequest {
    std::uint32_t output = 0;
    std::uint8_t on = 0;
};

enum class DiskState : std::uint32_t { Ok = 0, DiskError = 1, FileSystemError = 2, NoCard = 3 };

struct DiskEntry {
    std::uint32_t capacityMb = 0;
    std::uint32_t freeMb = 0;
    std::uint32_t state = 0; ///< DiskState value
    bool operator==(const DiskEntry &) const = default;
};

/// Body: uint8 count (<= 16), then count x {uint32 capacity MB, uint32 free MB, uint32 state}.
struct WorkState {
    std::vector<DiskEntry> disks;
};

/// Body: uint32 disk, uint32 percent (0-100), uint32 status (0 running, 1 done, 2-5 failed).
struct FormatStatus {
    std::uint32_t disk = 0;
    std::uint32_t percent = 0;
    std::uint32_t status = 0;
};

/// Push: uint16 count (<= kMaxAlarmInputs), then count flag bytes, byte i = alarm input i+1.
struct AlarmEvent {
    std::vector<std::uint8_t> flags;
};

// Encoders return the payload (without the reply status). Decoders return false on a
// malformed or out-of-range payload.
std::vector<std::uint8_t> encodeNonce(const Nonce &nonce);
bool decodeNonce(const std::uint8_t *data, std::size_t size, Nonce &out);
std::vector<std::uint8_t> encodeLoginRequest(const LoginRequest &msg);
bool decodeLoginRequest(const std::uint8_t *data, std::size_t size, LoginRequest &out);
std::vector<std::uint8_t> encodeLoginReply(const LoginReply &msg);
bool decodeLoginReply(Reader &reader, LoginReply &out);
std::vector<std::uint8_t> encodeDeviceConfig(const DeviceConfig &msg);
bool decodeDeviceConfig(Reader &reader, DeviceConfig &out);
std::vector<std::uint8_t> encodeTime(const TimeValue &msg);
bool decodeTime(Reader &reader, TimeValue &out);
std::vector<std::uint8_t> encodeAlarmOut(const AlarmOutRequest &msg);
bool decodeAlarmOut(Reader &reader, AlarmOutRequest &out);
std::vector<std::uint8_t> encodeWorkState(const WorkState &msg);
bool decodeWorkState(Reader &reader, WorkState &out);
std::vector<std::uint8_t> encodeFormatStatus(const FormatStatus &msg);
bool decodeFormatStatus(Reader &reader, FormatStatus &out);
std::vector<std::uint8_t> encodeAlarmEvent(const AlarmEvent &msg);
bool decodeAlarmEvent(Reader &reader, AlarmEvent &out);
std::vector<std::uint8_t> encodeU32(std::uint32_t value);

/// A reply payload: uint16 status, then `body` when the status is Ok.
std::vector<std::uint8_t> makeReply(ResultCode status, const std::vector<std::uint8_t> &body = {});

} // namespace vardasdk::wire

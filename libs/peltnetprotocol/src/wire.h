#pragma once
// Wire codec of the peltnetprotocol family: discovery datagrams, session frames and their
// payloads. Bytes in, structs out; structs in, bytes out. No socket, thread or clock here, so the
// library, the simulated fleet and the tests share it unchanged (docs/peltnetprotocol-protocol.md).
//
// Every multi-byte integer is big-endian. An IPv4 address travels as a 32-bit integer whose most
// significant byte is the first octet (network order), in both directions.
//
// Discovery (UDP, port kDiscoveryPort unless overridden):
//   request  (12 bytes): "PLTD" | version u8 = 1 | kind u8 = 1 | reserved u16 = 0 | searchId u32
//   reply (12 + n bytes): "PLTD" | version u8 = 1 | kind u8 = 2 | length u16 = n | searchId u32 |
//                         n bytes of description text (no terminator, n <= kMaxDescription)
//
// Session frame (TCP), a 12-byte header then `length` payload bytes:
//   "PN" | type u8 | status u8 | seq u32 | length u32 (<= kMaxPayload)
// A reply carries the request's type with bit 0x80 set and the request's seq. Events come from
// the device unasked, with seq 0.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelt::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kDiscoveryPort = 27170;
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kDiscoveryRequestSize = 12;
inline constexpr std::size_t kDiscoveryHeaderSize = 12;
inline constexpr std::size_t kMaxDescription = 2048;
inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::uint32_t kMaxPayload = 4096;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kProofSize = 32;
inline constexpr std::size_t kMaxUser = 64;
inline constexpr std::size_t kMaxStream = 32;
inline constexpr std::uint8_t kReplyBit = 0x80;

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Proof = std::array<std::uint8_t, kProofSize>;
using Mac = std::array<std::uint8_t, 6>;

enum class DecodeError {
    None,
    Truncated,   ///< fewer bytes than the layout needs
    TrailingBytes, ///< more bytes than the layout allows
    BadMagic,
    BadVersion,
    BadKind,     ///< unknown datagram kind or frame type
    TooLong,     ///< a length field above its cap
    BadValue,    ///< a field outside its allowed values
};
const char *decodeErrorText(DecodeError error);

/// Reads fields from (pointer, length). Each read checks what is left first; a read past the end
/// sets a sticky failure and returns zeros, so a decoder checks ok() once at the end.
class Reader {
public:
    explicit Reader(ByteView data) : m_data(data) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::int32_t i32();
    /// Copies dst.size() bytes, or zero-fills dst and fails.
    void bytes(std::span<std::uint8_t> dst);
    /// n bytes as text, or empty and fails.
    std::string text(std::size_t n);
    void skip(std::size_t n);

    bool ok() const { return m_ok; }
    std::size_t remaining() const { return m_data.size() - m_pos; }
    bool atEnd() const { return m_ok && m_pos == m_data.size(); }

private:
    bool take(std::size_t n);

    ByteView m_data;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

/// Appends fields to a byte vector, refusing to grow it past a cap (sticky failure).
class Writer {
public:
    explicit Writer(std::size_t cap) : m_cap(cap) {}

    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void i32(std::int32_t v);
    void bytes(ByteView v);
    void text(std::string_view v);

    bool ok() const { return m_ok; }
    const Bytes &data() const { return m_out; }
    Bytes take() { return std::move(m_out); }

private:
    bool room(std::size_t n);

    Bytes m_out;
    std::size_t m_cap;
    bool m_ok = true;
};

// ---- discovery -------------------------------------------------------------------------------

struct DiscoveryRequest {
    std::uint32_t searchId = 0;
};

struct DiscoveryReply {
    std::uint32_t searchId = 0;
    std::string description;
};

Bytes encodeDiscoveryRequest(const DiscoveryRequest &request);
DecodeError decodeDiscoveryRequest(ByteView data, DiscoveryRequest &out);
/// Empty result when the description is longer than kMaxDescription.
Bytes encodeDiscoveryReply(const DiscoveryReply &reply);
DecodeError decodeDiscoveryReply(ByteView data, DiscoveryReply &out);

// ---- session frames --------------------------------------------------------------------------

enum class MessageType : std::uint8_t {
    LoginStart = 0x01,
    LoginProof = 0x02,
    Ping = 0x03,
    Bye = 0x04,
    GetNetConfig = 0x10,
    SetNetConfig = 0x11,
    RestoreFactory = 0x12,
    SetTime = 0x13,
    Talk = 0x14,
    Event = 0x20,
};

/// Status byte of a reply.
enum class Status : std::uint8_t {
    Ok = 0,
    Refused = 1,      ///< the device will not do it now
    Denied = 2,       ///< authentication failed or not logged in
    BadRequest = 3,   ///< malformed or invalid values
    Unsupported = 4,
    Conflict = 5,     ///< e.g. the new address is taken
};

bool isKnownType(std::uint8_t type);

struct FrameHeader {
    std::uint8_t type = 0; ///< MessageType, with kReplyBit on replies
    std::uint8_t status = 0;
    std::uint32_t seq = 0;
    std::uint32_t length = 0;
};

enum class FrameScan { Complete, NeedMore, Malformed };

/// Looks at the start of a receive buffer. Complete: header and payload are all there (the frame
/// spans kFrameHeaderSize + header.length bytes). NeedMore: wait for more bytes. Malformed: bad
/// magic, unknown type or a length above kMaxPayload; `error` says which. Stream framing cannot
/// recover from Malformed: drop the connection.
FrameScan scanFrame(ByteView buffer, FrameHeader &header, DecodeError &error);

/// Empty result when the payload is longer than kMaxPayload.
Bytes encodeFrame(std::uint8_t type, std::uint8_t status, std::uint32_t seq, ByteView payload);
inline Bytes encodeFrame(MessageType type, Status status, std::uint32_t seq, ByteView payload)
{
    return encodeFrame(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(status), seq, payload);
}
inline std::uint8_t replyType(MessageType type)
{
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) | kReplyBit);
}

// ---- payloads --------------------------------------------------------------------------------

/// LoginStart: version u8 | mode u8 | streamLen u8 | stream | userLen u8 | user | clientNonce 16
struct LoginStart {
    std::uint8_t version = kProtocolVersion;
    std::uint8_t mode = 1;
    std::string stream;
    std::string user;
    Nonce clientNonce{};
};
/// Empty result when user or stream is over its cap.
Bytes encodeLoginStart(const LoginStart &value);
DecodeError decodeLoginStart(ByteView data, LoginStart &out);

/// Reply to LoginStart: deviceNonce 16.
Bytes encodeChallenge(const Nonce &deviceNonce);
DecodeError decodeChallenge(ByteView data, Nonce &out);

/// LoginProof, and the reply to it on success: one 32-byte HMAC-SHA256 (auth.h).
Bytes encodeProof(const Proof &proof);
DecodeError decodeProof(ByteView data, Proof &out);

/// Reply to GetNetConfig: ip u32 | mask u32 | gateway u32 | dns u32 | mac 6 | dhcp u8 (0/1)
struct NetConfig {
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    std::uint32_t dns = 0;
    Mac mac{};
    bool dhcp = false;
};
Bytes encodeNetConfig(const NetConfig &value);
DecodeError decodeNetConfig(ByteView data, NetConfig &out);

/// SetNetConfig: fields u8 (NetField bits) | then the NetConfig layout. Fields whose bit is clear
/// are zero and mean "unchanged"; dhcp is always applied.
enum NetField : std::uint8_t {
    NetFieldAddress = 0x01,
    NetFieldMask = 0x02,
    NetFieldGateway = 0x04,
    NetFieldDns = 0x08,
    NetFieldHardware = 0x10,
    NetFieldAll = 0x1F,
};
struct NetConfigChange {
    std::uint8_t fields = 0;
    NetConfig config;
};
Bytes encodeNetConfigChange(const NetConfigChange &value);
DecodeError decodeNetConfigChange(ByteView data, NetConfigChange &out);

/// SetTime: seconds since 1970-01-01 00:00 UTC, u32.
Bytes encodeSetTime(std::uint32_t secondsUtc);
DecodeError decodeSetTime(ByteView data, std::uint32_t &out);

/// Talk: kind u8 (0 = talk, 1 = talk window) | on u8 (0/1)
enum class TalkKind : std::uint8_t { Talk = 0, Window = 1 };
struct TalkSwitch {
    TalkKind kind = TalkKind::Talk;
    bool on = false;
};
Bytes encodeTalk(const TalkSwitch &value);
DecodeError decodeTalk(ByteView data, TalkSwitch &out);

/// Event: value1 i32 | code i32 | value3 i32 | value4 i32
struct Event {
    std::int32_t value1 = 0;
    std::int32_t code = 0;
    std::int32_t value3 = 0;
    std::int32_t value4 = 0;
};
Bytes encodeEvent(const Event &value);
DecodeError decodeEvent(ByteView data, Event &out);

// ---- text helpers ----------------------------------------------------------------------------

/// Strict dotted quad: four decimal parts of 1-3 digits, each <= 255, nothing else.
std::optional<std::uint32_t> parseIpv4(std::string_view text);
std::string formatIpv4(std::uint32_t ip);
/// Six hexadecimal pairs separated by ':' or '-', either case.
std::optional<Mac> parseMac(std::string_view text);
/// "AA:BB:CC:DD:EE:FF", upper case.
std::string formatMac(const Mac &mac);

} // namespace pelt::wire

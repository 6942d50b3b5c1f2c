/*
 * Translates between structs and big-endian byte layouts for discovery datagrams, session frames
 * and frame payloads, and converts IPv4 and MAC addresses to and from text. Encoders append fields
 * to a capped Writer and hand its buffer over. Decoders pull fields from a Reader whose failure
 * flag sticks, then judge length and values, and fill the caller's output only on success. A
 * received session frame goes through scanFrame first, and its payload bytes then go to the
 * decoder for that message type. The write and read order of each layout must stay in step,
 * because nothing in the bytes names the fields.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace pelt::wire {

namespace {

constexpr std::array<std::uint8_t, 4> kDiscoveryMagic = {'P', 'L', 'T', 'D'};
constexpr std::array<std::uint8_t, 2> kFrameMagic = {'P', 'N'};
constexpr std::uint8_t kKindRequest = 1;
constexpr std::uint8_t kKindReply = 2;
// Four 32-bit addresses, six MAC bytes and one DHCP flag: 16 + 6 + 1 = 23 bytes. It is the Writer
// cap for both config payloads, so a field added to writeNetConfig must be counted here too.
constexpr std::size_t kNetConfigSize = 4 * 4 + 6 + 1;

// Consumes the full magic even after a mismatch, so the fields behind it are read from the right
// offset and the caller can pick which error to report.
bool magicMatches(Reader &in, ByteView magic)
{
    bool same = true;
    // The read stands left of && on purpose: the other way round, short-circuiting would stop
    // consuming bytes after the first mismatch.
    for (std::uint8_t expected : magic)
        same = (in.u8() == expected) && same;
    return same;
}

/// Common tail of every fixed-layout decoder: truncation first, then leftovers.
DecodeError finish(const Reader &in)
{
    // A failed read leaves the position where it was, so bytes may still remain. Testing leftovers
    // first would report such short input as TrailingBytes.
    if (!in.ok())
        return DecodeError::Truncated;
    if (in.remaining() != 0)
        return DecodeError::TrailingBytes;
    return DecodeError::None;
}

void writeNetConfig(Writer &out, const NetConfig &value)
{
    out.u32(value.ip);
    out.u32(value.mask);
    out.u32(value.gateway);
    out.u32(value.dns);
    out.bytes(value.mac);
    out.u8(value.dhcp ? 1 : 0);
}

// Returns false only for a DHCP byte above 1. Truncated input reads as 0 and returns true, so
// callers must also consult finish().
bool readNetConfig(Reader &in, NetConfig &out)
{
    out.ip = in.u32();
    out.mask = in.u32();
    out.gateway = in.u32();
    out.dns = in.u32();
    in.bytes(out.mac);
    const std::uint8_t dhcp = in.u8();
    out.dhcp = dhcp == 1;
    return dhcp <= 1;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Negative marks a non-hex character, since 0 is a valid digit value.
    return -1;
}

} // namespace

const char *decodeErrorText(DecodeError error)
{
    switch (error) {
    case DecodeError::None: return "no error";
    case DecodeError::Truncated: return "truncated";
    case DecodeError::TrailingBytes: return "trailing bytes";
    case DecodeError::BadMagic: return "bad magic";
    case DecodeError::BadVersion: return "unsupported version";
    case DecodeError::BadKind: return "unknown kind";
    case DecodeError::TooLong: return "length above limit";
    case DecodeError::BadValue: return "value out of range";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
    // warn when a new enumerator has no text.
    return "unknown error";
}

// ---- Reader / Writer -------------------------------------------------------------------------

bool Reader::take(std::size_t n)
{
    // Checks without advancing; the caller moves m_pos after using the bytes. Because m_pos moves
    // only after a successful check, it stays within the data and remaining() cannot wrap below
    // zero. Once m_ok is false, even a read that would fit is refused.
    if (!m_ok || remaining() < n) {
        m_ok = false;
        return false;
    }
    return true;
}

std::uint8_t Reader::u8()
{
    if (!take(1))
        return 0;
    return m_data[m_pos++];
}

std::uint16_t Reader::u16()
{
    if (!take(2))
        return 0;
    // High byte first: 0x12 then 0x34 gives 0x1234.
    const auto v = static_cast<std::uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
    m_pos += 2;
    return v;
}

std::uint32_t Reader::u32()
{
    if (!take(4))
        return 0;
    // Each byte is widened to unsigned before shifting. As a plain int, a byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    const std::uint32_t v = (std::uint32_t{m_data[m_pos]} << 24) | (std::uint32_t{m_data[m_pos + 1]} << 16) |
                            (std::uint32_t{m_data[m_pos + 2]} << 8) | std::uint32_t{m_data[m_pos + 3]};
    m_pos += 4;
    return v;
}

std::int32_t Reader::i32()
{
    // Reinterprets the bit pattern as two's complement, so FF FF FF FF becomes -1.
    return static_cast<std::int32_t>(u32());
}

void Reader::bytes(std::span<std::uint8_t> dst)
{
    if (!take(dst.size())) {
        // Callers such as decodeChallenge pass arrays they have not initialised, so a failed read
        // must still give every byte a value.
        std::fill(dst.begin(), dst.end(), std::uint8_t{0});
        return;
    }
    std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(m_pos), dst.size(), dst.begin());
    m_pos += dst.size();
}

std::string Reader::text(std::size_t n)
{
    // The length is compared with the bytes present before the string is built, so a large claimed
    // length cannot cause a large allocation.
    if (!take(n))
        return {};
    std::string out(reinterpret_cast<const char *>(m_data.data() + m_pos), n);
    m_pos += n;
    return out;
}

void Reader::skip(std::size_t n)
{
    if (take(n))
        m_pos += n;
}

bool Writer::room(std::size_t n)
{
    // The buffer never outgrows m_cap, so the subtraction cannot wrap. Comparing the free space
    // with n also avoids the overflow that size + n could have.
    if (!m_ok || m_cap - m_out.size() < n) {
        m_ok = false;
        return false;
    }
    return true;
}

void Writer::u8(std::uint8_t v)
{
    if (room(1))
        m_out.push_back(v);
}

void Writer::u16(std::uint16_t v)
{
    // Room for the whole field is claimed up front, so a refused integer leaves no partial bytes
    // behind.
    if (!room(2))
        return;
    m_out.push_back(static_cast<std::uint8_t>(v >> 8));
    m_out.push_back(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v)
{
    if (!room(4))
        return;
    m_out.push_back(static_cast<std::uint8_t>(v >> 24));
    m_out.push_back(static_cast<std::uint8_t>(v >> 16));
    m_out.push_back(static_cast<std::uint8_t>(v >> 8));
    m_out.push_back(static_cast<std::uint8_t>(v));
}

void Writer::i32(std::int32_t v)
{
    u32(static_cast<std::uint32_t>(v));
}

void Writer::bytes(ByteView v)
{
    if (room(v.size()))
        m_out.insert(m_out.end(), v.begin(), v.end());
}

void Writer::text(std::string_view v)
{
    bytes(ByteView(reinterpret_cast<const std::uint8_t *>(v.data()), v.size()));
}

// ---- discovery -------------------------------------------------------------------------------

Bytes encodeDiscoveryRequest(const DiscoveryRequest &request)
{
    // The cap matches the layout exactly: 4 magic + 1 version + 1 kind + 2 reserved + 4 search id
    // = 12.
    Writer out(kDiscoveryRequestSize);
    out.bytes(kDiscoveryMagic);
    out.u8(kProtocolVersion);
    out.u8(kKindRequest);
    out.u16(0);
    out.u32(request.searchId);
    return out.take();
}

DecodeError decodeDiscoveryRequest(ByteView data, DiscoveryRequest &out)
{
    Reader in(data);
    // The verdict is held back until the whole header has been read, so a datagram that is too
    // short reports Truncated even when its magic is wrong.
    const bool magic = magicMatches(in, kDiscoveryMagic);
    const std::uint8_t version = in.u8();
    const std::uint8_t kind = in.u8();
    // The reserved bytes must be present, but their value is not checked.
    in.skip(2);
    const std::uint32_t searchId = in.u32();
    if (!in.ok())
        return DecodeError::Truncated;
    if (!magic)
        return DecodeError::BadMagic;
    if (version != kProtocolVersion)
        return DecodeError::BadVersion;
    if (kind != kKindRequest)
        return DecodeError::BadKind;
    // Header errors come first, so a foreign datagram of another size is reported as BadMagic
    // rather than TrailingBytes.
    if (in.remaining() != 0)
        return DecodeError::TrailingBytes;
    out.searchId = searchId;
    return DecodeError::None;
}

Bytes encodeDiscoveryReply(const DiscoveryReply &reply)
{
    // Checked before the size is narrowed to 16 bits below; up to 2048 the cast loses nothing.
    if (reply.description.size() > kMaxDescription)
        return {};
    Writer out(kDiscoveryHeaderSize + kMaxDescription);
    out.bytes(kDiscoveryMagic);
    out.u8(kProtocolVersion);
    out.u8(kKindReply);
    out.u16(static_cast<std::uint16_t>(reply.description.size()));
    out.u32(reply.searchId);
    out.text(reply.description);
    return out.ok() ? out.take() : Bytes{};
}

DecodeError decodeDiscoveryReply(ByteView data, DiscoveryReply &out)
{
    Reader in(data);
    const bool magic = magicMatches(in, kDiscoveryMagic);
    const std::uint8_t version = in.u8();
    const std::uint8_t kind = in.u8();
    const std::uint16_t length = in.u16();
    const std::uint32_t searchId = in.u32();
    if (!in.ok())
        return DecodeError::Truncated;
    if (!magic)
        return DecodeError::BadMagic;
    if (version != kProtocolVersion)
        return DecodeError::BadVersion;
    if (kind != kKindReply)
        return DecodeError::BadKind;
    // The cap is tested before the text is read, so a length of 2049 gives TooLong even if only
    // one byte follows.
    if (length > kMaxDescription)
        return DecodeError::TooLong;
    std::string text = in.text(length);
    // Here the length field meets the real datagram size. With three bytes of text, a length of 5
    // gives Truncated and a length of 2 gives TrailingBytes.
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    out.searchId = searchId;
    out.description = std::move(text);
    return DecodeError::None;
}

// ---- frames ----------------------------------------------------------------------------------

bool isKnownType(std::uint8_t type)
{
    // Clears the reply bit so that requests and replies share one list: 0x93 & 0x7F = 0x13, which
    // is SetTime. A new MessageType must be added here, or scanFrame rejects its frames as
    // BadKind.
    switch (static_cast<MessageType>(type & static_cast<std::uint8_t>(~kReplyBit))) {
    case MessageType::LoginStart:
    case MessageType::LoginProof:
    case MessageType::Ping:
    case MessageType::Bye:
    case MessageType::GetNetConfig:
    case MessageType::SetNetConfig:
    case MessageType::RestoreFactory:
    case MessageType::SetTime:
    case MessageType::Talk:
    case MessageType::Event:
        return true;
    }
    return false;
}

FrameScan scanFrame(ByteView buffer, FrameHeader &header, DecodeError &error)
{
    // Reset on each call, so an error left from an earlier scan cannot be mistaken for this one.
    // It stays None for NeedMore and Complete.
    error = DecodeError::None;
    // Judge the magic as soon as its bytes are in, so garbage fails fast instead of waiting.
    for (std::size_t i = 0; i < kFrameMagic.size() && i < buffer.size(); ++i) {
        if (buffer[i] != kFrameMagic[i]) {
            error = DecodeError::BadMagic;
            return FrameScan::Malformed;
        }
    }
    // An empty buffer or a correct partial magic also ends up here.
    if (buffer.size() < kFrameHeaderSize)
        return FrameScan::NeedMore;
    // The view holds exactly the 12 header bytes (2 + 1 + 1 + 4 + 4), so none of these reads can
    // fail and ok() needs no check.
    Reader in(buffer.first(kFrameHeaderSize));
    in.skip(kFrameMagic.size());
    FrameHeader h;
    h.type = in.u8();
    h.status = in.u8();
    h.seq = in.u32();
    h.length = in.u32();
    if (!isKnownType(h.type)) {
        error = DecodeError::BadKind;
        return FrameScan::Malformed;
    }
    // Rejected as soon as the header is in. Otherwise the caller would keep buffering towards a
    // length that is not allowed.
    if (h.length > kMaxPayload) {
        error = DecodeError::TooLong;
        return FrameScan::Malformed;
    }
    // Set before the payload test, so a NeedMore result with a complete header already tells the
    // caller the length. Malformed leaves the caller's header untouched.
    header = h;
    // At least 12 bytes are present here, so the subtraction cannot wrap. Bytes beyond this frame
    // are fine; they may belong to the next one.
    if (buffer.size() - kFrameHeaderSize < h.length)
        return FrameScan::NeedMore;
    return FrameScan::Complete;
}

Bytes encodeFrame(std::uint8_t type, std::uint8_t status, std::uint32_t seq, ByteView payload)
{
    if (payload.size() > kMaxPayload)
        return {};
    // Given the size check above, header and payload fit this cap, so no write can be refused. The
    // type is written as given, without asking isKnownType.
    Writer out(kFrameHeaderSize + kMaxPayload);
    out.bytes(kFrameMagic);
    out.u8(type);
    out.u8(status);
    out.u32(seq);
    out.u32(static_cast<std::uint32_t>(payload.size()));
    out.bytes(payload);
    return out.take();
}

// ---- payloads --------------------------------------------------------------------------------

Bytes encodeLoginStart(const LoginStart &value)
{
    // The caps of 64 and 32 also keep both sizes within their one-byte length fields.
    if (value.user.size() > kMaxUser || value.stream.size() > kMaxStream)
        return {};
    Writer out(kMaxPayload);
    out.u8(value.version);
    out.u8(value.mode);
    out.u8(static_cast<std::uint8_t>(value.stream.size()));
    out.text(value.stream);
    out.u8(static_cast<std::uint8_t>(value.user.size()));
    out.text(value.user);
    out.bytes(value.clientNonce);
    return out.ok() ? out.take() : Bytes{};
}

DecodeError decodeLoginStart(ByteView data, LoginStart &out)
{
    Reader in(data);
    LoginStart v;
    v.version = in.u8();
    v.mode = in.u8();
    const std::uint8_t streamLen = in.u8();
    // Tested before the text is read, so an oversized length reports TooLong even when the bytes
    // it promises are absent. A missing length byte reads as 0 and falls through to finish(),
    // which reports Truncated.
    if (in.ok() && streamLen > kMaxStream)
        return DecodeError::TooLong;
    v.stream = in.text(streamLen);
    const std::uint8_t userLen = in.u8();
    if (in.ok() && userLen > kMaxUser)
        return DecodeError::TooLong;
    v.user = in.text(userLen);
    in.bytes(v.clientNonce);
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    // Judged after the length checks, so a payload of another version with a different layout may
    // be reported as Truncated or TrailingBytes instead. The mode is passed on unchecked.
    if (v.version != kProtocolVersion)
        return DecodeError::BadVersion;
    out = std::move(v);
    return DecodeError::None;
}

Bytes encodeChallenge(const Nonce &deviceNonce)
{
    // The fixed size makes a length prefix unnecessary; decodeChallenge accepts exactly 16 bytes.
    return Bytes(deviceNonce.begin(), deviceNonce.end());
}

DecodeError decodeChallenge(ByteView data, Nonce &out)
{
    Reader in(data);
    Nonce v;
    in.bytes(v);
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    out = v;
    return DecodeError::None;
}

Bytes encodeProof(const Proof &proof)
{
    return Bytes(proof.begin(), proof.end());
}

// Checks the size only, exactly 32 bytes. Whether the proof is correct is for the caller to
// decide.
DecodeError decodeProof(ByteView data, Proof &out)
{
    Reader in(data);
    Proof v;
    in.bytes(v);
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    out = v;
    return DecodeError::None;
}

Bytes encodeNetConfig(const NetConfig &value)
{
    Writer out(kNetConfigSize);
    writeNetConfig(out, value);
    return out.take();
}

DecodeError decodeNetConfig(ByteView data, NetConfig &out)
{
    Reader in(data);
    NetConfig v;
    // The verdict on the DHCP byte is kept until finish() has run, so wrong sizes are reported
    // ahead of BadValue.
    const bool valid = readNetConfig(in, v);
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    if (!valid)
        return DecodeError::BadValue;
    out = v;
    return DecodeError::None;
}

Bytes encodeNetConfigChange(const NetConfigChange &value)
{
    Writer out(1 + kNetConfigSize);
    // The whole config follows whichever bits are set, so the payload has one size: 1 + 23 = 24
    // bytes.
    out.u8(value.fields);
    writeNetConfig(out, value.config);
    return out.take();
}

DecodeError decodeNetConfigChange(ByteView data, NetConfigChange &out)
{
    Reader in(data);
    NetConfigChange v;
    v.fields = in.u8();
    const bool valid = readNetConfig(in, v.config);
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    // Any bit outside 0x1F is refused: 0x20 & ~0x1F leaves 0x20. A new NetField bit must also be
    // added to NetFieldAll to be accepted.
    if (!valid || (v.fields & ~NetFieldAll) != 0)
        return DecodeError::BadValue;
    out = v;
    return DecodeError::None;
}

Bytes encodeSetTime(std::uint32_t secondsUtc)
{
    Writer out(4);
    out.u32(secondsUtc);
    return out.take();
}

DecodeError decodeSetTime(ByteView data, std::uint32_t &out)
{
    Reader in(data);
    const std::uint32_t v = in.u32();
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    out = v;
    return DecodeError::None;
}

Bytes encodeTalk(const TalkSwitch &value)
{
    Writer out(2);
    out.u8(static_cast<std::uint8_t>(value.kind));
    out.u8(value.on ? 1 : 0);
    return out.take();
}

DecodeError decodeTalk(ByteView data, TalkSwitch &out)
{
    Reader in(data);
    const std::uint8_t kind = in.u8();
    const std::uint8_t on = in.u8();
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    // The range test relies on the TalkKind values running without gaps from 0 to Window. It has
    // to precede the cast, so that no unnamed kind reaches the caller.
    if (kind > static_cast<std::uint8_t>(TalkKind::Window) || on > 1)
        return DecodeError::BadValue;
    out.kind = static_cast<TalkKind>(kind);
    out.on = on == 1;
    return DecodeError::None;
}

Bytes encodeEvent(const Event &value)
{
    // Four 32-bit values, 4 * 4 = 16 bytes.
    Writer out(16);
    out.i32(value.value1);
    out.i32(value.code);
    out.i32(value.value3);
    out.i32(value.value4);
    return out.take();
}

DecodeError decodeEvent(ByteView data, Event &out)
{
    Reader in(data);
    Event v;
    v.value1 = in.i32();
    v.code = in.i32();
    v.value3 = in.i32();
    v.value4 = in.i32();
    if (const DecodeError e = finish(in); e != DecodeError::None)
        return e;
    out = v;
    return DecodeError::None;
}

// ---- text helpers ----------------------------------------------------------------------------

std::optional<std::uint32_t> parseIpv4(std::string_view text)
{
    std::uint32_t result = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        // Stops after a fourth digit, so value stays at or below 9999 and cannot overflow.
        // Consuming that fourth digit lets the check below tell "0004" from "004".
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            // Leading zeros stay decimal: "010" is 10, not octal 8.
            value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return std::nullopt;
        result = (result << 8) | value;
    }
    if (pos != text.size())
        return std::nullopt;
    return result;
}

std::string formatIpv4(std::uint32_t ip)
{
    return std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 0xFF) + '.' +
           std::to_string((ip >> 8) & 0xFF) + '.' + std::to_string(ip & 0xFF);
}

std::optional<Mac> parseMac(std::string_view text)
{
    // Six pairs and five separators make 17 characters. Fixing the size first keeps every index
    // below in range; the highest is 5 * 3 + 1 = 16.
    if (text.size() != 17)
        return std::nullopt;
    // The first separator sets the one required for the rest, so a mix of ':' and '-' is refused.
    const char separator = text[2];
    if (separator != ':' && separator != '-')
        return std::nullopt;
    Mac mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        // Each pair and its separator take three characters. For i = 1, at is 3, the separator is
        // at 2, and '4' and 'B' give 4 * 16 + 11 = 0x4B.
        const std::size_t at = i * 3;
        if (i > 0 && text[at - 1] != separator)
            return std::nullopt;
        const int hi = hexValue(text[at]);
        const int lo = hexValue(text[at + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return mac;
}

std::string formatMac(const Mac &mac)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(17);
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i > 0)
            out += ':';
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 0x0F];
    }
    return out;
}

} // namespace pelt::wire

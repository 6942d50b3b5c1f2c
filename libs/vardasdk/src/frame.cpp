/*
 * Turns a received byte stream into typed messages and typed messages back into frames. Incoming
 * bytes go first to parseFrame, which finds one frame and points at its payload; a decoder then
 * walks that payload through a Reader. Outgoing messages take the reverse path: an encoder fills a
 * Writer and appendFrame puts the header in front of the result. Reader and Writer hold the byte
 * order and the length checks, so encoders and decoders only have to agree on field order. Nothing
 * is shared between calls except the objects the caller passes in.
 */
#include "frame.h"

#include <cstring>

namespace vardasdk::wire {

namespace {

// Each byte is widened before it is shifted: a plain uint8 would promote to signed int, and a top
// byte of 0x80 or more shifted by 24 would not fit. Bytes 00 10 00 00 give 0x1000, or 4096. The
// caller must have checked that four bytes are there.
std::uint32_t readLe32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

// The frame is written only on Ok, and consumed stays 0 for every other status. The payload is not
// copied, so the caller must finish with it before moving or freeing the buffer.
FrameStatus parseFrame(const std::uint8_t *data, std::size_t size, FrameView &frame, std::size_t &consumed)
{
    consumed = 0;
    // Reject a wrong magic or version as soon as those bytes are in, rather than waiting for
    // a full header from a peer that is not speaking this protocol.
    if (size >= 1 && data[0] != kMagic0)
        return FrameStatus::BadMagic;
    if (size >= 2 && data[1] != kMagic1)
        return FrameStatus::BadMagic;
    if (size >= 3 && data[2] != kProtocolVersion)
        return FrameStatus::BadVersion;
    if (size < kHeaderSize)
        return FrameStatus::NeedMore;
    const std::uint32_t length = readLe32(data + 8);
    // Tested before waiting for the payload, so a header announcing 4097 bytes fails at once
    // instead of making the caller buffer data for a frame it can never accept.
    if (length > kMaxPayload)
        return FrameStatus::TooLarge;
    // The subtraction cannot wrap, because size is at least the header size here. A 17-byte buffer
    // leaves 5 after the header, enough for a length of 5 but not 6.
    if (size - kHeaderSize < length)
        return FrameStatus::NeedMore;
    frame.type = data[3];
    frame.seq = readLe32(data + 4);
    frame.payload = data + kHeaderSize;
    frame.length = length;
    consumed = kHeaderSize + length;
    return FrameStatus::Ok;
}

bool appendFrame(std::vector<std::uint8_t> &out, std::uint8_t type, std::uint32_t seq,
                 const std::vector<std::uint8_t> &payload)
{
    // Checked before out is touched, so a refused payload leaves frames already queued there
    // intact.
    if (payload.size() > kMaxPayload)
        return false;
    Writer header;
    header.u8(kMagic0);
    header.u8(kMagic1);
    header.u8(kProtocolVersion);
    header.u8(type);
    header.u32(seq);
    header.u32(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), header.data().begin(), header.data().end());
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

// Gatekeeper for the other reads; it checks but does not advance. Since m_pos moves only after a
// successful check, it never passes m_size and the subtraction cannot wrap. Once m_ok is false
// even a read that would fit fails, so later fields are not taken from the wrong offset.
bool Reader::take(std::size_t count)
{
    if (!m_ok || count > m_size - m_pos) {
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
    const auto v = static_cast<std::uint16_t>(m_data[m_pos] | m_data[m_pos + 1] << 8);
    m_pos += 2;
    return v;
}

std::uint32_t Reader::u32()
{
    if (!take(4))
        return 0;
    const std::uint32_t v = readLe32(m_data + m_pos);
    m_pos += 4;
    return v;
}

// On failure the whole output is zeroed, with no partial copy: a 32-byte read with 31 bytes left
// yields 32 zeroes.
void Reader::bytes(std::uint8_t *out, std::size_t count)
{
    if (!take(count)) {
        std::memset(out, 0, count);
        return;
    }
    // An empty destination vector may hand over a null pointer, which memcpy must not be given
    // even for zero bytes.
    if (count > 0)
        std::memcpy(out, m_data + m_pos, count);
    m_pos += count;
}

std::string Reader::text(std::size_t maxLength)
{
    const std::uint16_t length = u16();
    // The field's cap applies even when all the announced bytes are present. The flag is set by
    // hand because this path does not go through take for the text itself.
    if (length > maxLength) {
        m_ok = false;
        return {};
    }
    if (!take(length))
        return {};
    std::string value(reinterpret_cast<const char *>(m_data + m_pos), length);
    m_pos += length;
    return value;
}

void Writer::u16(std::uint16_t v)
{
    m_out.push_back(static_cast<std::uint8_t>(v));
    m_out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Writer::u32(std::uint32_t v)
{
    // Lowest byte first, the mirror of readLe32: 4096 is written as 00 10 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        m_out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::bytes(const std::uint8_t *data, std::size_t count)
{
    m_out.insert(m_out.end(), data, data + count);
}

void Writer::text(const std::string &value, std::size_t maxLength)
{
    // The second limit comes from the 16-bit count, which would otherwise be cut short if a caller
    // passed a larger cap. A refused text is written as an empty one, and only ok() tells the two
    // apart.
    if (value.size() > maxLength || value.size() > 0xFFFF) {
        m_ok = false;
        u16(0);
        return;
    }
    u16(static_cast<std::uint16_t>(value.size()));
    bytes(reinterpret_cast<const std::uint8_t *>(value.data()), value.size());
}

bool TimeValue::valid() const
{
    // February has 29 here so that the leap-year test below can settle that one day. The month is
    // range-checked before it is used as an index; month 0 would wrap to a huge one.
    static constexpr std::uint32_t kDaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || year > 2099 || month < 1 || month > 12 || day < 1)
        return false;
    if (day > kDaysInMonth[month - 1])
        return false;
    // Century years are leap only when divisible by 400, so 2000-02-29 passes while 2023-02-29
    // does not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return false;
    return hour < 24 && minute < 60 && second < 60;
}

std::vector<std::uint8_t> encodeNonce(const Nonce &nonce)
{
    return std::vector<std::uint8_t>(nonce.begin(), nonce.end());
}

// Bytes after the nonce are ignored. Short input returns false and leaves out all zeroes.
bool decodeNonce(const std::uint8_t *data, std::size_t size, Nonce &out)
{
    Reader r(data, size);
    r.bytes(out.data(), out.size());
    return r.ok();
}

std::vector<std::uint8_t> encodeLoginRequest(const LoginRequest &msg)
{
    Writer w;
    w.text(msg.user, kMaxUserLength);
    w.bytes(msg.clientNonce.data(), msg.clientNonce.size());
    w.bytes(msg.digest.data(), msg.digest.size());
    // An empty vector signals a user name past the cap. It cannot be mistaken for a real request,
    // which is at least 66 bytes: the text count, the nonce and the digest.
    return w.ok() ? w.data() : std::vector<std::uint8_t>{};
}

bool decodeLoginRequest(const std::uint8_t *data, std::size_t size, LoginRequest &out)
{
    Reader r(data, size);
    out.user = r.text(kMaxUserLength);
    r.bytes(out.clientNonce.data(), out.clientNonce.size());
    r.bytes(out.digest.data(), out.digest.size());
    return r.ok();
}

std::vector<std::uint8_t> encodeLoginReply(const LoginReply &msg)
{
    Writer w;
    w.bytes(msg.proof.data(), msg.proof.size());
    w.text(msg.serial, kMaxTextLength);
    w.text(msg.name, kMaxTextLength);
    w.u8(msg.alarmInputs);
    w.u8(msg.alarmOutputs);
    w.u8(msg.diskCount);
    w.u8(msg.channels);
    return w.data();
}

// Takes a Reader rather than raw bytes, so decoding starts wherever the caller has read to, such
// as just past a reply's result code. The fields are stored before the final check, so out must
// not be used when this returns false.
bool decodeLoginReply(Reader &r, LoginReply &out)
{
    r.bytes(out.proof.data(), out.proof.size());
    out.serial = r.text(kMaxTextLength);
    out.name = r.text(kMaxTextLength);
    out.alarmInputs = r.u8();
    out.alarmOutputs = r.u8();
    out.diskCount = r.u8();
    out.channels = r.u8();
    return r.ok() && out.diskCount <= kDiskCount;
}

std::vector<std::uint8_t> encodeDeviceConfig(const DeviceConfig &msg)
{
    Writer w;
    w.text(msg.version1, kMaxTextLength);
    w.text(msg.version2, kMaxTextLength);
    w.text(msg.name, kMaxTextLength);
    w.u8(msg.alarmInputs);
    w.u8(msg.alarmOutputs);
    return w.data();
}

bool decodeDeviceConfig(Reader &r, DeviceConfig &out)
{
    out.version1 = r.text(kMaxTextLength);
    out.version2 = r.text(kMaxTextLength);
    out.name = r.text(kMaxTextLength);
    out.alarmInputs = r.u8();
    out.alarmOutputs = r.u8();
    return r.ok();
}

std::vector<std::uint8_t> encodeTime(const TimeValue &msg)
{
    Writer w;
    // The list order is the wire order and must match decodeTime.
    for (std::uint32_t v : {msg.year, msg.month, msg.day, msg.hour, msg.minute, msg.second})
        w.u32(v);
    return w.data();
}

// Succeeds whenever 24 bytes are there, whatever their values; the calendar check is separate, in
// TimeValue::valid().
bool decodeTime(Reader &r, TimeValue &out)
{
    out.year = r.u32();
    out.month = r.u32();
    out.day = r.u32();
    out.hour = r.u32();
    out.minute = r.u32();
    out.second = r.u32();
    return r.ok();
}

std::vector<std::uint8_t> encodeAlarmOut(const AlarmOutRequest &msg)
{
    Writer w;
    w.u32(msg.output);
    w.u8(msg.on);
    return w.data();
}

bool decodeAlarmOut(Reader &r, AlarmOutRequest &out)
{
    out.output = r.u32();
    out.on = r.u8();
    return r.ok() && out.on <= 1;
}

std::vector<std::uint8_t> encodeWorkState(const WorkState &msg)
{
    Writer w;
    // Entries past the sixteenth are dropped, which keeps the count within what decodeWorkState
    // accepts.
    const std::size_t count = msg.disks.size() < kDiskCount ? msg.disks.size() : kDiskCount;
    w.u8(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        w.u32(msg.disks[i].capacityMb);
        w.u32(msg.disks[i].freeMb);
        w.u32(msg.disks[i].state);
    }
    return w.data();
}

bool decodeWorkState(Reader &r, WorkState &out)
{
    const std::uint8_t count = r.u8();
    // A bad count returns before the old disks are cleared. If the entries are cut short instead,
    // out is left with those read so far, the last one partly or wholly zero.
    if (!r.ok() || count > kDiskCount)
        return false;
    out.disks.clear();
    for (std::uint8_t i = 0; i < count && r.ok(); ++i) {
        DiskEntry entry;
        entry.capacityMb = r.u32();
        entry.freeMb = r.u32();
        entry.state = r.u32();
        out.disks.push_back(entry);
    }
    return r.ok();
}

std::vector<std::uint8_t> encodeFormatStatus(const FormatStatus &msg)
{
    Writer w;
    w.u32(msg.disk);
    w.u32(msg.percent);
    w.u32(msg.status);
    return w.data();
}

bool decodeFormatStatus(Reader &r, FormatStatus &out)
{
    out.disk = r.u32();
    out.percent = r.u32();
    out.status = r.u32();
    // The order of fields in out follows the wire, and the limits are inclusive: percent 100 and
    // status 5 pass.
    return r.ok() && out.percent <= 100 && out.status <= 5;
}

std::vector<std::uint8_t> encodeAlarmEvent(const AlarmEvent &msg)
{
    Writer w;
    const std::size_t count = msg.flags.size() < kMaxAlarmInputs ? msg.flags.size() : kMaxAlarmInputs;
    w.u16(static_cast<std::uint16_t>(count));
    w.bytes(msg.flags.data(), count);
    return w.data();
}

bool decodeAlarmEvent(Reader &r, AlarmEvent &out)
{
    const std::uint16_t count = r.u16();
    // The count is compared with what is left before the vector is sized, so a count of 4 with one
    // byte following allocates nothing and leaves out unchanged.
    if (!r.ok() || count > kMaxAlarmInputs || count > r.remaining())
        return false;
    out.flags.assign(count, 0);
    r.bytes(out.flags.data(), count);
    return r.ok();
}

std::vector<std::uint8_t> encodeU32(std::uint32_t value)
{
    Writer w;
    w.u32(value);
    return w.data();
}

// Any status but Ok drops the body, so such a reply is exactly two bytes: Denied gives 02 00.
std::vector<std::uint8_t> makeReply(ResultCode status, const std::vector<std::uint8_t> &body)
{
    Writer w;
    w.u16(static_cast<std::uint16_t>(status));
    if (status == ResultCode::Ok)
        w.bytes(body.data(), body.size());
    return w.data();
}

} // namespace vardasdk::wire

/*
 * Turns requests into command datagrams and received datagrams into values, using fixed byte
 * offsets and no state. Commands are appended field by field after a common header, because the
 * user name in the middle has a variable length. Replies go the other way: isValidReply judges the
 * raw bytes, fillRecord copies them into a zero-filled record, and the field readers then index
 * that record without checking lengths. peekReply takes the code, MAC and camera flag straight
 * from the raw bytes, so its conditions must stay in step with what decodeReply would find.
 * encodeReply writes the same layout as the readers expect.
 */
#include "codec/packet_codec.h"

#include "platform/codepage.h"
#include "protocol_constants.h"

#include <QCryptographicHash>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kestrel {
namespace {

constexpr std::size_t kSignatureSize = 17;
constexpr std::size_t kHeaderSize = 25;
constexpr std::size_t kMacOffset = 25;
constexpr std::size_t kAddressOffset = 31;
constexpr std::size_t kModelOffset = 35;
constexpr std::size_t kSuffixOffset = 38;
constexpr std::size_t kPortOffset = 39;
constexpr std::size_t kNameOffset = 41;
constexpr std::size_t kNameSize = 32;
constexpr std::size_t kModelNameOffset = 73;
constexpr std::size_t kModelNameSize = kReplyRecordSize - kModelNameOffset;

// Each array holds one byte more than is copied from it, here and in the next line, so a constant
// of another length stops the build instead of shifting the fields.
static_assert(sizeof(protocol::kBroadcastSignature) == kSignatureSize + 1);
static_assert(sizeof(protocol::kDigestSuffix) == 16 + 1);
static_assert(sizeof(ReplyRecord) == kReplyRecordSize);

QByteArray header(PacketCode code)
{
    // Filling with zeros first also sets bytes 17 to 23, between the signature and the code.
    QByteArray out(static_cast<qsizetype>(kHeaderSize), '\0');
    std::memcpy(out.data(), protocol::kBroadcastSignature, kSignatureSize);
    out[24] = static_cast<char>(code);
    return out;
}

void appendBigEndian(QByteArray &out, std::uint32_t v)
{
    out.append(static_cast<char>((v >> 24) & 0xFF));
    out.append(static_cast<char>((v >> 16) & 0xFF));
    out.append(static_cast<char>((v >> 8) & 0xFF));
    out.append(static_cast<char>(v & 0xFF));
}

void appendMac(QByteArray &out, const MacAddress &mac)
{
    out.append(reinterpret_cast<const char *>(mac.data()), static_cast<qsizetype>(mac.size()));
}

// The length byte would wrap for longer names, 256 becoming 0, so both command builders refuse a
// user name above 255 bytes before they get here.
void appendCredentials(QByteArray &out, const QByteArray &user, const QByteArray &password)
{
    out.append(static_cast<char>(static_cast<std::uint8_t>(user.size())));
    out.append(user);
    // Length of the digest that follows; it has to match the size of PasswordDigest.
    out.append(static_cast<char>(16));
    const PasswordDigest digest = passwordDigest(password);
    out.append(reinterpret_cast<const char *>(digest.data()), static_cast<qsizetype>(digest.size()));
}

std::uint16_t readLe16(const ReplyRecord &r, std::size_t offset)
{
    // The bytes are promoted to int before the shift, so the high byte is not lost: 0x90 0x1F
    // reads as 0x1F90, 8080.
    return static_cast<std::uint16_t>(r.bytes[offset] | (r.bytes[offset + 1] << 8));
}

} // namespace

QByteArray buildSearchRequest()
{
    return header(PacketCode::SearchRequest);
}

QByteArray buildAddressChangeCommand(const AddressChangeRequest &request)
{
    if (request.user.size() > 255)
        return {};
    QByteArray out = header(PacketCode::AddressChangeCommand);
    appendMac(out, request.mac);
    appendBigEndian(out, request.address);
    appendBigEndian(out, request.mask);
    appendCredentials(out, request.user, request.password);
    // Comes after the credentials, so its offset moves with the user name: with the five bytes of
    // "admin" it starts at 62.
    appendBigEndian(out, request.gateway);
    return out;
}

QByteArray buildDhcpSwitchCommand(const DhcpSwitchRequest &request)
{
    if (request.user.size() > 255)
        return {};
    QByteArray out = header(PacketCode::DhcpSwitchCommand);
    appendMac(out, request.mac);
    out.append(static_cast<char>(request.enable ? 1 : 0));
    appendCredentials(out, request.user, request.password);
    return out;
}

PasswordDigest md5(const QByteArray &data)
{
    const QByteArray result = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    PasswordDigest digest{};
    std::memcpy(digest.data(), result.constData(), digest.size());
    return digest;
}

PasswordDigest passwordDigest(const QByteArray &password)
{
    QByteArray input;
    // One prefix byte and 16 suffix bytes around the password.
    input.reserve(password.size() + 17);
    input.append(static_cast<char>(protocol::kDigestPrefix));
    input.append(password);
    // The explicit length keeps the array's last byte out of the hash; including it would change
    // every digest.
    input.append(protocol::kDigestSuffix, 16);
    return md5(input);
}

bool isValidReply(const std::uint8_t *data, std::size_t length)
{
    if (!data || length == 0 || length > kReplyRecordSize)
        return false;
    // The signature is compared as a zero-terminated string: 17 bytes then a zero byte 17.
    if (length < kSignatureSize + 1)
        return false;
    // The length test above guarantees 18 bytes, so both the comparison and the read of byte 17
    // stay inside the datagram.
    if (std::memcmp(data, protocol::kBroadcastSignature, kSignatureSize) != 0 || data[kSignatureSize] != 0)
        return false;
    // The shortest valid reply is therefore 32 bytes. Byte 31 is the address's last octet, so a
    // reply from x.x.x.0 is refused.
    return length > kAddressOffset && data[kAddressOffset] != 0;
}

std::uint8_t replyCode(const ReplyRecord &r) { return r.bytes[24]; }

MacAddress replyMac(const ReplyRecord &r)
{
    MacAddress mac{};
    std::memcpy(mac.data(), r.bytes + kMacOffset, mac.size());
    return mac;
}

std::uint32_t replyAddress(const ReplyRecord &r)
{
    // The first byte goes to the bottom: 10, 1, 168, 192 becomes 0xC0A8010A, which is
    // 192.168.1.10.
    const std::uint8_t *b = r.bytes + kAddressOffset;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8)
        | (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void setReplyAddress(ReplyRecord &r, std::uint32_t address)
{
    // Mirrors replyAddress byte for byte; the two must change together.
    std::uint8_t *b = r.bytes + kAddressOffset;
    b[0] = static_cast<std::uint8_t>(address & 0xFF);
    b[1] = static_cast<std::uint8_t>((address >> 8) & 0xFF);
    b[2] = static_cast<std::uint8_t>((address >> 16) & 0xFF);
    b[3] = static_cast<std::uint8_t>((address >> 24) & 0xFF);
}

std::uint8_t replyDhcpState(const ReplyRecord &r) { return r.bytes[18]; }
std::uint16_t replyModelNumber(const ReplyRecord &r) { return readLe16(r, kModelOffset); }
std::uint8_t replySuffixSelector(const ReplyRecord &r) { return r.bytes[kSuffixOffset]; }
std::uint16_t replyPort(const ReplyRecord &r) { return readLe16(r, kPortOffset); }

QString replyDeviceName(const ReplyRecord &r)
{
    return fromCodePage(reinterpret_cast<const char *>(r.bytes + kNameOffset), kNameSize);
}

QString replyModelName(const ReplyRecord &r)
{
    return fromCodePage(reinterpret_cast<const char *>(r.bytes + kModelNameOffset), kModelNameSize);
}

QString ipv4Text(std::uint32_t a)
{
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                                a & 0xFF);
    return QString::fromLatin1(text, n);
}

std::optional<std::uint32_t> parseIpv4(const QString &text)
{
    // Empty parts are kept, so "1..2.3" also splits into four and is caught by the empty check
    // below.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const QString &part : parts) {
        // "010" is 8 to some readers and 10 to others: a leading zero is refused.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.front() == QLatin1Char('0')))
            return std::nullopt;
        unsigned octet = 0;
        // Compared with the ASCII range because QChar's own digit test also accepts digits of
        // other scripts. With at most three digits the sum stays at or below 999 and cannot
        // overflow.
        for (QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            octet = octet * 10 + static_cast<unsigned>(c.unicode() - '0');
        }
        if (octet > 255)
            return std::nullopt;
        value = (value << 8) | octet;
    }
    return value;
}

QString macText(const MacAddress &mac)
{
    char text[18];
    const int n = std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                                mac[4], mac[5]);
    return QString::fromLatin1(text, n);
}

QString replyAddressText(const ReplyRecord &r) { return ipv4Text(replyAddress(r)); }
QString replyPortText(const ReplyRecord &r) { return QString::number(replyPort(r)); }
QString replyMacText(const ReplyRecord &r) { return macText(replyMac(r)); }

QString replyDeviceTypeText(const ReplyRecord &r)
{
    const std::uint16_t model = replyModelNumber(r);
    if (model == 0)
        return replyModelName(r);
    // The number comes first, so a numbered model's text starts with a digit; peekReply relies on
    // this. Model 7208 with selector 'U' reads "7208H".
    QString text = QString::number(model);
    const std::uint8_t selector = replySuffixSelector(r);
    if (selector == 'T')
        text += QLatin1Char('T');
    else if (selector == 'U')
        text += QLatin1Char('H');
    return text;
}

} // namespace kestrel

namespace kestrel {

namespace {

// A record zero-filled past the stored bytes, as every field reader expects.
void fillRecord(ReplyRecord &record, const std::uint8_t *data, std::size_t stored)
{
    // isValidReply limits the datagram's length but not the stored count, which may be larger, so
    // the copy is capped at the record's size.
    const std::size_t n = std::min(stored, kReplyRecordSize);
    std::memcpy(record.bytes, data, n);
    std::memset(record.bytes + n, 0, kReplyRecordSize - n);
}

} // namespace

std::optional<ReplyKey> peekReply(const std::uint8_t *data, std::size_t stored, std::size_t length)
{
    // A datagram cut short by the buffer is longer than any reply: never valid.
    if (stored < length || stored < kMacOffset + 6 || !isValidReply(data, length))
        return std::nullopt;
    // At least 31 bytes are stored here, enough for the code at 24 and the MAC at 25 to 30. The
    // model fields may still be missing and are tested one by one below.
    ReplyKey key;
    key.code = data[24];
    std::memcpy(key.mac.data(), data + kMacOffset, key.mac.size());
    // A numbered model's type text is digits; a named one's is the model name.
    const bool named = stored < kModelOffset + 2 || (data[kModelOffset] == 0 && data[kModelOffset + 1] == 0);
    // Needs 76 stored bytes to hold the three letters. A shorter reply counts as no camera, just
    // as its zero-filled record would give a name without the full prefix.
    key.camera = named && stored >= kModelNameOffset + 3 && std::memcmp(data + kModelNameOffset, "IPC", 3) == 0;
    return key;
}

std::optional<DeviceReply> decodeReply(const std::uint8_t *data, std::size_t stored, std::size_t length)
{
    if (stored < length || !isValidReply(data, length))
        return std::nullopt;
    ReplyRecord record;
    fillRecord(record, data, stored);
    // interfaceIndex keeps its 0 here, as the datagram does not carry it; a caller that knows the
    // interface has to set it.
    DeviceReply reply;
    reply.code = replyCode(record);
    reply.mac = replyMac(record);
    reply.address = replyAddress(record);
    reply.dhcpState = replyDhcpState(record);
    reply.port = replyPort(record);
    reply.name = replyDeviceName(record);
    reply.typeText = replyDeviceTypeText(record);
    return reply;
}

// Checks none of the fields: an address whose last octet is 0 gives a datagram that isValidReply
// refuses.
QByteArray encodeReply(const ReplyFields &fields)
{
    ReplyRecord record;
    // Bytes that are not written below stay zero, among them byte 17, which a valid reply must
    // have as zero.
    std::memset(record.bytes, 0, sizeof record.bytes);
    std::memcpy(record.bytes, protocol::kBroadcastSignature, kSignatureSize);
    record.bytes[18] = fields.dhcpState;
    record.bytes[24] = fields.code;
    std::memcpy(record.bytes + kMacOffset, fields.mac.data(), fields.mac.size());
    setReplyAddress(record, fields.address);
    record.bytes[kModelOffset] = static_cast<std::uint8_t>(fields.modelNumber & 0xFF);
    record.bytes[kModelOffset + 1] = static_cast<std::uint8_t>(fields.modelNumber >> 8);
    record.bytes[kSuffixOffset] = fields.suffixSelector;
    record.bytes[kPortOffset] = static_cast<std::uint8_t>(fields.port & 0xFF);
    record.bytes[kPortOffset + 1] = static_cast<std::uint8_t>(fields.port >> 8);
    // At most 31 bytes are kept, so the last byte of the 32-byte field stays zero and ends the
    // name.
    const QByteArray name = toCodePage(fields.name).left(qsizetype(kNameSize - 1));
    std::memcpy(record.bytes + kNameOffset, name.constData(), std::size_t(name.size()));
    const QByteArray model = toCodePage(fields.modelName).left(qsizetype(kModelNameSize - 1));
    std::memcpy(record.bytes + kModelNameOffset, model.constData(), std::size_t(model.size()));
    // One byte past the model name includes its terminator: "IPC123" gives 80 bytes, an empty name
    // 74, and the longest kept name, 566 bytes, exactly fills the 640.
    return QByteArray(reinterpret_cast<const char *>(record.bytes),
                      qsizetype(kModelNameOffset + std::size_t(model.size()) + 1));
}

} // namespace kestrel

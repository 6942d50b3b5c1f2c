#pragma once
// Wire format of the UDP broadcast protocol on port 27156. Pure: bytes in, values out; no
// socket, thread or clock.
//
// Common header of every packet, both directions:
//   0  17  signature (build-time constant, 17 printable bytes)
//   17  7  zero in everything we send; in a reply byte 17 must be zero, byte 18 is the DHCP state
//   24  1  packet code
//
// DeviceReply (1..640 bytes; fields past the end of a short datagram read as zero):
//   18   1  DHCP state (1 = on), in search and DHCP-switch replies
//   25   6  MAC, display order
//   31   4  IPv4 address, LAST octet first (byte 31 = fourth octet); must be nonzero at 31
//   35   2  model number, little-endian
//   38   1  model suffix selector: 'T' -> "T", 'U' -> "H", anything else -> nothing
//   39   2  service port, little-endian
//   41  32  device name, NUL-terminated, device code page
//   73 567  model name, NUL-terminated, used when the model number is 0
//
// Commands carry IPv4 values FIRST octet first (network order) - the opposite of the reply.
//   AddressChangeCommand (61 + U bytes): 25 MAC(6) | 31 addr(4) | 35 mask(4) | 39 U |
//       40 user(U, no NUL) | 40+U 16 | 41+U digest(16) | 57+U gateway(4)
//   DhcpSwitchCommand (50 + U bytes): 25 MAC(6) | 31 enable(1) | 32 U | 33 user(U) |
//       33+U 16 | 34+U digest(16)
// Digest = MD5(DigestPrefix || password bytes || DigestSuffix).

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrel {

inline constexpr std::uint16_t kBroadcastPort = 27156;
inline constexpr std::size_t kReplyRecordSize = 640;
inline constexpr std::size_t kSearchRequestSize = 25;

enum class PacketCode : std::uint8_t {
    SearchRequest = 0xA8,
    AddressChangeCommand = 0xD5,
    AddressChangeAccepted = 0x5D,
    AddressChangeRefused = 0x5E,
    DhcpSwitchCommand = 0xE3,
    DhcpSwitchAccepted = 0x3E,
    DhcpSwitchRefused = 0x3F,
};

using MacAddress = std::array<std::uint8_t, 6>;
using PasswordDigest = std::array<std::uint8_t, 16>;

/// One received datagram, zero-filled past its end. The first field of the SDK device object.
struct ReplyRecord {
    std::uint8_t bytes[kReplyRecordSize];
};

struct AddressChangeRequest {
    MacAddress mac{};
    std::uint32_t address = 0; ///< first octet in the most significant byte
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    QByteArray user;     ///< code-page bytes; at most 255
    QByteArray password; ///< code-page bytes
};

struct DhcpSwitchRequest {
    MacAddress mac{};
    bool enable = false;
    QByteArray user;
    QByteArray password;
};

QByteArray buildSearchRequest();
/// Empty when the user name is longer than its one-byte length allows.
QByteArray buildAddressChangeCommand(const AddressChangeRequest &request);
QByteArray buildDhcpSwitchCommand(const DhcpSwitchRequest &request);
PasswordDigest passwordDigest(const QByteArray &password);
/// Plain MD5 (RFC 1321) of `data`, from the platform's crypto library.
PasswordDigest md5(const QByteArray &data);

/// The validity test of a received datagram of `length` bytes.
bool isValidReply(const std::uint8_t *data, std::size_t length);

// Field readers over a whole (zero-filled) record.
std::uint8_t replyCode(const ReplyRecord &r);
MacAddress replyMac(const ReplyRecord &r);
std::uint32_t replyAddress(const ReplyRecord &r); ///< first octet most significant
std::uint8_t replyDhcpState(const ReplyRecord &r);
std::uint16_t replyModelNumber(const ReplyRecord &r);
std::uint8_t replySuffixSelector(const ReplyRecord &r);
std::uint16_t replyPort(const ReplyRecord &r);
QString replyDeviceName(const ReplyRecord &r);
QString replyModelName(const ReplyRecord &r);

// Texts shown in the table.
QString replyAddressText(const ReplyRecord &r);
QString replyPortText(const ReplyRecord &r);
QString replyMacText(const ReplyRecord &r);
QString replyDeviceTypeText(const ReplyRecord &r);

/// "a.b.c.d" of a value with the first octet most significant.
QString ipv4Text(std::uint32_t address);
/// Parses strict dotted IPv4 ("1.2.3.4": four numbers from 0 to 255 in ASCII digits, none with a
/// leading zero, no blanks). nullopt otherwise.
std::optional<std::uint32_t> parseIpv4(const QString &text);
QString macText(const MacAddress &mac);

/// A device reply decoded once by the codec: everything the tool reads of it. Nothing outside
/// the codec reads the reply's bytes.
struct DeviceReply {
    std::uint8_t code = 0;
    MacAddress mac{};
    std::uint32_t address = 0; ///< first octet most significant
    std::uint8_t dhcpState = 0; ///< 1 = on (search and DHCP-switch replies)
    std::uint16_t port = 0;
    QString name;     ///< device name, from the device's code page
    QString typeText; ///< model number with its suffix, or the model name
    /// Not part of the datagram: the kernel's index of the interface it came in on, 0 unknown.
    /// Commands to the device go out of that interface.
    unsigned interfaceIndex = 0;

    QString addressText() const { return ipv4Text(address); }
    QString portText() const { return QString::number(port); }
    QString macText() const { return kestrel::macText(mac); }
};

/// Decodes a received datagram of `length` bytes (at most `data.size()` of them stored); nullopt
/// when it is not a valid reply.
std::optional<DeviceReply> decodeReply(const std::uint8_t *data, std::size_t stored, std::size_t length);
/// The search's model rule: a device whose type text starts with "IPC" is a camera the tool
/// lists; other models (recorders, numbered models) are passed over.
inline bool isCameraType(const QString &typeText)
{
    return typeText.startsWith(QLatin1String("IPC"));
}
/// The code and MAC of a valid reply without decoding the rest (cheap: for filtering repeats).
struct ReplyKey {
    std::uint8_t code = 0;
    MacAddress mac{};
    /// isCameraType of the reply's type text, read from the bytes (the device code pages keep
    /// ASCII as it is).
    bool camera = false;
};
std::optional<ReplyKey> peekReply(const std::uint8_t *data, std::size_t stored, std::size_t length);
/// Everything a device puts in its reply, for building one (the simulated fleet, tests, benchmarks).
struct ReplyFields {
    std::uint8_t code = 0xA9;
    MacAddress mac{};
    std::uint32_t address = 0; ///< first octet most significant
    std::uint8_t dhcpState = 0;
    std::uint16_t modelNumber = 0;
    std::uint8_t suffixSelector = 0;
    std::uint16_t port = 0;
    QString name;
    QString modelName; ///< used when the model number is 0
};
/// The datagram a device sends with `fields` (up to the end of the model name).
QByteArray encodeReply(const ReplyFields &fields);

/// Writes `address` into the reply's address bytes (last octet first).
void setReplyAddress(ReplyRecord &r, std::uint32_t address);

} // namespace kestrel

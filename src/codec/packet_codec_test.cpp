/*
 * Checks the codec's packets byte by byte, building requests and commands and comparing their
 * fixed offsets, then reading hand-made replies back. Expected digests come from Qt's MD5 rather
 * than the codec's own, so an error in the codec cannot confirm itself. Reply tests start from one
 * valid sample, damage or shorten it, and copy it into a zero-filled record for the field readers.
 * The last two tests go through encodeReply instead and compare the full decoder with the quick
 * peek. The code page override is shared state, so the tests that set it also set it back.
 */
#include "codec/packet_codec.h"

#include "platform/codepage.h"
#include "protocol_constants.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace kestrel;

namespace {

QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

QByteArray digestBytes(const PasswordDigest &d)
{
    return QByteArray(reinterpret_cast<const char *>(d.data()), 16);
}

/// The signature this build speaks (a cache variable of the build).
QByteArray signature()
{
    // The explicit length takes 17 bytes whatever they hold, so the constant must be at least that
    // long.
    return QByteArray(kestrel::protocol::kBroadcastSignature, 17);
}

/// MD5(prefix || password || suffix) with this build's constants, computed without the codec.
QByteArray expectedDigest(const QByteArray &password)
{
    QByteArray input(1, static_cast<char>(kestrel::protocol::kDigestPrefix));
    input += password;
    input += QByteArray(kestrel::protocol::kDigestSuffix);
    return QCryptographicHash::hash(input, QCryptographicHash::Md5);
}

/// True when the build uses the default constants, for which independent vectors are known.
bool defaultConstants()
{
    // The fixed digests further down hold just for this prefix and suffix; a build with other
    // constants is still checked against expectedDigest.
    return signature() == QByteArrayLiteral("KESTREL-DISCOVERY") && kestrel::protocol::kDigestPrefix == 0x4B
        && QByteArray(kestrel::protocol::kDigestSuffix) == QByteArrayLiteral("kestrel-digest-1");
}

// A valid reply as a device sends it: 192.168.1.100, MAC 0A:BC:01:02:03:04, model 7004 'U',
// port 8000, name "cam-1", model name "IPC-X".
std::vector<std::uint8_t> sampleReply(std::size_t size = 120)
{
    // Needs a size of at least 78, because the model name is written to bytes 73 to 77. Bytes not
    // set below stay zero, which gives the zero run at 17 to 23 and the NUL after each text.
    std::vector<std::uint8_t> r(size, 0);
    std::memcpy(r.data(), kestrel::protocol::kBroadcastSignature, 17);
    r[24] = 0xA9;
    const std::uint8_t mac[6] = {0x0A, 0xBC, 0x01, 0x02, 0x03, 0x04};
    std::memcpy(&r[25], mac, 6);
    // A reply carries its address last octet first: 100, 1, 168, 192 reads as 0xC0A80164. Byte 31
    // is thus the last octet, the one that must not be zero in a valid reply.
    r[31] = 100;
    r[32] = 1;
    r[33] = 168;
    r[34] = 192;
    r[35] = 0x5C; // 7004 = 0x1B5C
    r[36] = 0x1B;
    r[38] = 'U';
    r[39] = 0x40; // 8000 = 0x1F40
    r[40] = 0x1F;
    std::memcpy(&r[41], "cam-1", 5);
    std::memcpy(&r[73], "IPC-X", 5);
    return r;
}

ReplyRecord record(const std::vector<std::uint8_t> &bytes)
{
    // Zero-filled first, so fields beyond a short datagram read as zero instead of stale memory.
    ReplyRecord r{};
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(r.bytes, bytes.data(), std::min(bytes.size(), sizeof r.bytes));
    return r;
}

} // namespace

TEST(Md5, Rfc1321TestSuite)
{
    struct Row {
        const char *input;
        const char *digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The last two rows need a second 64-byte block: 62 characters leave no room for the padding
    // and length, and 80 fill one block and run 16 bytes into the next.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(digestBytes(md5(QByteArray(row.input))), hex(row.digest));
    }
}

TEST(PasswordDigest, PrefixPasswordSuffix)
{
    for (const char *password : {"", "135790", "a longer password"})
        EXPECT_EQ(digestBytes(passwordDigest(password)), expectedDigest(password)) << password;
    if (defaultConstants()) {
        // MD5(0x4B || password || "kestrel-digest-1"), computed with another tool.
        EXPECT_EQ(digestBytes(passwordDigest("")), hex("ecdb0b5384515284903c9e31001b6a65"));
        EXPECT_EQ(digestBytes(passwordDigest("135790")), hex("75d6ee771d432acae4b2dc1b72cc948d"));
    }
}

TEST(SearchRequest, Layout)
{
    const QByteArray p = buildSearchRequest();
    // 17 signature bytes, 7 zeros and the command byte make 25.
    ASSERT_EQ(p.size(), 25);
    EXPECT_EQ(p.left(17), signature());
    EXPECT_EQ(p.mid(17, 7), QByteArray(7, '\0'));
    // char may be signed, and 0xA8 would then compare as -88; the cast keeps the byte value.
    EXPECT_EQ(static_cast<std::uint8_t>(p[24]), 0xA8);
}

TEST(AddressChangeCommand, LayoutForAdmin)
{
    AddressChangeRequest req;
    req.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    req.address = 0xC0A80140; // 192.168.1.64
    req.mask = 0xFFFFFF00;
    req.gateway = 0xC0A80101;
    req.user = "admin";
    req.password = "135790";
    const QByteArray p = buildAddressChangeCommand(req);
    // 25 header bytes, 6 MAC, 4 address, 4 mask, 1 + 5 user, 1 + 16 digest and 4 gateway make 66.
    ASSERT_EQ(p.size(), 66);
    EXPECT_EQ(p.left(17), signature());
    EXPECT_EQ(p.mid(17, 7), QByteArray(7, '\0'));
    EXPECT_EQ(static_cast<std::uint8_t>(p[24]), 0xD5);
    EXPECT_EQ(p.mid(25, 6), hex("001122334455"));
    // Commands carry addresses first octet first, the reverse of the order in a reply.
    EXPECT_EQ(p.mid(31, 4), hex("c0a80140"));
    EXPECT_EQ(p.mid(35, 4), hex("ffffff00"));
    EXPECT_EQ(p[39], 5);
    EXPECT_EQ(p.mid(40, 5), QByteArray("admin"));
    EXPECT_EQ(p[45], 16);
    EXPECT_EQ(p.mid(46, 16), expectedDigest("135790"));
    // The gateway follows two length-prefixed fields, so its offset moves with the user name: 62
    // here, 57 for an empty user.
    EXPECT_EQ(p.mid(62, 4), hex("c0a80101"));
}

TEST(AddressChangeCommand, EmptyUserPutsDigestLengthAt40)
{
    AddressChangeRequest req;
    const QByteArray p = buildAddressChangeCommand(req);
    ASSERT_EQ(p.size(), 61);
    EXPECT_EQ(p[39], 0);
    // An empty user keeps its zero length byte and adds nothing after it, so what follows moves up
    // by 5 and the total falls from 66 to 61.
    EXPECT_EQ(p[40], 16);
    EXPECT_EQ(p.mid(41, 16), expectedDigest(""));
}

TEST(DhcpSwitchCommand, Layout)
{
    DhcpSwitchRequest req;
    req.mac = {1, 2, 3, 4, 5, 6};
    req.user = "admin";
    req.password = "135790";
    req.enable = true;
    QByteArray on = buildDhcpSwitchCommand(req);
    req.enable = false;
    QByteArray off = buildDhcpSwitchCommand(req);
    // 25 header bytes, 6 MAC, 1 switch, 1 + 5 user and 1 + 16 digest make 55.
    ASSERT_EQ(on.size(), 55);
    EXPECT_EQ(static_cast<std::uint8_t>(on[24]), 0xE3);
    EXPECT_EQ(on.mid(25, 6), hex("010203040506"));
    EXPECT_EQ(on[31], 1);
    EXPECT_EQ(off[31], 0);
    EXPECT_EQ(on[32], 5);
    EXPECT_EQ(on.mid(33, 5), QByteArray("admin"));
    EXPECT_EQ(on[38], 16);
    EXPECT_EQ(on.mid(39, 16), expectedDigest("135790"));

    req.user.clear();
    const QByteArray empty = buildDhcpSwitchCommand(req);
    ASSERT_EQ(empty.size(), 50);
    EXPECT_EQ(empty[32], 0);
    EXPECT_EQ(empty[33], 16);
}

TEST(DeviceReply, Validity)
{
    struct Row {
        const char *name;
        std::vector<std::uint8_t> bytes;
        bool valid;
    };
    // Changes a fresh copy of the valid sample, so a refused row fails for its one change and not
    // for one left by an earlier row.
    auto with = [](auto change) {
        auto r = sampleReply();
        change(r);
        return r;
    };
    const auto full = sampleReply();
    // The length limits are tested from both sides: 640 bytes pass and 641 do not, while 32 bytes
    // are just enough to hold byte 31 and the 25-byte row ends before it.
    std::vector<Row> rows = {
        {"valid", sampleReply(), true},
        {"valid_640_bytes", sampleReply(640), true},
        {"longer_than_640", sampleReply(641), false},
        {"empty", {}, false},
        {"wrong_signature", with([](auto &r) { r[3] = 'x'; }), false},
        {"byte_17_set", with([](auto &r) { r[17] = 1; }), false},
        {"byte_31_zero", with([](auto &r) { r[31] = 0; }), false},
        {"own_search_request", std::vector<std::uint8_t>(full.begin(), full.begin() + 25), false},
        {"32_bytes_ends_after_byte_31", std::vector<std::uint8_t>(full.begin(), full.begin() + 32), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isValidReply(row.bytes.data(), row.bytes.size()), row.valid);
    }
}

TEST(DeviceReply, EveryTruncationIsHandled)
{
    const auto full = sampleReply();
    for (std::size_t n = 0; n <= full.size(); ++n) {
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(isValidReply(cut.data(), cut.size()), n >= 32) << n;
        // What the datagram did not carry reads as zero: texts are cut, never read past it.
        const ReplyRecord r = record(cut);
        // The name starts at byte 41, so n = 43 leaves 2 characters, "ca". The cast to a signed
        // type comes before the subtraction, since an unsigned n below 41 would wrap to a huge
        // count.
        const qsizetype nameBytes = std::clamp<qsizetype>(static_cast<qsizetype>(n) - 41, 0, 5);
        EXPECT_EQ(replyDeviceName(r), QStringLiteral("cam-1").left(nameBytes)) << n;
        // Up to 35 bytes the model number is missing and reads 0, and the model name it falls back
        // to is empty too. From 39 bytes on, the number and the selector at byte 38 are both
        // there. Lengths between cut into these fields: 36 bytes hold just the low byte, 0x5C,
        // which reads as 92.
        if (n <= 35) {
            EXPECT_EQ(replyDeviceTypeText(r), QString()) << n;
        } else if (n >= 39) {
            EXPECT_EQ(replyDeviceTypeText(r), QStringLiteral("7004H")) << n;
        }
    }
}

TEST(DeviceReply, Texts)
{
    const ReplyRecord r = record(sampleReply());
    EXPECT_EQ(replyAddressText(r), QStringLiteral("192.168.1.100"));
    EXPECT_EQ(replyAddress(r), 0xC0A80164u);
    EXPECT_EQ(replyPortText(r), QStringLiteral("8000"));
    EXPECT_EQ(replyMacText(r), QStringLiteral("0A:BC:01:02:03:04"));
    EXPECT_EQ(replyDeviceName(r), QStringLiteral("cam-1"));

    struct Row {
        const char *name;
        std::uint16_t model;
        std::uint8_t selector;
        const char *type;
    } rows[] = {
        {"suffix_U_shows_H", 7004, 'U', "7004H"},
        {"suffix_T", 7004, 'T', "7004T"},
        {"other_suffix", 7004, 'X', "7004"},
        {"model_zero_uses_name", 0, 'T', "IPC-X"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = sampleReply();
        // Low byte first: 7004 is 0x1B5C, so 0x5C goes to byte 35 and 0x1B to byte 36.
        bytes[35] = static_cast<std::uint8_t>(row.model & 0xFF);
        bytes[36] = static_cast<std::uint8_t>(row.model >> 8);
        bytes[38] = row.selector;
        EXPECT_EQ(replyDeviceTypeText(record(bytes)), QString::fromLatin1(row.type));
    }
}

TEST(DeviceReply, ShortReplyReadsZeroFields)
{
    auto bytes = sampleReply();
    // Keeps bytes 0 to 38, ending just before the port at 39.
    bytes.resize(39);
    const ReplyRecord r = record(bytes);
    EXPECT_EQ(replyPort(r), 0);
    EXPECT_EQ(replyDeviceName(r), QString());
    EXPECT_EQ(replyModelName(r), QString());
}

TEST(DeviceReply, UnterminatedTextsStopAtTheirFields)
{
    auto bytes = sampleReply(640);
    // The name fills bytes 41 to 72 and the model name starts right at 73, so a reader that ran
    // past the name would return 'm' characters as well.
    std::memset(&bytes[41], 'n', 32);  // name fills its field without a NUL
    std::memset(&bytes[73], 'm', 567); // model name runs to the end of the record
    // A zero model number makes the type text fall back to the model name, which puts its 567
    // bytes (640 - 73) under test.
    bytes[35] = bytes[36] = 0;
    const ReplyRecord r = record(bytes);
    EXPECT_EQ(replyDeviceName(r), QString(32, QLatin1Char('n')));
    EXPECT_EQ(replyDeviceTypeText(r), QString(567, QLatin1Char('m')));
}

TEST(Ipv4, ParseAndFormat)
{
    struct Row {
        const char *text;
        bool ok;
        std::uint32_t value;
    } rows[] = {
        {"192.168.1.64", true, 0xC0A80140}, {"0.0.0.0", true, 0},       {"255.255.255.255", true, 0xFFFFFFFF},
        {"256.1.1.1", false, 0},            {"1.2.3", false, 0},         {"1.2.3.4.5", false, 0},
        {" 1.2.3.4", false, 0},             {"1..3.4", false, 0},        {"a.b.c.d", false, 0},
        // A leading zero reads as octal to some tools and as decimal to others: refused.
        {"192.168.01.1", false, 0},         {"010.0.0.1", false, 0},     {"10.0.0.00", false, 0},
        {"192.168.1.064", false, 0},        {"10.0.0.0", true, 0x0A000000},
        // Digits of other scripts are not digits of an address.
        {"１92.168.1.1", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // The last row starts with a full-width digit, three bytes in UTF-8. Read as Latin-1 it
        // would become three unrelated characters, and the refusal would no longer test foreign
        // digits.
        const auto v = parseIpv4(QString::fromUtf8(row.text));
        EXPECT_EQ(v.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(*v, row.value);
            // Accepted texts must come back unchanged, so one address has one spelling.
            EXPECT_EQ(ipv4Text(*v), QString::fromLatin1(row.text));
        }
    }
}

TEST(CodePage, RoundTripAndFieldLimits)
{
    setCodePageOverride("GB18030");
    const QString name = QStringLiteral("前门摄像机");
    const QByteArray bytes = toCodePage(name);
    EXPECT_EQ(bytes.size(), 10); // two bytes per character in GB18030
    EXPECT_EQ(fromCodePage(bytes), name);

    char field[16];
    // 15 characters and the NUL just fill the 16 bytes. One more is refused, and the field is left
    // empty rather than holding a cut text.
    EXPECT_TRUE(copyToField(QStringLiteral("123456789012345"), field, sizeof field));
    EXPECT_STREQ(field, "123456789012345");
    EXPECT_FALSE(copyToField(QStringLiteral("1234567890123456"), field, sizeof field));
    EXPECT_STREQ(field, "");
    // The limit counts encoded bytes, not characters: 8 characters of two bytes leave no room for
    // the NUL.
    EXPECT_FALSE(copyToField(QStringLiteral("一二三四五六七八"), field, sizeof field)); // 16 bytes
    setCodePageOverride({});
}

TEST(DeviceReply, DecodedOnceWithTheSameRulesAsTheFieldReaders)
{
    ReplyFields f;
    f.code = 0x5D;
    f.mac = MacAddress{0x02, 0x4B, 1, 2, 3, 4};
    f.address = 0xC6120105; // 198.18.1.5
    f.dhcpState = 1;
    f.modelNumber = 7004;
    f.suffixSelector = 'U';
    // Above 32767, so a port read as a signed 16-bit number would show as -27759.
    f.port = 37777;
    f.name = QStringLiteral("gate");
    const QByteArray bytes = encodeReply(f);
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
    const std::size_t n = std::size_t(bytes.size());

    // The second argument is how many bytes the buffer holds, the third how long the datagram was;
    // equal values mean nothing was cut off.
    const std::optional<DeviceReply> r = decodeReply(data, n, n);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code, 0x5D);
    EXPECT_EQ(r->macText(), QStringLiteral("02:4B:01:02:03:04"));
    EXPECT_EQ(r->addressText(), QStringLiteral("198.18.1.5"));
    EXPECT_EQ(r->dhcpState, 1);
    EXPECT_EQ(r->portText(), QStringLiteral("37777"));
    EXPECT_EQ(r->typeText, QStringLiteral("7004H"));
    EXPECT_EQ(r->name, QStringLiteral("gate"));
    const std::optional<ReplyKey> key = peekReply(data, n, n);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->code, 0x5D);
    EXPECT_EQ(key->mac, f.mac);

    // Longer than any reply: cut short by the receive buffer, or padded past 640 bytes.
    QByteArray padded = bytes;
    padded.resize(700, '\0');
    const auto *p = reinterpret_cast<const std::uint8_t *>(padded.constData());
    // The first 640 bytes would pass as a reply by themselves; the length of 700 is what gets them
    // refused.
    EXPECT_FALSE(decodeReply(p, 640, 700).has_value()) << "truncated by the buffer";
    EXPECT_FALSE(peekReply(p, 640, 700).has_value());
    EXPECT_FALSE(decodeReply(p, 700, 700).has_value()) << "over 640 bytes";
    // Not a reply at all.
    EXPECT_FALSE(decodeReply(data, 10, 10).has_value());
    EXPECT_FALSE(peekReply(data, 10, 10).has_value());
}

// The cheap look at a reply tells a camera exactly as the decoded type text does.
TEST(DeviceReply, PeekTellsACameraAsTheTypeTextDoes)
{
    setCodePageOverride("GB18030");
    const struct {
        std::uint16_t modelNumber;
        const char *modelName;
        bool camera;
    } cases[] = {
        {0, "IPC-D3220", true}, {0, "IPC", true},   {0, "ipc-lower", false}, {0, "IP", false},
        {0, "", false},         {0, "NVR-8", false}, {7004, "IPC-D3220", false}, {0, " IPC", false},
    };
    // A camera's type text begins with "IPC", in capitals and with nothing before it. A nonzero
    // model number turns the text into "7004", so that row is no camera despite its model name.
    for (const auto &c : cases) {
        ReplyFields f;
        f.mac = MacAddress{0x02, 0x4B, 0, 0, 0, 1};
        // The last octet is 1 because a reply whose last octet is zero is not valid and would
        // decode to nothing.
        f.address = 0xC6120001u;
        f.modelNumber = c.modelNumber;
        f.modelName = QString::fromUtf8(c.modelName);
        const QByteArray bytes = encodeReply(f);
        const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
        const std::size_t n = std::size_t(bytes.size());
        const std::optional<ReplyKey> key = peekReply(data, n, n);
        const std::optional<DeviceReply> reply = decodeReply(data, n, n);
        ASSERT_TRUE(key.has_value()) << c.modelName;
        ASSERT_TRUE(reply.has_value()) << c.modelName;
        // Both answers are held to the same expected value, so a change to one rule without the
        // other fails here.
        EXPECT_EQ(key->camera, c.camera) << c.modelNumber << ' ' << c.modelName;
        EXPECT_EQ(isCameraType(reply->typeText), c.camera) << c.modelNumber << ' ' << c.modelName;
    }
    setCodePageOverride({});
}

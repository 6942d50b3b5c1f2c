// libFuzzer target: arbitrary bytes as a received broadcast datagram. Built by fuzz/ only.
// A datagram the validity test accepts goes through every field reader and text maker, as the
// receiver and the device table do; each checks what must hold for any such datagram.

#include "codec/packet_codec.h"
#include "platform/codepage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

// Devices send names in a multibyte code page; GBK exercises the converter's multibyte paths.
// KESTREL_FUZZ_CODEPAGE picks another one.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *codePage = std::getenv("KESTREL_FUZZ_CODEPAGE");
    kestrel::setCodePageOverride(codePage && *codePage ? QByteArray(codePage) : QByteArray("GBK"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace kestrel;
    const bool valid = isValidReply(data, size);
    if (size > kReplyRecordSize || size == 0) {
        require(!valid);
        return 0;
    }
    ReplyRecord record{};
    std::memcpy(record.bytes, data, size);
    // The one-pass decoder agrees with the validity test, and with the field readers.
    const std::optional<DeviceReply> decoded = decodeReply(data, size, size);
    require(decoded.has_value() == valid);
    if (!valid)
        return 0;
    require(decoded->address == replyAddress(record) && decoded->mac == replyMac(record));
    require(decoded->port == replyPort(record) && decoded->typeText == replyDeviceTypeText(record));

    replyCode(record);
    replyDhcpState(record);
    replySuffixSelector(record);

    const std::uint32_t address = replyAddress(record);
    require((address & 0xFFu) != 0); // the validity test demands a nonzero last octet
    const std::optional<std::uint32_t> parsed = parseIpv4(replyAddressText(record));
    require(parsed && *parsed == address);
    ReplyRecord rewritten = record;
    setReplyAddress(rewritten, address);
    require(std::memcmp(rewritten.bytes, record.bytes, kReplyRecordSize) == 0);

    const MacAddress mac = replyMac(record);
    const QString macString = replyMacText(record);
    require(macString.size() == 17 && macString == macText(mac));

    bool portOk = false;
    require(replyPortText(record).toUInt(&portOk) == replyPort(record) && portOk);

    // Fixed-width fields: never more characters than bytes, never past the field.
    require(replyDeviceName(record).size() <= 32);
    require(replyModelName(record).size() <= static_cast<qsizetype>(kReplyRecordSize - 73));

    const QString type = replyDeviceTypeText(record);
    const std::uint16_t model = replyModelNumber(record);
    if (model != 0)
        require(type.startsWith(QString::number(model)));
    else
        require(type == replyModelName(record));
    return 0;
}

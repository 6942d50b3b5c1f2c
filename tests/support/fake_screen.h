#pragma once
// A view core on a headless screen, for tests: cells, selection, boxes and answers in memory.
// Outside the project's network namespaces a broadcast cycle aborts the test.

#include "view/headless_screen.h"
#include "view/view_core.h"

#include <cstdlib>

namespace kestrel::test {

struct ViewHarness {
    HeadlessScreen screen;
    ViewCore core{screen};
    ViewHarness()
    {
        if (!std::getenv("KESTREL_IN_NETNS"))
            ViewCore::forbidBroadcastCycles();
        screen.attach(&core);
    }
    ~ViewHarness() { core.windowDestroyed(); }
};

} // namespace kestrel::test

#include "codec/packet_codec.h"
#include "netprotocol/net_device_data.h"
#include "protocol_constants.h"
#include "sdk/qz_device_data.h"

#include <cstring>
#include <string>

namespace kestrel::test {

struct SdkReply {
    std::uint32_t ip = 0xC0A80164;
    MacAddress mac{0x02, 0, 0, 0, 0, 1};
    std::uint16_t model = 0;
    std::uint8_t suffix = 0;
    std::string modelName = "IPC-TEST";
    std::string name = "cam";
    std::uint16_t port = 8000;
    std::uint8_t dhcp = 0; ///< reply byte 18
};

/// The datagram a device with `r` sends, built by the codec.
inline QByteArray encodedReply(const SdkReply &r)
{
    ReplyFields fields;
    fields.mac = r.mac;
    fields.address = r.ip;
    fields.modelNumber = r.model;
    fields.suffixSelector = r.suffix;
    fields.port = r.port;
    fields.dhcpState = r.dhcp;
    fields.name = QString::fromStdString(r.name);
    fields.modelName = QString::fromStdString(r.modelName);
    return encodeReply(fields);
}

/// The reply a device with `r` sends, built and decoded by the codec.
inline DeviceReply deviceReply(const SdkReply &r)
{
    const QByteArray bytes = encodedReply(r);
    const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.constData());
    return decodeReply(data, std::size_t(bytes.size()), std::size_t(bytes.size())).value();
}

/// A device object holding a reply as the receiver would have stored it.
inline CQZDeviceData *makeSdkDevice(const SdkReply &r)
{
    auto *d = new CQZDeviceData;
    d->m_reply = deviceReply(r);
    return d;
}

/// A description text with the 19 keys in order; `mac`, `ip`, `name` and `netType` fill their keys.
inline QString description(const QString &mac, const QString &ip = QStringLiteral("10.0.0.5"),
                           const QString &name = QStringLiteral("net-cam"), const QString &netType = QStringLiteral("0"))
{
    return QStringLiteral("DEVICE-NAME:%1DEVICE-CONFIG:cfgDEVICE-DEVTYPE:NVC-1DEVICE-UPDATE:0DEVICE-JCPVER:J1.2"
                          "DEVICE-CHANNELS:1DEVICE-MODE:0DEVICE-RTSPPORT:554DEVICE-WEBPORT:80DEVICE-ID:7"
                          "DEVICE-VERKERNEL:kDEVICE-VERSERVER:sDEVICE-VERWEB:wDEVICE-NETTYPE:%4DEVICE-IP:%2"
                          "DEVICE-SUBMASK:255.255.255.0DEVICE-GATEWAY:10.0.0.1DEVICE-MAC:%3DEVICE-TIME:0")
        .arg(name, ip, mac, netType);
}

inline CNetDeviceData *makeNetDevice(const QString &text)
{
    auto *d = new CNetDeviceData;
    QString mac;
    d->SetDescription(text, mac);
    return d;
}

} // namespace kestrel::test

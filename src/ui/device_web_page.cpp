#include "ui/device_web_page.h"

#include "netprotocol/net_device_data.h"
#include "registry/device_order.h"
#include "registry/device_table.h"

#include <QDesktopServices>

#include <algorithm>

namespace kestrel::ui {

namespace {

/// Index of "DEVICE-WEBPORT:" in the description's key table.
int webPortKey()
{
    static const int index = [] {
        const auto it = std::find(g_DescriptionKeys.begin(), g_DescriptionKeys.end(), QStringLiteral("DEVICE-WEBPORT:"));
        return it == g_DescriptionKeys.end() ? -1 : int(it - g_DescriptionKeys.begin());
    }();
    return index;
}

} // namespace

quint16 webPortFromDescription(const QString &value)
{
    bool ok = false;
    const uint port = value.trimmed().toUInt(&ok, 10);
    return ok && port >= 1 && port <= 65535 ? quint16(port) : kDefaultWebPort;
}

QUrl deviceWebPage(const DeviceEntry &entry)
{
    quint32 address = 0;
    if (!parseDottedAddress(entry.text(ColIp), address))
        return {};
    quint16 port = kDefaultWebPort;
    if (const CNetDeviceData *net = entry.net(); net && webPortKey() >= 0)
        port = webPortFromDescription(net->value(webPortKey()));
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("%1.%2.%3.%4")
                    .arg(address >> 24)
                    .arg((address >> 16) & 0xFF)
                    .arg((address >> 8) & 0xFF)
                    .arg(address & 0xFF));
    if (port != kDefaultWebPort)
        url.setPort(port);
    url.setPath(QStringLiteral("/"));
    return url;
}

UrlOpener desktopUrlOpener()
{
    return [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

} // namespace kestrel::ui

/*
 * Turns a device entry into the http URL of its page, taking the host from the entry's address
 * text and the port from its description, and supplies the callable that opens such a URL.
 */
#include "ui/device_web_page.h"

#include "registry/device_order.h"
#include "registry/device_table.h"

#include <QDesktopServices>


namespace kestrel::ui {

quint16 webPortFromDescription(const QString &value)
{
    bool ok = false;
    const uint port = value.trimmed().toUInt(&ok, 10);
    // "8080" gives 8080; "0", "70000" and "abc" all fall back to 80. The range check must precede
    // the cast, which would wrap 70000 to 4464.
    return ok && port >= 1 && port <= 65535 ? quint16(port) : kDefaultWebPort;
}

QUrl deviceWebPage(const DeviceEntry &entry)
{
    quint32 address = 0;
    if (!parseDottedAddress(entry.text(ColIp), address))
        return {};
    quint16 port = kDefaultWebPort;
    // A device whose description names its web page's port is reached there.
    if (const QString described = entry.device().describedValue(QStringLiteral("DEVICE-WEBPORT:")); !described.isNull())
        port = webPortFromDescription(described);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    // The first part sits in the top byte: 0xC0A8010A becomes 192.168.1.10.
    url.setHost(QStringLiteral("%1.%2.%3.%4")
                    .arg(address >> 24)
                    .arg((address >> 16) & 0xFF)
                    .arg((address >> 8) & 0xFF)
                    .arg(address & 0xFF));
    // A described port of 80 is left out too, so it yields the same URL as no description.
    if (port != kDefaultWebPort)
        url.setPort(port);
    url.setPath(QStringLiteral("/"));
    return url;
}

UrlOpener desktopUrlOpener()
{
    // Captures nothing, so the opener can be copied and kept freely.
    return [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

} // namespace kestrel::ui

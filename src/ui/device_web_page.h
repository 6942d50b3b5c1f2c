#pragma once
// A device's own web page, as the desktop's browser opens it: http://<address>[:port]/. The
// address is the entry's (it follows address changes and DHCP switches); the first family
// serves its page on port 80, the second on the port its description names ("DEVICE-WEBPORT:").

#include <QUrl>

#include <functional>

namespace kestrel {
struct DeviceEntry;
}

namespace kestrel::ui {

inline constexpr quint16 kDefaultWebPort = 80;

/// The web page of the device of `entry`; an invalid URL when the entry holds no IPv4 address.
/// Only a dotted address and a port number go into the URL, whatever else a device announced.
QUrl deviceWebPage(const DeviceEntry &entry);

/// The web port a second-family description value names: its number once blanks around it are
/// dropped, or 80 when it names none (missing, not a number, or outside 1 to 65535).
quint16 webPortFromDescription(const QString &value);

/// Hands a URL to the desktop (the browser); false when nothing took it.
using UrlOpener = std::function<bool(const QUrl &)>;
/// QDesktopServices::openUrl.
UrlOpener desktopUrlOpener();

} // namespace kestrel::ui

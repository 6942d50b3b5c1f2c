#pragma once
// Conversion between the system's wide text (UTF-16 QString) and the 8-bit code page used on
// the wire, by vardasdk and by the net-protocol library. The code page is the setting
// `CodePage`; when it is empty the locale's character set is used.

#include <QByteArray>
#include <QString>
#include <cstddef>

namespace kestrel {

/// Wide text to the code page. Characters the code page cannot hold become '?'.
QByteArray toCodePage(const QString &text);

/// At most `maxBytes` bytes of code-page text, stopping at the first NUL, to wide text.
/// Invalid sequences become U+FFFD.
QString fromCodePage(const char *bytes, std::size_t maxBytes);
inline QString fromCodePage(const QByteArray &bytes)
{
    return fromCodePage(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

/// Copies the code-page form of `text` into a fixed field of `fieldSize` bytes, always
/// NUL-terminated. Returns false (and leaves an empty field) when the text needs more than
/// fieldSize - 1 bytes, so callers can refuse rather than cut.
bool copyToField(const QString &text, char *field, std::size_t fieldSize);

/// The code page in force (for messages and tests).
QByteArray currentCodePage();

/// Overrides the code page for this process (tests, the CLI's --codepage). Empty = setting/locale.
void setCodePageOverride(const QByteArray &name);

/// Whether `name` can serve as the devices' code page: iconv converts both ways, and every
/// byte 0x01-0x7F stands for the same ASCII character, alone (UTF-16, UTF-32, UTF-7 and EBCDIC
/// do not: device texts and the net library's descriptions are byte strings with ASCII
/// markup). False, with the reason naming `name` in `reason`, otherwise.
bool codePageUsable(const QByteArray &name, QString *reason);

} // namespace kestrel

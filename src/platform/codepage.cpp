#include "platform/codepage.h"

#include "platform/settings.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrel {
namespace {

std::mutex g_mutex;
QByteArray g_override;
QByteArray g_cached;

QByteArray resolveCodePage()
{
    std::lock_guard lock(g_mutex);
    if (!g_override.isEmpty())
        return g_override;
    if (g_cached.isEmpty()) {
        QByteArray configured = Settings::value(SettingKey::CodePage).toByteArray();
        if (configured.isEmpty())
            configured = QByteArray(nl_langinfo(CODESET));
        if (configured.isEmpty())
            configured = "UTF-8";
        g_cached = configured;
    }
    return g_cached;
}

// iconv_open is costly (a refresh converts two texts per device), so each thread keeps its
// converters for the code page in force.
struct Converter {
    QByteArray to;
    QByteArray from;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    ~Converter()
    {
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
    }
};

iconv_t converterFor(const char *to, const char *from)
{
    thread_local Converter cache[2];
    for (Converter &c : cache) {
        if (c.to == to && c.from == from && c.cd != reinterpret_cast<iconv_t>(-1)) {
            iconv(c.cd, nullptr, nullptr, nullptr, nullptr); // back to the initial state
            return c.cd;
        }
    }
    // Two directions are in use at a time; reuse the slot of the same direction.
    Converter &slot = (QByteArray(to) == "UTF-16LE") ? cache[1] : cache[0];
    if (slot.cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(slot.cd);
    slot.to = to;
    slot.from = from;
    slot.cd = iconv_open(to, from);
    if (slot.cd == reinterpret_cast<iconv_t>(-1)) {
        // An unknown code page name: fall back to UTF-8 rather than failing every text.
        slot.cd = QByteArray(to) == "UTF-16LE" ? iconv_open(to, "UTF-8") : iconv_open("UTF-8", from);
    }
    return slot.cd;
}

// One conversion through iconv; `replacement` is emitted for every input unit that cannot be
// converted, after which the converter skips `skip` input bytes.
QByteArray convert(const char *to, const char *from, const char *in, std::size_t inLen,
                   const QByteArray &replacement, std::size_t skip)
{
    iconv_t cd = converterFor(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return QByteArray(in, static_cast<qsizetype>(inLen));
    QByteArray out;
    std::vector<char> buffer(inLen * 4 + 16);
    char *inPtr = const_cast<char *>(in);
    std::size_t inLeft = inLen;
    while (inLeft > 0) {
        char *outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), static_cast<qsizetype>(buffer.size() - outLeft));
        if (rc != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL: replace one unit and go on.
        out.append(replacement);
        std::size_t step = skip < inLeft ? skip : inLeft;
        inPtr += step;
        inLeft -= step;
    }
    return out;
}

} // namespace

QByteArray currentCodePage()
{
    return resolveCodePage();
}

void setCodePageOverride(const QByteArray &name)
{
    std::lock_guard lock(g_mutex);
    g_override = name;
    g_cached.clear();
}

QByteArray toCodePage(const QString &text)
{
    if (text.isEmpty())
        return {};
    const QByteArray cp = resolveCodePage();
    const auto *units = reinterpret_cast<const char *>(text.utf16());
    return convert(cp.constData(), "UTF-16LE", units, static_cast<std::size_t>(text.size()) * 2,
                   QByteArray("?"), 2);
}

// Code pages whose bytes 0x00-0x7F are not plain ASCII; everything else takes the ASCII fast path.
bool asciiCompatible(const QByteArray &cp)
{
    const QByteArray upper = cp.toUpper();
    return !(upper.contains("UTF-16") || upper.contains("UTF-32") || upper.contains("UCS") || upper.contains("SHIFT")
             || upper.contains("SJIS") || upper.contains("UTF-7") || upper.contains("EBCDIC") || upper.startsWith("IBM"));
}

namespace {

/// `in` converted by `cd` from its initial state, with the closing shift sequence; nothing when
/// iconv refuses it.
std::optional<QByteArray> convertWhole(iconv_t cd, const char *in, std::size_t inLen)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char buffer[32];
    char *inPtr = const_cast<char *>(in);
    char *outPtr = buffer;
    std::size_t inLeft = inLen;
    std::size_t outLeft = sizeof buffer;
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0)
        return std::nullopt;
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        return std::nullopt;
    return QByteArray(buffer, static_cast<qsizetype>(sizeof buffer - outLeft));
}

} // namespace

bool codePageUsable(const QByteArray &name, QString *reason)
{
    const QString shown = QString::fromUtf8(name);
    const iconv_t toWide = iconv_open("UTF-16LE", name.constData());
    const iconv_t fromWide = iconv_open(name.constData(), "UTF-16LE");
    bool known = toWide != reinterpret_cast<iconv_t>(-1) && fromWide != reinterpret_cast<iconv_t>(-1);
    bool keepsAscii = known;
    for (int c = 1; c < 0x80 && keepsAscii; ++c) {
        const char byte = static_cast<char>(c);
        const char unit[2] = {byte, '\0'};
        keepsAscii = convertWhole(toWide, &byte, 1) == QByteArray(unit, 2)
            && convertWhole(fromWide, unit, 2) == QByteArray(&byte, 1);
    }
    if (toWide != reinterpret_cast<iconv_t>(-1))
        iconv_close(toWide);
    if (fromWide != reinterpret_cast<iconv_t>(-1))
        iconv_close(fromWide);
    if (!known) {
        if (reason)
            *reason = QStringLiteral("unknown code page %1").arg(shown);
        return false;
    }
    if (!keepsAscii) {
        if (reason)
            *reason = QStringLiteral("%1 is not an ASCII-compatible code page (device texts are byte strings)").arg(shown);
        return false;
    }
    return true;
}

QString fromCodePage(const char *bytes, std::size_t maxBytes)
{
    if (!bytes || maxBytes == 0)
        return {};
    const void *nul = std::memchr(bytes, 0, maxBytes);
    const std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - bytes) : maxBytes;
    if (len == 0)
        return {};
    const QByteArray cp = resolveCodePage();
    // Most device texts are plain ASCII: no converter needed for them.
    bool ascii = true;
    for (std::size_t i = 0; i < len && ascii; ++i)
        ascii = static_cast<unsigned char>(bytes[i]) < 0x80;
    if (ascii && asciiCompatible(cp))
        return QString::fromLatin1(bytes, static_cast<qsizetype>(len));
    const QByteArray replacement("\xFD\xFF", 2); // U+FFFD in UTF-16LE
    const QByteArray utf16 = convert("UTF-16LE", cp.constData(), bytes, len, replacement, 1);
    return QString(reinterpret_cast<const QChar *>(utf16.constData()), utf16.size() / 2);
}

bool copyToField(const QString &text, char *field, std::size_t fieldSize)
{
    if (!field || fieldSize == 0)
        return false;
    std::memset(field, 0, fieldSize);
    const QByteArray bytes = toCodePage(text);
    if (static_cast<std::size_t>(bytes.size()) >= fieldSize)
        return false;
    std::memcpy(field, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

} // namespace kestrel

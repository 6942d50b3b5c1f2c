// libFuzzer target: the first byte picks a key index (a few values past both ends of the table
// included), the rest is a description text in UTF-8. Built by fuzz/ only.

#include "netprotocol/net_device_data.h"

#include <cstddef>
#include <cstdint>

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int index = static_cast<int>(data[0] % 24) - 2; // -2 .. 21
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1),
                                           static_cast<qsizetype>(size - 1));
    const QString untouched = QStringLiteral("(untouched)");
    QString value = untouched;
    const bool found = kestrel::ExtractValue(index, text, value);
    if (!found) {
        require(value == untouched);
        return 0;
    }
    require(index >= 0 && index < kestrel::kDescriptionKeyCount);
    // The value sits right after the key's first occurrence, followed by the next key (or the
    // end of the text for the last key).
    const QString &key = kestrel::g_DescriptionKeys[static_cast<std::size_t>(index)];
    const qsizetype start = text.indexOf(key);
    require(start >= 0);
    require(QStringView(text).mid(start + key.size(), value.size()) == value);
    const qsizetype after = start + key.size() + value.size();
    if (index + 1 < kestrel::kDescriptionKeyCount)
        require(QStringView(text).mid(after).startsWith(kestrel::g_DescriptionKeys[static_cast<std::size_t>(index + 1)]));
    else
        require(after == text.size());
    return 0;
}

/*
 * Finds texts by number and fills their placeholders. A lookup tries the overrides first, then
 * scans the built-in table in order, so the first of two entries with one id would win. Tool tips
 * and formatted strings use the same lookup, so an override reaches them too.
 */
#include "platform/string_table.h"

#include <QHash>

#include <algorithm>
#include <iterator>
#include <memory>

namespace kestrel {
namespace {

struct Entry {
    int id;
    const char *text;
};

constexpr Entry kStrings[] = {
#define KESTREL_STRING(id, text) {id, text},
#include "../../resources/string_table.inc"
#undef KESTREL_STRING
};

/// Reworded texts of a test; none in the product.
std::unique_ptr<QHash<int, QString>> g_overrides;

} // namespace

void setStringOverride(int id, const QString &text)
{
    if (!g_overrides)
        g_overrides = std::make_unique<QHash<int, QString>>();
    g_overrides->insert(id, text);
}

void clearStringOverrides()
{
    g_overrides.reset();
}

QString loadString(int id)
{
    if (g_overrides) {
        const auto it = g_overrides->constFind(id);
        if (it != g_overrides->constEnd())
            return *it;
    }
    const auto it = std::find_if(std::begin(kStrings), std::end(kStrings),
                                 [id](const Entry &e) { return e.id == id; });
    return it == std::end(kStrings) ? QString() : QString::fromUtf8(it->text);
}

QString toolTipOf(int commandId)
{
    const QString text = loadString(commandId);
    const qsizetype nl = text.indexOf(QLatin1Char('\n'));
    // "Save\nSave the list" gives "Save the list"; a text without a line break is returned whole.
    return nl < 0 ? text : text.mid(nl + 1);
}

// One pass over the pattern: arguments are appended without being scanned, so a % inside one stays
// as it is. With the single argument "a", "%s of %d, 5%%" gives "a of , 5%": a placeholder without
// an argument becomes empty. Surplus arguments are ignored, and other pairs such as %x are copied
// unchanged.
QString fillString(const QString &pattern, const QStringList &args)
{
    QString out;
    out.reserve(pattern.size() + 32);
    qsizetype next = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('%') && i + 1 < pattern.size()) {
            const QChar conversion = pattern.at(i + 1);
            if (conversion == QLatin1Char('%')) {
                out += QLatin1Char('%');
                ++i;
                continue;
            }
            if (conversion == QLatin1Char('d') || conversion == QLatin1Char('u') || conversion == QLatin1Char('s')) {
                if (next < args.size())
                    out += args.at(next);
                ++next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString formatString(int id, const QStringList &args)
{
    return fillString(loadString(id), args);
}

} // namespace kestrel

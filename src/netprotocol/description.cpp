// The net-protocol device description: 19 keyed values in one text. A value is everything
// between its key and the next key of the table (not the next key that happens to follow in
// the text); nothing is trimmed.

#include "netprotocol/description.h"

namespace kestrel {

const std::array<QString, 19> g_DescriptionKeys = {
    QStringLiteral("DEVICE-NAME:"),      QStringLiteral("DEVICE-CONFIG:"),    QStringLiteral("DEVICE-DEVTYPE:"),
    QStringLiteral("DEVICE-UPDATE:"),    QStringLiteral("DEVICE-JCPVER:"),    QStringLiteral("DEVICE-CHANNELS:"),
    QStringLiteral("DEVICE-MODE:"),      QStringLiteral("DEVICE-RTSPPORT:"),  QStringLiteral("DEVICE-WEBPORT:"),
    QStringLiteral("DEVICE-ID:"),        QStringLiteral("DEVICE-VERKERNEL:"), QStringLiteral("DEVICE-VERSERVER:"),
    QStringLiteral("DEVICE-VERWEB:"),    QStringLiteral("DEVICE-NETTYPE:"),   QStringLiteral("DEVICE-IP:"),
    QStringLiteral("DEVICE-SUBMASK:"),   QStringLiteral("DEVICE-GATEWAY:"),   QStringLiteral("DEVICE-MAC:"),
    QStringLiteral("DEVICE-TIME:"),
};

bool ExtractValue(int index, const QString &text, QString &out)
{
    if (index < 0 || index >= kDescriptionKeyCount)
        return false;
    const QString &key = g_DescriptionKeys[static_cast<std::size_t>(index)];
    const qsizetype start = text.indexOf(key);
    if (start < 0)
        return false;
    qsizetype end = text.size();
    if (index < kDescriptionKeyCount - 1) {
        end = text.indexOf(g_DescriptionKeys[static_cast<std::size_t>(index + 1)], start);
        if (end < 0)
            return false;
    }
    // The next key may begin inside this key's own characters only if one key contained the
    // other; none does, but keep the value well-formed anyway.
    const qsizetype valueStart = start + key.size();
    out = end >= valueStart ? text.mid(valueStart, end - valueStart) : QString();
    return true;
}

int parsePort(const QString &text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
        value = value * 10 + (text[i].unicode() - '0');
        if (value > 0x7FFFFFFFLL)
            value = 0x7FFFFFFFLL;
    }
    return static_cast<int>(negative ? -value : value);
}

bool NetDescription::SetDescription(const QString &text, QString &mac)
{
    m_strDescription = text;
    QString value;
    const bool ok = ExtractValue(KeyMac, text, value);
    m_strMac = ok ? value : QString();
    mac = m_strMac;
    return ok;
}

bool NetDescription::ParseDescription()
{
    if (m_strDescription.isEmpty())
        return false;
    for (int i = 0; i < kDescriptionKeyCount; ++i)
        ExtractValue(i, m_strDescription, m_strValue[static_cast<std::size_t>(i)]);
    return true;
}

std::optional<bool> NetDescription::describedDhcp() const
{
    const QString type = m_strValue[KeyNetType].trimmed();
    if (type.compare(QLatin1String("DHCP"), Qt::CaseInsensitive) == 0)
        return true;
    if (type.compare(QLatin1String("STATIC"), Qt::CaseInsensitive) == 0)
        return false;
    return std::nullopt;
}

} // namespace kestrel

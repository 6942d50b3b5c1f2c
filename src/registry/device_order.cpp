/*
 * Compares two texts in the order that their column's line in kColumns names. compareColumnTexts
 * picks the comparison through columnOrder. The address and natural orders both end in
 * compareUnits, the first for two texts that are not addresses, the second to separate texts whose
 * numbers are equal. Nothing here keeps state, so a result depends on the arguments alone.
 */
#include "registry/device_order.h"

#include "registry/device_table.h"

#include <cstdint>

namespace kestrel {

namespace {

// When one text begins with the other, the shorter comes first: "80" before "8080".
int compareUnits(QStringView a, QStringView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t ca = a[i].unicode();
        const char16_t cb = b[i].unicode();
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool isDigit(QChar c)
{
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

} // namespace

ColumnOrder columnOrder(int column)
{
    return isColumn(column) ? columnInfo(column).order : ColumnOrder::Text;
}

// Writes `address` only on success; a refused text leaves the caller's value alone.
bool parseDottedAddress(QStringView text, quint32 &address)
{
    quint32 value = 0;
    int parts = 0;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (true) {
        // One part: one to three digits, at most 255.
        int digits = 0;
        quint32 part = 0;
        // Reading stops after a fourth digit: `part` stays at most 9999 and cannot overflow, while
        // "1000" is still seen as too long below.
        while (i < n && isDigit(text[i]) && digits < 4) {
            part = part * 10 + quint32(text[i].unicode() - u'0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || part > 255)
            return false;
        value = (value << 8) | part;
        if (++parts == 4)
            break;
        if (i >= n || text[i] != QLatin1Char('.'))
            return false;
        ++i;
    }
    if (i != n)
        return false;
    address = value;
    return true;
}

int compareAddressTexts(QStringView a, QStringView b)
{
    quint32 x = 0;
    quint32 y = 0;
    const bool aIsAddress = parseDottedAddress(a, x);
    const bool bIsAddress = parseDottedAddress(b, y);
    // Compared, not subtracted: the difference of two quint32 values may not fit an int.
    if (aIsAddress && bIsAddress)
        return x == y ? 0 : (x < y ? -1 : 1);
    if (aIsAddress != bIsAddress)
        return aIsAddress ? -1 : 1;
    return compareUnits(a, b);
}

int compareNatural(QStringView a, QStringView b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    while (i < n && j < m) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Numbers of any length: without their leading zeros, the longer run is the larger
            // number, and runs of one length compare digit by digit.
            while (i < n && a[i] == QLatin1Char('0'))
                ++i;
            while (j < m && b[j] == QLatin1Char('0'))
                ++j;
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < n && isDigit(a[ei]))
                ++ei;
            while (ej < m && isDigit(b[ej]))
                ++ej;
            // In V2.9 against V2.10 the runs are 1 and 2 digits long, so V2.9 comes first without
            // any conversion to an integer.
            if (ei - i != ej - j)
                return ei - i < ej - j ? -1 : 1;
            for (; i < ei; ++i, ++j)
                if (a[i] != b[j])
                    return a[i].unicode() < b[j].unicode() ? -1 : 1;
            continue;
        }
        if (a[i] != b[j])
            return a[i].unicode() < b[j].unicode() ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < n || j < m)
        return i < n ? 1 : -1;
    // "V2.01" and "V2.1" both run out together and get here, where '0' against '1' puts "V2.01"
    // first.
    return compareUnits(a, b);
}

int compareColumnTexts(int column, QStringView a, QStringView b)
{
    switch (columnOrder(column)) {
    case ColumnOrder::Address:
        return compareAddressTexts(a, b);
    case ColumnOrder::Version:
        return compareNatural(a, b);
    case ColumnOrder::Text:
        break;
    }
    return compareUnits(a, b);
}

} // namespace kestrel

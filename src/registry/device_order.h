#pragma once
// How the device table orders its entries by a column's texts: addresses as the numbers they are,
// versions with their runs of digits as numbers, every other column as text (UTF-16 code units
// compared as unsigned numbers, as compareOrdinal does). The table's sort and the list's title
// clicks use these; nothing else orders rows.

#include <QStringView>

namespace kestrel {

enum class ColumnOrder { Text, Address, Version };

/// The order of column `column` (a DeviceColumn).
ColumnOrder columnOrder(int column);

/// The dotted IPv4 address `text` (four decimal parts of 0 to 255, nothing else), first octet
/// most significant; false when the text is not one.
bool parseDottedAddress(QStringView text, quint32 &address);

/// Addresses compare as numbers: 198.18.1.9 before 198.18.1.10. A text that is no address
/// (empty, or a device's odd answer) comes after every address; those compare as text.
/// Negative, zero or positive as a is before, the same as, or after b.
int compareAddressTexts(QStringView a, QStringView b);

/// Natural order: runs of ASCII digits compare as numbers (V2.9 before V2.10), everything else
/// unit by unit. Texts equal but for leading zeros are told apart as text, so the order is total.
int compareNatural(QStringView a, QStringView b);

/// Compares two texts of column `column` in that column's order.
int compareColumnTexts(int column, QStringView a, QStringView b);

} // namespace kestrel

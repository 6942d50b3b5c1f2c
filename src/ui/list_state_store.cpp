/*
 * Translates between the column numbers used in memory and the string keys used in the settings,
 * and checks each stored value as it is read. Nothing is cached: every getter goes to Settings
 * again. sort() and columnWidths() first convert what is still stored by position, so the code
 * after that call deals with keyed values only. An unknown key or an unusable width is passed over
 * in reading and not deleted.
 */
#include "ui/list_state_store.h"

#include "platform/settings.h"
#include "registry/device_table.h"

#include <QVariantList>


using namespace kestrel;

namespace {

/// A column's stable key (registry/columns.h), empty outside the columns.
QString columnKey(int column)
{
    return isColumn(column) ? QString::fromLatin1(columnInfo(column).key) : QString();
}

/// An operator's width as stored: a positive number of pixels below 10 000.
std::optional<int> widthOf(const QVariant &stored)
{
    bool ok = false;
    // A value that is no number fails through `ok`; 0, negative numbers and 10000 fail the range
    // test, while 1 and 9999 pass.
    const int width = stored.toInt(&ok);
    if (!ok || width <= 0 || width >= 10000)
        return std::nullopt;
    return width;
}

} // namespace

void ListStateStore::adoptPositionalValues()
{
    if (Settings::contains(SettingKey::SortColumnByPosition)) {
        bool ok = false;
        const int column = Settings::value(SettingKey::SortColumnByPosition).toInt(&ok);
        // A keyed value, written since, is the newer one.
        if (ok && !columnKey(column).isEmpty() && !Settings::contains(SettingKey::SortColumn))
            Settings::setValue(SettingKey::SortColumn, columnKey(column));
        // Removed even when the number was unreadable or outside the columns, so the next call has
        // nothing to do here and sort() falls back to its default.
        Settings::remove(SettingKey::SortColumnByPosition);
    }
    if (Settings::contains(SettingKey::ColumnWidthsByPosition)) {
        const QVariantList widths = Settings::value(SettingKey::ColumnWidthsByPosition).toList();
        const QStringList keyed = Settings::items(SettingKey::ColumnWidths);
        // The index in the list is the column number. With 120, 0, 80 stored and no keyed widths,
        // columns 0 and 2 get 120 and 80, and column 1 gets nothing because widthOf refuses 0.
        for (int c = 0; c < widths.size(); ++c) {
            const QString key = columnKey(c);
            if (key.isEmpty() || keyed.contains(key))
                continue;
            if (const std::optional<int> width = widthOf(widths.at(c)))
                Settings::setValue(SettingKey::ColumnWidths, key, *width);
        }
        Settings::remove(SettingKey::ColumnWidthsByPosition);
    }
}

std::optional<ListStateStore::Sort> ListStateStore::sort()
{
    adoptPositionalValues();
    Sort sort;
    // Any number other than that of Qt::DescendingOrder reads as ascending.
    sort.descending = Settings::value(SettingKey::SortOrder).toInt() == int(Qt::DescendingOrder);
    if (!Settings::contains(SettingKey::SortColumn)) {
        sort.column = ColIp;
        return sort;
    }
    sort.column = columnOfKey(Settings::value(SettingKey::SortColumn).toString());
    if (sort.column < 0)
        return std::nullopt;
    return sort;
}

void ListStateStore::saveSort(const Sort &sort)
{
    const QString key = columnKey(sort.column);
    // A column without a key leaves both settings untouched, so the stored order still belongs to
    // the stored column.
    if (key.isEmpty())
        return;
    Settings::setValue(SettingKey::SortColumn, key);
    Settings::setValue(SettingKey::SortOrder, int(sort.descending ? Qt::DescendingOrder : Qt::AscendingOrder));
}

QString ListStateStore::findText()
{
    return Settings::value(SettingKey::FindText).toString();
}

void ListStateStore::saveFindText(const QString &text)
{
    Settings::setValue(SettingKey::FindText, text);
}

std::map<int, int> ListStateStore::columnWidths()
{
    adoptPositionalValues();
    std::map<int, int> widths;
    for (const QString &key : Settings::items(SettingKey::ColumnWidths)) {
        const int column = columnOfKey(key);
        if (column < 0)
            continue; // a column of a later version: left as it is
        if (const std::optional<int> width = widthOf(Settings::value(SettingKey::ColumnWidths, key)))
            widths[column] = *width;
    }
    return widths;
}

void ListStateStore::saveColumnWidths(const std::map<int, int> &widths)
{
    // Only what changed is written: a drag stores the column's width at every step.
    const QStringList stored = Settings::items(SettingKey::ColumnWidths);
    // Going by known columns leaves the entries under unknown keys alone. With ip 120 and port 60
    // stored and only ip 150 passed in, ip is rewritten and port is removed. A width of 0 or less
    // counts as absent.
    for (int c = 0; c < ColumnCount; ++c) {
        const QString key = columnKey(c);
        const auto it = widths.find(c);
        if (it != widths.end() && it->second > 0) {
            if (!stored.contains(key) || Settings::value(SettingKey::ColumnWidths, key).toInt() != it->second)
                Settings::setValue(SettingKey::ColumnWidths, key, it->second);
        } else if (stored.contains(key)) {
            Settings::remove(SettingKey::ColumnWidths, key);
        }
    }
}

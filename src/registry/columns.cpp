/*
 * Looks columns up in kColumns by index, key or sort rank, answering with an empty title or -1
 * when nothing matches.
 */
#include "registry/columns.h"

namespace kestrel {

QString columnTitle(int column)
{
    return isColumn(column) ? loadString(kColumns[column].titleId) : QString();
}

int columnOfKey(QAnyStringView key)
{
    // Case counts: "IP" does not find "ip".
    for (const ColumnInfo &info : kColumns)
        if (QAnyStringView::compare(key, QLatin1StringView(info.key)) == 0)
            return info.column;
    return -1;
}

int columnOfSortRank(int rank)
{
    for (const ColumnInfo &info : kColumns)
        if (info.sortRank == rank)
            return info.column;
    return -1;
}

} // namespace kestrel

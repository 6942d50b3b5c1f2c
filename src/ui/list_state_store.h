#pragma once
// The device list's state as the operator left it, kept in the settings by column key, not by
// position: the sort column and order, the find text, and the widths the operator dragged.
// A column is named by its stable key ("ip", "port", ..., the CLI's JSON keys), so a file
// stays right when columns are added or moved. Values an earlier version stored by position
// (DeviceList/SortColumn, DeviceList/ColumnWidths) are adopted the first time the state is
// read: the keyed form is written and the positional key removed.

#include <QString>
#include <QStringView>

#include <map>
#include <optional>

class ListStateStore {
public:
    struct Sort {
        int column = 0;
        bool descending = false;
    };

    /// The stored sort; the address column when none is stored, nullopt when the stored column
    /// is unknown.
    static std::optional<Sort> sort();
    static void saveSort(const Sort &sort);

    static QString findText();
    static void saveFindText(const QString &text);

    /// The operator's own widths, by column; columns fitted to their texts are absent.
    static std::map<int, int> columnWidths();
    /// Stores `widths` (by column) for every known column; a column absent is fitted again.
    static void saveColumnWidths(const std::map<int, int> &widths);

    /// Moves values stored by position to their keyed form (once; nothing when none is left).
    static void adoptPositionalValues();
};

#pragma once
// What kestrel-cli prints: the rows as a table sized to the terminal's columns or as a JSON
// array, the chosen devices with their outcomes, and messages on standard error.

#include "cli/device_report.h"

#include <QString>

#include <array>
#include <vector>

namespace kestrel::cli {

/// Extra columns of the printed tables, after the list's eleven.
inline constexpr int kFamilyColumn = ColumnCount;
inline constexpr int kOutcomeColumn = ColumnCount + 1;
inline constexpr int kDetailColumn = ColumnCount + 2;
inline constexpr int kInterfaceColumn = ColumnCount + 3; ///< the network interface the device was found on
inline constexpr int kPrintedColumns = ColumnCount + 4;

using PrintedRow = std::array<QString, kPrintedColumns>;

/// One line on standard error, in the locale's encoding.
void printErr(const QString &text);
/// One line on standard output, in UTF-8.
void printOut(const QString &text);
/// One device's line on standard error: its MAC and `text`, escaped for the terminal.
void printDeviceLine(const QString &mac, const QString &text);

/// Prints `columns` of `rows` as a table under the columns' titles.
void printTable(const std::vector<PrintedRow> &rows, const std::vector<int> &columns);

/// Prints `rows` as a JSON array of objects: the family, the interface, columns `first`..`last`
/// and, `withOutcome`, the outcome and result.
void printJsonRows(const std::vector<PrintedRow> &rows, bool withOutcome, int first = 0, int last = ColumnCount - 1);

/// A list row's cells, family and interface as printed.
PrintedRow printedRow(const DeviceRow &row);

/// Prints list rows: as JSON, or as a table of `columns`.
void printRows(const std::vector<DeviceRow> &rows, bool json, const std::vector<int> &columns);

/// One reported device: the row as it is now, its outcome and the result text.
struct Reported {
    DeviceRow row;
    Outcome outcome = Outcome::Failed;
    QString detail;
};

/// Prints the chosen devices with their outcomes and returns the exit status they give.
int report(const std::vector<Reported> &devices, bool json, const std::vector<int> &columns);

} // namespace kestrel::cli

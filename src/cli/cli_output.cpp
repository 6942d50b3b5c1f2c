/*
 * Puts device rows and messages on the two output streams. List rows are first copied into wider
 * printed rows with extra cells for family, outcome, result and interface; these then go out as an
 * aligned table or as JSON. Messages use standard error, so standard output carries just the data.
 * For commands that act on devices, the same pass that fills in the outcomes also works out the
 * exit status.
 */
#include "cli/cli_output.h"

#include "cli/cli_commands.h"
#include "platform/string_table.h"

#include <QByteArray>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace kestrel::cli {
namespace {

// The extra columns lie past the list's own, so their titles are given here; other numbers go to
// the list's titles.
QString printedColumnTitle(int c)
{
    switch (c) {
    case kFamilyColumn:
        return QStringLiteral("family");
    case kOutcomeColumn:
        return QStringLiteral("outcome");
    case kDetailColumn:
        return QStringLiteral("result");
    case kInterfaceColumn:
        return QStringLiteral("interface");
    default:
        return kestrel::columnTitle(c);
    }
}

/// Terminal columns a text takes: East Asian wide and full-width characters take two.
qsizetype displayWidth(const QString &text)
{
    // Counts UTF-16 units. A low surrogate adds nothing, so a pair counts once through its high
    // half. "A" followed by U+4E2D gives 1 + 2 = 3.
    qsizetype width = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool wide = (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF) || (u >= 0xAC00 && u <= 0xD7A3)
            || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60)
            || (u >= 0xFFE0 && u <= 0xFFE6);
        if (!c.isLowSurrogate())
            width += wide ? 2 : 1;
    }
    return width;
}

/// The JSON fields of a printed row: its family and columns `first`..`last`, and the outcome.
std::vector<JsonField> rowFields(const PrintedRow &cells, bool withOutcome, int first, int last)
{
    // The fields hold pointers to the cells, not copies, so `cells` has to outlive the returned
    // vector.
    std::vector<JsonField> fields;
    fields.reserve(std::size_t(last - first) + 4);
    fields.push_back({"family", &cells[kFamilyColumn]});
    fields.push_back({"interface", &cells[kInterfaceColumn]});
    // The keys come from the list's column table, so `first` and `last` must stay within the
    // list's own columns.
    for (int c = first; c <= last; ++c)
        fields.push_back({columnInfo(c).key, &cells[static_cast<std::size_t>(c)]});
    if (withOutcome) {
        fields.push_back({"outcome", &cells[kOutcomeColumn]});
        fields.push_back({"result", &cells[kDetailColumn]});
    }
    return fields;
}

} // namespace

void printErr(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    // Flushed per line, so that progress shows at once and keeps its order relative to standard
    // output when both go to the same place.
    std::fflush(stderr);
}

void printOut(const QString &text)
{
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

void printDeviceLine(const QString &mac, const QString &text)
{
    printErr(escapeControls(mac + QStringLiteral("  ") + text));
}

void printTable(const std::vector<PrintedRow> &rows, const std::vector<int> &columns)
{
    // Escaping comes before measuring, because it can change a text's length and the widths must
    // fit what is really printed.
    std::vector<PrintedRow> shown;
    shown.reserve(rows.size());
    for (const PrintedRow &r : rows) {
        PrintedRow e;
        for (int c = 0; c < kPrintedColumns; ++c)
            e[static_cast<std::size_t>(c)] = escapeControls(r[static_cast<std::size_t>(c)]);
        shown.push_back(e);
    }
    std::vector<qsizetype> widths(columns.size(), 0);
    // The title is the minimum width, which also covers a table without rows.
    for (std::size_t k = 0; k < columns.size(); ++k)
        widths[k] = displayWidth(printedColumnTitle(columns[k]));
    for (const auto &r : shown)
        for (std::size_t k = 0; k < columns.size(); ++k)
            widths[k] = std::max(widths[k], displayWidth(r[static_cast<std::size_t>(columns[k])]));
    auto line = [&](const std::function<QString(int)> &cell) {
        QString out;
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const QString text = cell(columns[k]);
            // Padding goes by terminal columns, not characters. In a column of width 6, two wide
            // characters take 4 and get 6 + 2 - 4 = 4 spaces.
            out += text + QString(widths[k] + 2 - displayWidth(text), QLatin1Char(' '));
        }
        printOut(out.trimmed());
    };
    line(printedColumnTitle);
    for (const auto &r : shown)
        line([&](int c) { return r[static_cast<std::size_t>(c)]; });
}

void printJsonRows(const std::vector<PrintedRow> &rows, bool withOutcome, int first, int last)
{
    std::vector<std::vector<JsonField>> objects;
    objects.reserve(rows.size());
    // The loop variable must stay a reference: the fields point into it, and with a copy they
    // would dangle after each turn. `rows` has to stay untouched until the JSON is written.
    for (const PrintedRow &cells : rows)
        objects.push_back(rowFields(cells, withOutcome, first, last));
    QByteArray out;
    out.reserve(qsizetype(rows.size()) * 384 + 8);
    appendJsonRows(out, std::move(objects));
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

PrintedRow printedRow(const DeviceRow &row)
{
    // The outcome and result cells stay empty here; report() fills them in.
    PrintedRow cells;
    for (int c = 0; c < ColumnCount; ++c)
        cells[static_cast<std::size_t>(c)] = row.cells[static_cast<std::size_t>(c)];
    cells[kFamilyColumn] = row.family;
    cells[kInterfaceColumn] = row.interfaceName;
    return cells;
}

void printRows(const std::vector<DeviceRow> &rows, bool json, const std::vector<int> &columns)
{
    std::vector<PrintedRow> printed;
    printed.reserve(rows.size());
    for (const DeviceRow &row : rows)
        printed.push_back(printedRow(row));
    // `columns` matters only to the table. JSON carries all of the list's columns.
    if (json)
        printJsonRows(printed, false);
    else
        printTable(printed, columns);
}

int report(const std::vector<Reported> &devices, bool json, const std::vector<int> &columns)
{
    std::vector<PrintedRow> rows;
    // An empty list counts as a failure: a command that reached no device must not exit with 0.
    bool allOk = !devices.empty();
    for (const Reported &d : devices) {
        PrintedRow cells = printedRow(d.row);
        // JSON gets the outcome's key, the table its text for the reader.
        cells[kOutcomeColumn] = json ? outcomeKey(d.outcome) : outcomeText(d.outcome);
        cells[kDetailColumn] = d.detail;
        rows.push_back(cells);
        // One device that does not count as done is enough for kExitFailed, and later ones cannot
        // undo it.
        allOk = allOk && outcomeCountsAsDone(d.outcome);
    }
    // The note goes to standard error and the empty result is still printed below, so a JSON
    // reader gets its document.
    if (devices.empty())
        printErr(loadString(str::CliNoDevices));
    if (json)
        printJsonRows(rows, true);
    else
        printTable(rows, columns);
    return allOk ? kExitOk : kExitFailed;
}

} // namespace kestrel::cli

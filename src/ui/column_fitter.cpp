/*
 * Sets the column widths of the device list from the texts in its cells and from its header. All
 * fits end in the same loop over columns, which lets widestRow pick one row per column and asks
 * the view for the size of that cell alone. Written cells take a deferred path: noteWrittenCells
 * collects rows and returns a column mask of the form fitWhenReturned takes, and one queued
 * fitWrittenColumns then works off both lists. Beyond kMeasuredRowsAll rows only a sample is
 * measured, so scrolling queues further fits that can widen columns but not narrow them.
 */
#include "ui/column_fitter.h"

#include "ui/device_list_model.h"
#include "ui/device_list_view.h"

#include <QHash>
#include <QHeaderView>
#include <QScrollBar>

#include <algorithm>
#include <array>
#include <numeric>

namespace {

/// Of `rows`, the one whose text in `column` is widest, or -1 when all those cells are empty.
/// Texts are compared by the sum of their characters' advances (each character measured once),
/// and the few widest candidates are then measured exactly, since kerning can change the order
/// slightly.
int widestRow(const DeviceListModel &model, int column, const std::vector<int> &rows, const QFontMetrics &metrics)
{
    constexpr int kCandidates = 4;
    // -1 marks a character not measured yet.
    std::array<int, 128> asciiWidth;
    asciiWidth.fill(-1);
    QHash<char16_t, int> otherWidth;
    auto charWidth = [&](QChar c) {
        const char16_t u = c.unicode();
        if (u < asciiWidth.size()) {
            int &w = asciiWidth[u];
            if (w < 0)
                w = metrics.horizontalAdvance(c);
            return w;
        }
        auto it = otherWidth.find(u);
        if (it == otherWidth.end())
            it = otherWidth.insert(u, metrics.horizontalAdvance(c));
        return *it;
    };

    std::vector<std::pair<int, int>> best; // (estimate, row), widest first
    for (const int r : rows) {
        const QString *text = model.textAt(r, column);
        if (!text || text->isEmpty())
            continue;
        int estimate = 0;
        for (const QChar c : *text)
            estimate += charWidth(c);
        // With estimates 90, 80, 70 and 60 held, another 60 is dropped here, while a 75 goes in
        // before the 70 and pushes the 60 out.
        if (int(best.size()) == kCandidates && estimate <= best.back().first)
            continue;
        // A repeated row would otherwise take several of the four places and crowd out other
        // candidates.
        if (std::any_of(best.begin(), best.end(), [r](const auto &b) { return b.second == r; }))
            continue; // a row named twice (in sight and sampled)
        const auto at = std::find_if(best.begin(), best.end(), [estimate](const auto &b) { return estimate > b.first; });
        best.insert(at, {estimate, r});
        if (int(best.size()) > kCandidates)
            best.pop_back();
    }
    int widest = -1;
    int widestWidth = -1;
    for (const auto &[estimate, r] : best) {
        const int w = metrics.horizontalAdvance(*model.textAt(r, column));
        if (w > widestWidth) {
            widestWidth = w;
            widest = r;
        }
    }
    return widest;
}

} // namespace

ColumnFitter::ColumnFitter(DeviceListView *list, DeviceListModel *model, QObject *parent)
    : QObject(parent)
    , m_list(list)
    , m_model(model)
{
    connect(m_list, &DeviceListView::fitRequested, this, &ColumnFitter::fitColumnToTexts);
    // A long list is measured at a sample of its rows: rows scrolled into sight widen their
    // columns where they need it.
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // The flag is touched only for a long list, and lets many scroll steps share one queued
        // fit. It is cleared before that fit, so a later scroll can queue the next.
        if (m_model->rowCount() <= kMeasuredRowsAll || std::exchange(m_fitInSightQueued, true))
            return;
        QMetaObject::invokeMethod(this, [this] {
            m_fitInSightQueued = false;
            fitColumns(allColumns(), true);
        }, Qt::QueuedConnection);
    });
}

std::vector<int> ColumnFitter::allColumns() const
{
    std::vector<int> columns(std::size_t(m_model->columnCount()));
    std::iota(columns.begin(), columns.end(), 0);
    return columns;
}

void ColumnFitter::fitAllColumns()
{
    fitColumns(allColumns(), false);
}

void ColumnFitter::rowsReset()
{
    // The noted row numbers belong to the rows before the reset.
    m_rowsToFit.clear();
    fitColumns(allColumns(), false);
}

unsigned ColumnFitter::noteWrittenCells(const kestrel::CellRange &r)
{
    const int left = std::max(r.firstColumn, 0);
    const int right = std::min(r.lastColumn, m_model->columnCount() - 1);
    if (left > right)
        return 0;
    // Bit c stands for column c: columns 1 to 3 give 14. Column indexes must stay below the bit
    // width of unsigned.
    unsigned columns = 0;
    for (int c = left; c <= right; ++c)
        columns |= 1u << c;
    // The written rows are measured too, as far as the bound allows.
    const int last = std::min(r.lastRow, m_model->rowCount() - 1);
    // The bound covers all calls since the list was last emptied, not each call by itself.
    for (int row = std::max(r.firstRow, 0); row <= last && int(m_rowsToFit.size()) < kSampledRows; ++row)
        m_rowsToFit.push_back(row);
    return columns;
}

void ColumnFitter::fitWhenReturned(unsigned columns)
{
    if (columns == 0)
        return;
    // An empty list means that no call is queued, so this test must come before the columns are
    // added.
    if (m_columnsToFit.empty())
        QMetaObject::invokeMethod(this, &ColumnFitter::fitWrittenColumns, Qt::QueuedConnection);
    for (int c = 0; c < m_model->columnCount(); ++c)
        if ((columns & (1u << c))
            && std::find(m_columnsToFit.begin(), m_columnsToFit.end(), c) == m_columnsToFit.end())
            m_columnsToFit.push_back(c);
}

void ColumnFitter::fitWrittenColumns()
{
    // Emptied before the fit, so that columns noted from here on queue a new call. The rows are
    // cleared only afterwards, because rowsToMeasure reads them during the fit.
    const std::vector<int> columns = std::exchange(m_columnsToFit, {});
    fitColumns(columns, false);
    m_rowsToFit.clear();
}

std::vector<int> ColumnFitter::rowsToMeasure() const
{
    const int count = m_model->rowCount();
    std::vector<int> rows;
    if (count <= kMeasuredRowsAll) {
        rows.resize(std::size_t(std::max(count, 0)));
        std::iota(rows.begin(), rows.end(), 0);
        return rows;
    }
    // The rows in sight (the first page before the list has been laid out), ...
    rows = rowsInSight();
    rows.reserve(rows.size() + m_rowsToFit.size() + kSampledRows);
    // ... the rows just written, and rows spread evenly over the whole list, first and last
    // included.
    rows.insert(rows.end(), m_rowsToFit.begin(), m_rowsToFit.end());
    // The product is taken in 64 bits so that a long list cannot overflow it. Were kSampledRows 5,
    // a list of 1001 rows would give rows 0, 250, 500, 750 and 1000.
    for (int i = 0; i < kSampledRows; ++i)
        rows.push_back(int(std::int64_t(i) * (count - 1) / (kSampledRows - 1)));
    return rows;
}

std::vector<int> ColumnFitter::rowsInSight() const
{
    const int count = m_model->rowCount();
    std::vector<int> rows;
    if (count <= 0)
        return rows;
    const int rowHeight = std::max(1, m_list->verticalHeader()->defaultSectionSize());
    int first = m_list->rowAt(0);
    int last = m_list->rowAt(m_list->viewport()->height() - 1);
    if (first < 0)
        first = 0;
    // rowAt gives -1 where there is no row, as below the end of a short list. With a viewport
    // height of 0 and rows 20 high, this takes rows 0 to 30, or fewer if the list ends sooner.
    if (last < first)
        last = std::min(count - 1, first + std::max(m_list->viewport()->height(), 600) / rowHeight);
    rows.reserve(std::size_t(last - first + 1));
    for (int r = first; r <= last; ++r)
        rows.push_back(r);
    return rows;
}

void ColumnFitter::growColumnsToRowsInSight(const std::vector<int> &columns)
{
    // Leaves out the sample and the noted rows, so the cost depends on the viewport and not on the
    // length of the list.
    fitColumns(columns, true, rowsInSight());
}

void ColumnFitter::fitColumnToTexts(int column)
{
    fitColumns({column}, false);
}

void ColumnFitter::fitColumns(const std::vector<int> &columns, bool growOnly)
{
    if (!columns.empty())
        fitColumns(columns, growOnly, rowsToMeasure());
}

void ColumnFitter::fitColumns(const std::vector<int> &columns, bool growOnly, const std::vector<int> &rows)
{
    QHeaderView *header = m_list->horizontalHeader();
    const QFontMetrics metrics = m_list->fontMetrics();
    const int grid = m_list->showGrid() ? 1 : 0;
    for (const int column : columns) {
        if (column < 0 || column >= m_model->columnCount())
            continue;
        // The header's hint is the lower limit, so a column with only empty cells still fits its
        // title.
        int width = header->sectionSizeHint(column);
        const int row = widestRow(*m_model, column, rows, metrics);
        if (row >= 0)
            width = std::max(width, m_list->sizeHintForIndex(m_model->index(row, column)).width() + grid);
        // At a section size of 120, a needed width of 110 is skipped when only growing, but
        // narrows the column in a full fit.
        if (growOnly && width <= header->sectionSize(column))
            continue;
        m_list->fitColumn(column, width);
    }
}

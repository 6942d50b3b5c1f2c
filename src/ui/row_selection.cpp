#include "ui/row_selection.h"

#include "ui/device_list_model.h"
#include "ui/device_list_view.h"
#include "ui/find_filter.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>

RowSelection::RowSelection(DeviceListView *list, DeviceListModel *model, const FindFilter &find, QObject *parent)
    : QObject(parent)
    , m_list(list)
    , m_model(model)
    , m_find(find)
{
    // Ctrl+A in the list selects every row before the key reaches it, which then handles it as
    // usual.
    qApp->installEventFilter(this);
}

RowSelection::~RowSelection()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool RowSelection::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Ctrl+A selects every row only where the list has the focus; a text field selects its
        // own text.
        if (key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier)) {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (widget && (widget == m_list || m_list->isAncestorOf(widget)))
                selectAll();
        }
    }
    return QObject::eventFilter(watched, event);
}

void RowSelection::reportCount()
{
    emit countChanged(count());
}

bool RowSelection::isSelected(int row) const
{
    if (row < 0 || row >= m_model->rowCount() || m_model->columnCount() == 0 || m_find.isRowHidden(row))
        return false;
    return m_list->selectionModel()->isSelected(m_model->index(row, 0));
}

int RowSelection::count() const
{
    if (m_selectedCount >= 0)
        return m_selectedCount;
    std::vector<std::pair<int, int>> spans;
    for (const QItemSelectionRange &range : m_list->selectionModel()->selection())
        if (range.isValid())
            spans.emplace_back(range.top(), range.bottom());
    std::sort(spans.begin(), spans.end());
    int count = 0;
    int coveredTo = -1;
    for (const auto &[top, bottom] : spans) {
        const int from = std::max(top, coveredTo + 1);
        if (bottom >= from)
            count += bottom - from + 1;
        // Rows the find text hides are not counted (a select-all or a range reaches them).
        if (m_find.hiddenCount() > 0)
            for (int r = from; r <= bottom; ++r)
                count -= m_find.isRowHidden(r) ? 1 : 0;
        coveredTo = std::max(coveredTo, bottom);
    }
    m_selectedCount = count;
    return count;
}

std::vector<int> RowSelection::rows() const
{
    // From the selection's row spans: a rebuild asks for this with thousands of rows selected.
    std::vector<std::pair<int, int>> spans;
    for (const QItemSelectionRange &range : m_list->selectionModel()->selection())
        if (range.isValid())
            spans.emplace_back(range.top(), range.bottom());
    std::sort(spans.begin(), spans.end());
    std::vector<int> rows;
    int coveredTo = -1;
    for (const auto &[top, bottom] : spans) {
        for (int r = std::max(top, coveredTo + 1); r <= bottom; ++r)
            if (!m_find.isRowHidden(r))
                rows.push_back(r);
        coveredTo = std::max(coveredTo, bottom);
    }
    return rows;
}

void RowSelection::selectAll()
{
    if (m_model->rowCount() == 0 || m_model->columnCount() == 0)
        return;
    if (m_find.hiddenCount() > 0) {
        // The rows the list shows, and only those.
        std::vector<int> shown;
        shown.reserve(std::size_t(m_model->rowCount() - m_find.hiddenCount()));
        for (int r = 0; r < m_model->rowCount(); ++r)
            if (!m_find.isRowHidden(r))
                shown.push_back(r);
        selectRows(shown);
        return;
    }
    const QModelIndex current = m_list->currentIndex();
    if (!current.isValid())
        m_list->selectionModel()->setCurrentIndex(m_model->index(0, 0), QItemSelectionModel::NoUpdate);
    m_list->selectAll();
}

void RowSelection::selectRows(const std::vector<int> &requested)
{
    // Rows the find text hides are not selected.
    std::vector<int> shownRows;
    if (m_find.hiddenCount() > 0) {
        shownRows.reserve(requested.size());
        for (const int row : requested)
            if (!m_find.isRowHidden(row))
                shownRows.push_back(row);
    }
    const std::vector<int> &rows = m_find.hiddenCount() > 0 ? shownRows : requested;
    const int rowCount = m_model->rowCount();
    const int last = m_model->columnCount() - 1;
    QItemSelection selection;
    // One range per run of consecutive rows keeps a selection of thousands of rows cheap.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        const int top = rows[i];
        const int bottom = rows[j];
        if (top >= 0 && bottom < rowCount && last >= 0)
            selection.select(m_model->index(top, 0), m_model->index(bottom, last));
        i = j + 1;
    }
    // The ranges already span every column: no Rows flag, whose expansion merges range by range
    // (quadratic in the number of runs).
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void RowSelection::deselectRows(const std::vector<int> &rows)
{
    const int last = m_model->columnCount() - 1;
    if (rows.empty() || last < 0)
        return;
    QItemSelection selection;
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        selection.select(m_model->index(rows[i], 0), m_model->index(rows[j], last));
        i = j + 1;
    }
    m_list->selectionModel()->select(selection, QItemSelectionModel::Deselect);
}

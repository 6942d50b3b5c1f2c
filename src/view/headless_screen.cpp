/*
 * Plays the part of a screen in memory, with a row count, one selection flag per row and scripted
 * answers. Cell texts are not copied here but read from the attached core's table when asked for.
 * Message boxes and questions are recorded and return at once, so nothing waits for an operator.
 */
#include "view/headless_screen.h"

#include "view/view_core.h"

#include <algorithm>

namespace kestrel {

HeadlessScreen::HeadlessScreen() = default;

void HeadlessScreen::attach(ViewCore *core)
{
    // The core is not owned; attaching null detaches it, after which listText gives empty texts
    // and pump() does nothing.
    m_core = core;
    deliverTo(core ? &core->loop() : nullptr);
}

void HeadlessScreen::listInsertColumn(int column, const QString &title)
{
    // An out-of-range position is moved to the nearest end: with 3 columns, -1 inserts at 0 and 9
    // appends at 3.
    const auto at = static_cast<std::size_t>(std::clamp(column, 0, listColumnCount()));
    m_columns.insert(m_columns.begin() + static_cast<std::ptrdiff_t>(at), title);
}

void HeadlessScreen::rowsReset(int rowCount)
{
    ++resets;
    m_shownRows = std::max(rowCount, 0);
    // Flags and row count change together, which the bounds checks on m_selected rely on; the old
    // selection is dropped.
    m_selected.assign(static_cast<std::size_t>(m_shownRows), false);
}

QString HeadlessScreen::listText(int row, int column) const
{
    if (!m_core || row < 0 || row >= m_shownRows || column < 0 || column >= ColumnCount)
        return {};
    const DeviceEntry *entry = m_core->table().at(static_cast<std::size_t>(row));
    return entry ? entry->texts[static_cast<std::size_t>(column)] : QString();
}

bool HeadlessScreen::listIsSelected(int row) const
{
    return row >= 0 && row < listRowCount() && m_selected[static_cast<std::size_t>(row)];
}

int HeadlessScreen::listSelectedCount() const
{
    return static_cast<int>(std::count(m_selected.begin(), m_selected.end(), true));
}

std::vector<int> HeadlessScreen::listSelectedRows() const
{
    std::vector<int> rows;
    for (std::size_t row = 0; row < m_selected.size(); ++row)
        if (m_selected[row])
            rows.push_back(static_cast<int>(row));
    return rows;
}

void HeadlessScreen::listSelectAll()
{
    std::fill(m_selected.begin(), m_selected.end(), true);
}

void HeadlessScreen::listSelectRows(const std::vector<int> &rows)
{
    std::fill(m_selected.begin(), m_selected.end(), false);
    // Goes through select(), which ignores rows outside the list.
    for (const int row : rows)
        select(row);
}

void HeadlessScreen::select(int row, bool selected)
{
    if (row >= 0 && row < listRowCount())
        m_selected[static_cast<std::size_t>(row)] = selected;
}

void HeadlessScreen::clearSelection()
{
    std::fill(m_selected.begin(), m_selected.end(), false);
}

void HeadlessScreen::messageBox(const QString &text, MessageIcon icon, const QString &caption)
{
    boxes.push_back(Box{text, caption, icon, false, DefaultButton::Affirmative});
    if (onBox)
        onBox(boxes.back());
}

Answer HeadlessScreen::question(const QString &text, const QString &caption, Buttons, MessageIcon icon,
                                DefaultButton defaultButton)
{
    boxes.push_back(Box{text, caption, icon, true, defaultButton});
    // Called before the answers are looked at, so the callback can still queue the answer to this
    // very question.
    if (onBox)
        onBox(boxes.back());
    if (answers.empty())
        return defaultAnswer;
    const Answer a = answers.front();
    answers.pop_front();
    return a;
}

} // namespace kestrel

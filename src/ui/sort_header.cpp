/*
 * Clicks on the list's title row arrive as titleClicked(), which passes the column to the core and
 * then reads back the sort mode the core settled on. That mode is what gets stored and what the
 * mark is drawn from. Until restore() hands over the core, a click sorts nothing and no mark is
 * set, so restore() has to come first.
 */
#include "ui/sort_header.h"

#include "registry/device_table.h"
#include "ui/device_list_model.h"
#include "ui/device_list_view.h"
#include "ui/list_state_store.h"
#include "view/view_core.h"

#include <QHeaderView>

using namespace kestrel;

SortHeader::SortHeader(DeviceListView *list, DeviceListModel *model, std::function<bool()> clickAccepted,
                       QObject *parent)
    : QObject(parent)
    , m_list(list)
    , m_model(model)
    , m_clickAccepted(std::move(clickAccepted))
{
    connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this, &SortHeader::titleClicked);
}

void SortHeader::titleClicked(int column)
{
    // The title row turns the mark by itself: it is set back to the table's order.
    if (m_core && m_clickAccepted()) {
        m_core->commands().onColumnClick(column);
        const int mode = m_core->rows().sortMode();
        // A mode that belongs to no column is not stored, so the order saved earlier stays.
        if (sortModeColumn(mode) >= 0)
            ListStateStore::saveSort({sortModeColumn(mode), sortModeDescending(mode)});
        emit sorted();
    }
    showSortIndicator();
}

void SortHeader::restore(ViewCore &core)
{
    m_core = &core;
    const std::optional<ListStateStore::Sort> sort = ListStateStore::sort();
    const int mode = sort ? sortModeOf(sort->column, sort->descending) : -1;
    // With nothing stored, or a stored pair that gives no mode, the table starts by ColIp,
    // ascending.
    m_core->rows().setSortMode(mode >= 0 ? mode : sortModeOf(ColIp, false));
    showSortIndicator();
}

void SortHeader::showSortIndicator()
{
    // Once the columns exist: the title row moves its mark along with columns inserted before it.
    if (!m_core || m_model->columnCount() < ColumnCount)
        return;
    const int mode = m_core->rows().sortMode();
    const int column = sortModeColumn(mode);
    QHeaderView *header = m_list->horizontalHeader();
    if (column < 0) {
        header->setSortIndicatorShown(false);
        return;
    }
    header->setSortIndicator(column, sortModeDescending(mode) ? Qt::DescendingOrder : Qt::AscendingOrder);
    header->setSortIndicatorShown(true);
}

#include "ui/device_list_view.h"

#include "ui/list_state_store.h"

#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>
#include <utility>


namespace {

// Every cell holds one line of plain text. Qt's own delegate lays each cell's text out as a
// paragraph through the style; a screen of the list then costs several milliseconds, and the
// window's event loop waits for every repaint while a search adds rows. This one draws the
// elided line directly, with the style's margins and colours, and looks the same.
class PlainCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QWidget *widget = option.widget;
        const QStyle *style = widget ? widget->style() : QApplication::style();
        const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
            : (option.state & QStyle::State_Active)                                 ? QPalette::Active
                                                                                     : QPalette::Inactive;
        const bool selected = option.state & QStyle::State_Selected;
        if (selected)
            painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
        const QString text = index.data(Qt::DisplayRole).toString();
        if (!text.isEmpty()) {
            const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
            const QRect area = option.rect.adjusted(margin, 0, -margin, 0);
            painter->save();
            painter->setFont(option.font);
            painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
            painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              option.fontMetrics.elidedText(text, option.textElideMode, area.width()));
            painter->restore();
        }
        if (option.state & QStyle::State_HasFocus) {
            QStyleOptionFocusRect focus;
            focus.QStyleOption::operator=(option);
            focus.state |= QStyle::State_KeyboardFocusChange;
            focus.backgroundColor = option.palette.color(group, selected ? QPalette::Highlight : QPalette::Base);
            style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
        }
    }
};

} // namespace

DeviceListView::DeviceListView(QWidget *parent)
    : QTableView(parent)
{
    setItemDelegate(new PlainCellDelegate(this));
    watchRowCount();
    loadUserWidths();
    QHeaderView *columns = horizontalHeader();
    connect(columns, &QHeaderView::sectionResized, this,
            [this](int column, int, int newWidth) { sectionResizedByUser(column, newWidth); });
    // A double click on a column's edge gives the column back to the automatic fit.
    disconnect(columns, SIGNAL(sectionHandleDoubleClicked(int)), this, SLOT(resizeColumnToContents(int)));
    connect(columns, &QHeaderView::sectionHandleDoubleClicked, this, [this](int column) {
        if (m_userWidths.erase(column) != 0)
            saveUserWidths();
        emit fitRequested(column);
    });
}

void DeviceListView::setModel(QAbstractItemModel *model)
{
    QTableView::setModel(model);
    if (!model)
        return;
    // Sections the header lays out again for new columns or a reset are not the operator's doing.
    // The header's own handlers were connected first, so they run while the flag is up.
    connect(model, &QAbstractItemModel::columnsAboutToBeInserted, this, [this] {
        m_resizing = true;
        m_lastBeforeInsert = lastColumn();
    });
    connect(model, &QAbstractItemModel::columnsInserted, this, [this] {
        m_resizing = false;
        // A column that is no longer the last one gives back the room it filled.
        const int previous = std::exchange(m_lastBeforeInsert, -1);
        if (previous >= 0 && previous != lastColumn()) {
            const int own = userWidth(previous);
            m_resizing = true;
            horizontalHeader()->resizeSection(previous, own > 0 ? own : std::max(m_lastFitted, 1));
            m_resizing = false;
            m_lastFitted = 0;
        }
        fillLastColumn();
    });
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { m_resizing = true; });
    connect(model, &QAbstractItemModel::modelReset, this, [this] { m_resizing = false; });
    connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this](const QModelIndex &parent, int first) {
        m_appendingAt = !parent.isValid() && first == this->model()->rowCount() ? first : -1;
    });
    // The headers show titles, which come with headerDataChanged; a status refresh may announce
    // thousands of changed cells, and each would make the column titles repaint.
    for (QHeaderView *header : {horizontalHeader(), verticalHeader()})
        disconnect(model, SIGNAL(dataChanged(QModelIndex, QModelIndex, QList<int>)), header, nullptr);
}

void DeviceListView::watchRowCount()
{
    QHeaderView *header = verticalHeader();
    // Rows a search appends change no row above them: the scroll bar learns of them, and only
    // the part of the list they come into is painted (nothing when they join out of sight).
    // The table would lay out and repaint every row in sight after each insertion.
    disconnect(header, SIGNAL(sectionCountChanged(int, int)), this, SLOT(rowCountChanged(int, int)));
    connect(header, &QHeaderView::sectionCountChanged, this, [this](int oldCount, int newCount) {
        const int appendingAt = std::exchange(m_appendingAt, -1);
        const bool appended = oldCount > 0 && newCount > oldCount && oldCount == appendingAt;
        if (!appended || !isVisible()) {
            rowCountChanged(oldCount, newCount);
            return;
        }
        updateGeometries();
        const int top = rowViewportPosition(oldCount);
        if (top < viewport()->height())
            viewport()->update(QRect(0, top, viewport()->width(), viewport()->height() - top));
    });
}

void DeviceListView::fitColumn(int column, int fittedWidth)
{
    const auto own = m_userWidths.find(column);
    const int width = own != m_userWidths.end() ? own->second : fittedWidth;
    QHeaderView *columns = horizontalHeader();
    if (column == lastColumn()) {
        m_lastFitted = width;
        fillLastColumn();
        return;
    }
    if (columns->sectionSize(column) == width)
        return;
    m_resizing = true;
    columns->resizeSection(column, width);
    m_resizing = false;
    fillLastColumn();
}

int DeviceListView::lastColumn() const
{
    const QHeaderView *columns = horizontalHeader();
    return columns->count() > 0 ? columns->logicalIndex(columns->count() - 1) : -1;
}

void DeviceListView::fillLastColumn()
{
    const int last = lastColumn();
    if (last < 0)
        return;
    QHeaderView *columns = horizontalHeader();
    const int room = viewport()->width() - columns->sectionPosition(last);
    const int width = std::max({m_lastFitted, room, columns->minimumSectionSize()});
    // Setting the width it has would only make the header lay it out (and the list repaint).
    if (columns->sectionSize(last) == width)
        return;
    m_resizing = true;
    columns->resizeSection(last, width);
    m_resizing = false;
}



int DeviceListView::userWidth(int column) const
{
    const auto it = m_userWidths.find(column);
    return it == m_userWidths.end() ? 0 : it->second;
}

void DeviceListView::sectionResizedByUser(int column, int newWidth)
{
    // Widths set by the program, and the stretch of the last column to the view's edge, are
    // not the operator's.
    QHeaderView *columns = horizontalHeader();
    if (m_resizing || !model() || newWidth <= 0)
        return;
    if (columns->sectionResizeMode(column) != QHeaderView::Interactive)
        return;
    if (column == lastColumn()) {
        // Dragged: its own width from now on, and still the room up to the edge when wider.
        m_lastFitted = newWidth;
        m_userWidths[column] = newWidth;
        saveUserWidths();
        fillLastColumn();
        return;
    }
    m_userWidths[column] = newWidth;
    saveUserWidths();
    fillLastColumn();
}

QString DeviceListView::cutCellToolTip(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty())
        return {};
    const int available = columnWidth(index.column()) - (showGrid() ? 1 : 0);
    if (sizeHintForIndex(index).width() > available)
        return text;
    // A column wider than the list reaches past its edge: the part beyond is not seen.
    const QRect cell = visualRect(index);
    const int seen = std::min(cell.right(), viewport()->width() - 1) - std::max(cell.left(), 0) + 1;
    return cell.isValid() && seen < sizeHintForIndex(index).width() ? text : QString();
}

void DeviceListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    // A status refresh announces thousands of cells; those in rows out of sight need no repaint
    // (the list edits nothing). Assistive tools still hear of every change.
    if (isVisible() && !QAccessible::isActive() && topLeft.isValid() && bottomRight.isValid()) {
        const int first = rowAt(0);
        const int last = rowAt(viewport()->height() - 1);
        if (first >= 0 && (bottomRight.row() < first || (last >= 0 && topLeft.row() > last)))
            return;
    }
    QTableView::dataChanged(topLeft, bottomRight, roles);
}

bool DeviceListView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        const bool handled = QTableView::viewportEvent(event);
        fillLastColumn(); // a wider window, or a scroll bar come or gone
        return handled;
    }
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = indexAt(help->pos());
        // The whole text of a cut cell, then what the model says of the row (its interface).
        QStringList parts;
        if (const QString cut = cutCellToolTip(index); !cut.isEmpty())
            parts << cut;
        if (const QString about = index.data(Qt::ToolTipRole).toString(); !about.isEmpty())
            parts << about;
        const QString tip = parts.join(QLatin1Char('\n'));
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport(), visualRect(index));
        return true;
    }
    return QTableView::viewportEvent(event);
}

void DeviceListView::loadUserWidths()
{
    m_userWidths = ListStateStore::columnWidths();
}

void DeviceListView::saveUserWidths() const
{
    ListStateStore::saveColumnWidths(m_userWidths);
}

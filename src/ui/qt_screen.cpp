/*
 * Carries out the core's Screen calls on the objects in m_parts, which it holds as plain pointers
 * and does not delete. Many calls pass straight through; the work lies in the change
 * notifications, where one write has to reach the model, the summary, the find text and the column
 * fitter, in an order that matters. Written cells are clipped to the rows in sight and merged into
 * one repaint, while the other parts hear of the full ranges. The state kept here is the cached
 * rows in sight, the depth of the wait cursor and the device count shown in questions.
 */
#include "ui/qt_screen.h"

#include "platform/string_table.h"
#include "ui/batch_summary.h"
#include "ui/column_fitter.h"
#include "ui/command_wait.h"
#include "ui/device_list_model.h"
#include "ui/device_list_view.h"
#include "ui/find_filter.h"
#include "ui/param_set_wnd.h"
#include "ui/row_selection.h"
#include "ui/sort_header.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>

#include <algorithm>
#include <limits>

using namespace kestrel;

namespace {

QMessageBox::Icon boxIcon(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Error:
        return QMessageBox::Critical;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::Question:
        return QMessageBox::Question;
    }
    // Reached only by a value outside the four enumerators; with no default case above, a compiler
    // can warn when a new one is not handled.
    return QMessageBox::NoIcon;
}

QString captionOrTitle(const QString &caption)
{
    return caption.isEmpty() ? loadString(str::AppTitle) : caption;
}

} // namespace

QtScreen::QtScreen(const Parts &parts, QObject *parent)
    : QObject(parent)
    , m_parts(parts)
{
}

QtScreen::~QtScreen()
{
    // Override cursors are stacked in the application, not in this object, so any still set here
    // would outlive it. Each call lowers the depth by one, which ends the loop.
    while (m_waitCursorDepth > 0)
        setWaitCursor(false);
}

// --- list ---------------------------------------------------------------------------------

int QtScreen::listColumnCount() const
{
    return m_parts.model->columnCount();
}

void QtScreen::listInsertColumn(int column, const QString &title)
{
    m_parts.model->insertColumnTitle(column, title);
    // The title goes in first so that the column exists when it is fitted. A position past the end
    // is taken as the last column: with 5 columns after the insertion, 99 fits column 4.
    m_parts.fitter->fitColumnToTexts(std::min(column, m_parts.model->columnCount() - 1));
    m_parts.sort->showSortIndicator();
}

int QtScreen::listRowCount() const
{
    return m_parts.model->rowCount();
}

void QtScreen::rowsReset(int rowCount)
{
    // The model takes the new row count before the others are told, so what they ask it is
    // answered for the new rows.
    m_parts.model->resetRows(rowCount);
    m_parts.summary->rowsMayHaveGone();
    // The reset showed every row again: the find text hides its rows anew, before the
    // selection is carried over.
    m_parts.find->rowsReset();
    m_parts.fitter->rowsReset();
}

void QtScreen::cellsChanged(int firstRow, int lastRow, int firstColumn, int lastColumn)
{
    const CellRange range{firstRow, lastRow, firstColumn, lastColumn};
    // The span points at the local range, which lives only until this call returns.
    cellRangesChanged({&range, 1});
}

void QtScreen::cellRangesChanged(std::span<const CellRange> ranges)
{
    DeviceListModel *model = m_parts.model;
    DeviceListView *list = m_parts.list;
    // A shown list reads its rows when it paints them, so only the rows in sight are announced
    // (a status refresh changes thousands of rows out of sight). Assistive tools hear of every
    // change, and so does a list that is not shown.
    int announceTop = 0;
    int announceBottom = std::numeric_limits<int>::max();
    const bool inSightOnly = list->isVisible() && !QAccessible::isActive();
    if (inSightOnly) {
        // Looked up once per piece of work, since a batch can come here many times. rowAt gives -1
        // where no row lies: at the top that becomes row 0, at the bottom the last row, as when
        // the rows do not fill the viewport. An empty list gets a bottom of -1, so no range passes
        // the test below.
        if (!m_sightKnown) {
            const int firstShown = list->rowAt(0);
            const int lastShown = list->rowAt(list->viewport()->height() - 1);
            m_sightTop = firstShown < 0 ? 0 : firstShown;
            m_sightBottom = lastShown < 0 ? model->rowCount() - 1 : lastShown;
            m_sightKnown = true;
            // Queued, so it runs once control is back in the event loop; with this object as its
            // context it is dropped if the object is gone by then.
            QMetaObject::invokeMethod(this, [this] { m_sightKnown = false; }, Qt::QueuedConnection);
        }
        announceTop = m_sightTop;
        announceBottom = m_sightBottom;
    }
    // The summary reads the column its command writes.
    const int watched = m_parts.summary->watchedColumn();
    bool summaryTouched = false;
    unsigned columns = 0; // bit c: column c was written
    // Rows in sight are repainted as one rectangle around every changed cell in sight: one
    // repaint of the rows shown costs less than announcing dozens of scattered cells.
    CellRange sight{std::numeric_limits<int>::max(), -1, std::numeric_limits<int>::max(), -1};
    for (const CellRange &r : ranges) {
        // With rows 100 to 130 in sight, the ranges 90 to 105 in column 3, 120 in column 5 and 400
        // to 900 in column 3 clip to 100 to 105, 120 and nothing. The model then hears once of
        // rows 100 to 120, columns 3 to 5.
        const int top = std::max(r.firstRow, announceTop);
        const int bottom = std::min(r.lastRow, announceBottom);
        if (top <= bottom) {
            if (inSightOnly) {
                sight.firstRow = std::min(sight.firstRow, top);
                sight.lastRow = std::max(sight.lastRow, bottom);
                sight.firstColumn = std::min(sight.firstColumn, r.firstColumn);
                sight.lastColumn = std::max(sight.lastColumn, r.lastColumn);
            } else {
                model->cellsChanged(top, bottom, r.firstColumn, r.lastColumn);
            }
        }
        // A watched column below 0 means there is none. The summary gets the unclipped rows, since
        // results out of sight count as well, and resultsWritten follows once after the loop
        // instead of once per range.
        if (watched >= 0 && r.firstColumn <= watched && watched <= r.lastColumn) {
            summaryTouched = true;
            m_parts.summary->noteWrittenRows(r.firstRow, r.lastRow);
        }
        columns |= m_parts.fitter->noteWrittenCells(r);
    }
    if (sight.firstRow <= sight.lastRow)
        model->cellsChanged(sight.firstRow, sight.lastRow, sight.firstColumn, sight.lastColumn);
    if (summaryTouched)
        m_parts.summary->resultsWritten();
    // New texts can change which rows match, which matters only while there is a find text.
    if (!m_parts.find->text().isEmpty() && !ranges.empty())
        m_parts.find->findMayBeStale();
    // The written columns are fitted to their texts again once the work that wrote them returns,
    // so that a status refresh or a batch of results is measured once.
    m_parts.fitter->fitWhenReturned(columns);
}

bool QtScreen::listIsSelected(int row) const
{
    return m_parts.selection->isSelected(row);
}

int QtScreen::listSelectedCount() const
{
    return m_parts.selection->count();
}

std::vector<int> QtScreen::listSelectedRows() const
{
    // Ascending and without duplicates; rows hidden by the find text are left out, as they are
    // from the count and from listIsSelected.
    return m_parts.selection->rows();
}

void QtScreen::listSelectAll()
{
    m_parts.selection->selectAll();
}

void QtScreen::listSelectRows(const std::vector<int> &rows)
{
    // Replaces the selection instead of adding to it.
    m_parts.selection->selectRows(rows);
}

// --- panel and window ---------------------------------------------------------------------

QString QtScreen::panelUser() const
{
    return m_parts.panel->userName();
}

QString QtScreen::panelPassword() const
{
    return m_parts.panel->password();
}

std::uint32_t QtScreen::panelConfigIp() const
{
    return m_parts.panel->configIp();
}

std::uint32_t QtScreen::panelSubnetMask() const
{
    return m_parts.panel->subnetMask();
}

std::uint32_t QtScreen::panelGateway() const
{
    return m_parts.panel->gateway();
}

void QtScreen::setDeviceCount(int count)
{
    m_parts.panel->setDeviceCount(count);
}

void QtScreen::setTitle(const QString &title)
{
    // The title belongs to the top-level window that holds the view, not to the view.
    m_parts.view->window()->setWindowTitle(title);
}

void QtScreen::messageBox(const QString &text, MessageIcon icon, const QString &caption)
{
    QMessageBox box(boxIcon(icon), captionOrTitle(caption), text, QMessageBox::Ok, m_parts.view);
    // Plain text shows angle brackets as they stand; the automatic format could take such a text
    // for rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

Answer QtScreen::question(const QString &text, const QString &caption, Buttons buttons, MessageIcon icon,
                          DefaultButton defaultButton)
{
    const bool negative = defaultButton == DefaultButton::Negative;
    QMessageBox box(boxIcon(icon), captionOrTitle(caption), text, QMessageBox::NoButton, m_parts.view);
    box.setTextFormat(Qt::PlainText);
    // A count of 0 is shown too; only a negative one leaves the line out.
    if (m_questionDevices >= 0)
        box.setInformativeText(formatString(str::QuestionDeviceCount, {QString::number(m_questionDevices)}));
    // In each case the standard buttons come first, because the default and escape buttons are
    // looked up among those already in the box.
    switch (buttons) {
    case Buttons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
        break;
    case Buttons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(negative ? QMessageBox::Cancel : QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    case Buttons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(negative ? QMessageBox::No : QMessageBox::Yes);
        // Closing the box or pressing Escape then counts as No, so dismissing a question never
        // agrees to it.
        box.setEscapeButton(QMessageBox::No);
        break;
    }
    // exec runs an event loop of its own, so timers and queued calls can run before the answer is
    // there.
    switch (box.exec()) {
    case QMessageBox::Ok:
        return Answer::Ok;
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    default:
        // Anything but the three buttons above ends as the refusing answer of the set that was
        // asked.
        return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
    }
}

void QtScreen::setWaitCursor(bool on)
{
    if (on) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++m_waitCursorDepth;
    } else if (m_waitCursorDepth > 0) {
        // Guarded by the depth, so an off without its on cannot remove an override cursor set
        // elsewhere.
        QApplication::restoreOverrideCursor();
        --m_waitCursorDepth;
    }
}

// --- timers, mailbox and waits (CommandWait) ------------------------------------------------

void QtScreen::startTimer(int id, std::chrono::milliseconds period)
{
    // These are CommandWait's timers, known by the caller's id; the name hides QObject's own
    // startTimer in this class.
    m_parts.wait->startViewTimer(id, period);
}

void QtScreen::stopTimer(int id)
{
    m_parts.wait->stopViewTimer(id);
}

void QtScreen::wake()
{
    m_parts.wait->wake();
}

void QtScreen::waitFor(Completion &completion)
{
    m_parts.wait->waitFor(completion);
}

void QtScreen::commandStateChanged()
{
    emit commandStatesMayHaveChanged();
}

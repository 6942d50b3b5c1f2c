#include "ui/kestrel_view.h"

#include "platform/string_table.h"
#include "ui/batch_summary.h"
#include "ui/column_fitter.h"
#include "ui/command_wait.h"
#include "ui/device_list_model.h"
#include "ui/find_filter.h"
#include "ui/icons.h"
#include "ui/param_set_wnd.h"
#include "ui/qt_screen.h"
#include "ui/row_menu.h"
#include "ui/row_selection.h"
#include "ui/sort_header.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>

#include <algorithm>

using namespace kestrel;

namespace {

/// The status prompt of a command string: the text before its line break.
QString promptOf(int commandId)
{
    const QString text = loadString(commandId);
    const qsizetype nl = text.indexOf(QLatin1Char('\n'));
    return nl < 0 ? text : text.left(nl);
}

} // namespace

CKestrelView::CKestrelView(QWidget *parent)
    : QWidget(parent)
{
    m_wait = new CommandWait(this);
    createList();
    createActions();
    m_screen = new QtScreen({this, m_model, m_list, m_paramPanel, m_selection, m_find, m_fitter, m_summary, m_sort,
                             m_wait},
                            this);
    m_rowMenu = new RowMenu(m_list, m_model, *m_selection, *m_find, *m_screen, m_actions, this);
    connect(m_rowMenu, &RowMenu::aboutToPopUp, this, &CKestrelView::updateCommandStates);
    connect(m_screen, &QtScreen::commandStatesMayHaveChanged, this, &CKestrelView::updateCommandStates);
    connect(m_wait, &CommandWait::handled, this, &CKestrelView::updateCommandStates);

    m_core = std::make_unique<ViewCore>(*m_screen);
    m_wait->setCore(m_core.get());
    m_summary->setCore(m_core.get());
    m_model->setTable(&m_core->table());
    m_sort->restore(*m_core);
    m_find->restore();

    // Asked before the other application-wide filters (Ctrl+A in the list).
    m_wait->guardWindowInput();
    updateCommandStates();
}

CKestrelView::~CKestrelView()
{
    windowDestroyed();
    m_core.reset();
    m_wait->stopViewTimers();
}

void CKestrelView::createList()
{
    m_model = new DeviceListModel(this);
    m_list = new DeviceListView(this);
    m_list->setObjectName(QStringLiteral("deviceList"));
    m_list->setModel(m_model);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(true);
    m_list->setWordWrap(false);
    m_list->setTabKeyNavigation(false);
    m_list->setSortingEnabled(false);
    m_list->setCornerButtonEnabled(false);

    // Uniform, fixed row heights keep 10 000 rows cheap to lay out and scroll.
    QHeaderView *rows = m_list->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(m_list->fontMetrics().height() + 4);

    QHeaderView *columns = m_list->horizontalHeader();
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    columns->setSectionsClickable(true);
    columns->setHighlightSections(false);
    columns->setSectionsMovable(false);
    // The last column fills the list to its right edge, and never gets narrower than its texts
    // (DeviceListView): a long text in another column scrolls the list sideways instead.
    columns->setStretchLastSection(false);
    m_fitter = new ColumnFitter(m_list, m_model, this);
    m_sort = new SortHeader(m_list, m_model, [this] { return acceptsInput(); }, this);
    connect(m_sort, &SortHeader::sorted, this, &CKestrelView::updateCommandStates);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint &position) {
        if (acceptsInput())
            m_rowMenu->popUp(position);
    });
    connect(m_list, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.isValid() && acceptsInput())
            m_rowMenu->openWebPage(index.row());
    });
    // The panel, then the find field: the focus moves from the list to the panel's fields and on
    // to the find field.
    m_paramPanel = new CParamSetWnd(this);
    m_paramPanel->setObjectName(QStringLiteral("paramPanel"));
    m_find = new FindFilter(m_list, m_model, *m_wait, this);
    m_selection = new RowSelection(m_list, m_model, *m_find, this);
    m_summary = new BatchSummary(m_model, *m_selection, this);

    // The selection stays as visible when the list loses focus.
    QPalette pal = m_list->palette();
    pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                 pal.color(QPalette::Active, QPalette::HighlightedText));
    m_list->setPalette(pal);

    // The number of selected rows is counted once per change of the selection: every command's
    // enable rule asks for it. These go first, before anything that asks.
    const auto selectionMayHaveChanged = [this] { m_selection->forgetCount(); };
    QItemSelectionModel *selection = m_list->selectionModel();
    connect(selection, &QItemSelectionModel::selectionChanged, this, selectionMayHaveChanged);
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, selectionMayHaveChanged);
    connect(m_model, &QAbstractItemModel::modelReset, this, selectionMayHaveChanged);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, selectionMayHaveChanged);
    connect(m_model, &QAbstractItemModel::columnsInserted, this, selectionMayHaveChanged);
    connect(selection, &QItemSelectionModel::selectionChanged, this, &CKestrelView::updateCommandStates);
    connect(m_model, &QAbstractItemModel::modelReset, this, &CKestrelView::updateCommandStates);
    connect(selection, &QItemSelectionModel::selectionChanged, m_selection, &RowSelection::reportCount);
    connect(m_model, &QAbstractItemModel::modelReset, m_selection, &RowSelection::reportCount);
    connect(m_model, &QAbstractItemModel::rowsRemoved, m_selection, &RowSelection::reportCount);
    connect(m_selection, &RowSelection::countChanged, this, &CKestrelView::selectionCountChanged);
    // A find pass: rows hidden or shown again leave the selection, and what is selected and
    // shown may have changed without the selection changing.
    connect(m_find, &FindFilter::filtered, this, [this](const std::vector<int> &leaving) {
        m_selection->deselectRows(leaving);
        m_selection->forgetCount();
        updateCommandStates();
        m_selection->reportCount();
    });
}

void CKestrelView::createActions()
{
    for (const int id : kToolbarCommands) {
        auto *action = new QAction(ui::commandIcon(id), promptOf(id), this);
        action->setObjectName(QLatin1String(actionObjectName(id)));
        action->setToolTip(toolTipOf(id));
        connect(action, &QAction::triggered, this, [this, id] { runCommand(id); });
        m_actions.emplace(id, action);
    }
    // F5 refreshes from anywhere in the window.
    m_actions.at(ID_REFRESH_DEVICES)->setShortcut(QKeySequence(Qt::Key_F5));
    m_actions.at(ID_REFRESH_DEVICES)->setShortcutContext(Qt::WindowShortcut);
    // Del is shown against the delete command; the key itself is taken by the list only (below).
    m_actions.at(ID_DELETE_DEVICE)->setShortcut(QKeySequence(Qt::Key_Delete));
    m_actions.at(ID_DELETE_DEVICE)->setShortcutContext(Qt::WidgetShortcut);
    // The Delete key deletes the selected devices while the list has the focus; in the panel's
    // fields it keeps deleting characters.
    auto *deleteKey = new QAction(m_list);
    deleteKey->setObjectName(QStringLiteral("deleteKey"));
    deleteKey->setShortcut(QKeySequence(Qt::Key_Delete));
    deleteKey->setShortcutContext(Qt::WidgetShortcut);
    connect(deleteKey, &QAction::triggered, this, [this] {
        if (m_actions.at(ID_DELETE_DEVICE)->isEnabled())
            runCommand(ID_DELETE_DEVICE);
    });
    m_list->addAction(deleteKey);
}

QAction *CKestrelView::commandAction(int id) const
{
    const auto it = m_actions.find(id);
    return it == m_actions.end() ? nullptr : it->second;
}

bool CKestrelView::isWaiting() const
{
    return m_wait->isWaiting();
}

bool CKestrelView::acceptsInput() const
{
    return !isWaiting() && !m_windowDestroyed;
}

void CKestrelView::setQuitAction(QAction *action)
{
    m_wait->setQuitAction(action);
}

void CKestrelView::initialUpdate()
{
    m_core->initialUpdate();
    updateCommandStates();
}

void CKestrelView::windowDestroyed()
{
    if (m_windowDestroyed)
        return;
    m_windowDestroyed = true;
    m_core->windowDestroyed();
}

void CKestrelView::runCommand(int id)
{
    if (!acceptsInput())
        return;
    const bool runs = !m_core->loop().busy() && m_core->commands().isCommandEnabled(id);
    // An address field holding no address (a part above 255) is never read as some other one.
    if (id == ID_MODIFY_IP && runs) {
        if (const int message = m_paramPanel->invalidAddressMessage(); message != 0) {
            m_screen->messageBox(loadString(message), MessageIcon::Warning, loadString(str::AppTitle));
            return;
        }
    }
    const bool summed = runs && BatchSummary::summarises(id);
    if (summed)
        m_summary->begin(id);
    else if (runs && id == ID_REFRESH_DEVICES)
        m_summary->forget(); // the rows it described make way for what the search finds
    // A question asked before a command that changes or removes devices names how many.
    m_screen->setQuestionDevices(runs ? m_summary->devicesReached(id) : -1);
    m_core->onCommand(id);
    m_screen->setQuestionDevices(-1);
    if (summed)
        m_summary->end();
    updateCommandStates();
}

void CKestrelView::updateCommandStates()
{
    if (!m_core)
        return;
    for (auto &[id, action] : m_actions)
        action->setEnabled(m_core->commands().isCommandEnabled(id));
    m_summary->commandStatesChanged();
}

int CKestrelView::listRowCount() const
{
    return m_screen->listRowCount();
}

QString CKestrelView::listText(int row, int column) const
{
    return m_model->text(row, column);
}

int CKestrelView::listSelectedCount() const
{
    return m_screen->listSelectedCount();
}

void CKestrelView::listSelectAll()
{
    m_screen->listSelectAll();
}

void CKestrelView::listSelectRows(const std::vector<int> &rows)
{
    m_screen->listSelectRows(rows);
}

void CKestrelView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The toolbar lives in the frame, so the list starts at the top; the panel keeps its height
    // (80 pixels, more where it wraps) at the bottom and the list gets what is left.
    const int w = width();
    const int h = height();
    const int panelHeight = m_paramPanel->heightForWidth(w);
    QLineEdit *find = m_find->field();
    const int findHeight = find->sizeHint().height();
    m_paramPanel->setGeometry(0, h - panelHeight, w, panelHeight);
    find->setGeometry(0, 0, w, findHeight);
    m_list->setGeometry(0, findHeight, w, std::max(0, h - panelHeight - findHeight));
}

void CKestrelView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Widths measured before the window was first shown used the font of an unpolished list.
    if (!std::exchange(m_shownOnce, true))
        m_fitter->fitAllColumns();
}

QSize CKestrelView::minimumSizeHint() const
{
    // The panel whole, wrapped as narrow as it goes, and the column titles with a few rows.
    const int width = kMinimumWidth;
    const int listHeight = m_find->field()->sizeHint().height() + m_list->horizontalHeader()->sizeHint().height()
        + kMinimumRows * m_list->verticalHeader()->defaultSectionSize() + 2 * m_list->frameWidth()
        + m_list->horizontalScrollBar()->sizeHint().height();
    return {width, listHeight + m_paramPanel->heightForWidth(width)};
}

#include "ui/kestrel_view.h"

#include "platform/settings.h"
#include "platform/string_table.h"
#include "registry/device_order.h"
#include "ui/device_list_model.h"
#include "ui/device_list_view.h"
#include "ui/icons.h"
#include "ui/param_set_wnd.h"
#include "view/command_outcome.h"
#include "view/messages.h"
#include "view/view_core.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QWindow>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QMessageBox>
#include <QSettings>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>

using namespace kestrel;

namespace {

// The list's order and find text, as the operator left them.
const QString kSortColumnKey = QStringLiteral("DeviceList/SortColumn");
const QString kSortOrderKey = QStringLiteral("DeviceList/SortOrder");
const QString kFindTextKey = QStringLiteral("DeviceList/FindText");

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
    return QMessageBox::NoIcon;
}

QString captionOrTitle(const QString &caption)
{
    return caption.isEmpty() ? loadString(str::AppTitle) : caption;
}

/// The status prompt of a command string: the text before its line break.
QString promptOf(int commandId)
{
    const QString text = loadString(commandId);
    const qsizetype nl = text.indexOf(QLatin1Char('\n'));
    return nl < 0 ? text : text.left(nl);
}

/// Of `rows`, the one whose text in `column` is widest, or -1 when all those cells are empty.
/// Texts are compared by the sum of their characters' advances (each character measured once),
/// and the few widest candidates are then measured exactly, since kerning can change the order
/// slightly.
int widestRow(const DeviceListModel &model, int column, const std::vector<int> &rows, const QFontMetrics &metrics)
{
    constexpr int kCandidates = 4;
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
        if (int(best.size()) == kCandidates && estimate <= best.back().first)
            continue;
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

CKestrelView::CKestrelView(QWidget *parent)
    : QWidget(parent)
{
    createList();
    m_paramPanel = new CParamSetWnd(this);
    m_paramPanel->setObjectName(QStringLiteral("paramPanel"));
    createActions();
    createFindField();
    createContextMenu();
    m_openUrl = ui::desktopUrlOpener();

    m_core = std::make_unique<ViewCore>(*this);
    m_model->setTable(&m_core->table());
    restoreListState();

    // Ctrl+A in the list selects every row before the key reaches it, which then handles it as
    // usual.
    qApp->installEventFilter(this);
    updateCommandStates();
}

CKestrelView::~CKestrelView()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
    windowDestroyed();
    m_core.reset();
    for (auto &[id, timer] : m_timers)
        timer->stop();
    while (m_waitCursorDepth > 0)
        setWaitCursor(false);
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
    connect(m_list, &DeviceListView::fitRequested, this, &CKestrelView::fitColumnToTexts);
    // A long list is measured at a sample of its rows: rows scrolled into sight widen their
    // columns where they need it.
    connect(m_list->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (m_model->rowCount() <= kMeasuredRowsAll || std::exchange(m_fitInSightQueued, true))
            return;
        QMetaObject::invokeMethod(this, [this] {
            m_fitInSightQueued = false;
            std::vector<int> columns(std::size_t(m_model->columnCount()));
            std::iota(columns.begin(), columns.end(), 0);
            fitColumns(columns, true);
        }, Qt::QueuedConnection);
    });
    // A title click sorts the table by that column through the core; the sort mark shows the
    // table's order whether the click sorted or not (the title row turns the mark by itself).
    connect(columns, &QHeaderView::sectionClicked, this, [this](int column) {
        if (!isWaiting()) {
            m_core->onColumnClick(column);
            saveSortState();
            updateCommandStates();
        }
        showSortIndicator();
    });
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, &CKestrelView::showContextMenu);
    connect(m_list, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.isValid() && !isWaiting())
            openWebPage(index.row());
    });
    // Rows a running search takes in are filtered as they join (after the title row has
    // made their sections, which connected first).
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        if (m_findText.isEmpty() && m_hiddenCount == 0)
            return;
        // The flags cover the rows before the insertion (none are kept while nothing is hidden).
        const int inserted = last - first + 1;
        m_hidden.resize(std::size_t(m_model->rowCount() - inserted), 0);
        m_hidden.insert(m_hidden.begin() + first, std::size_t(inserted), 0);
        std::vector<int> leaving;
        filterRows(first, last, leaving);
    });

    // The selection stays as visible when the list loses focus.
    QPalette pal = m_list->palette();
    pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                 pal.color(QPalette::Active, QPalette::HighlightedText));
    m_list->setPalette(pal);

    // The number of selected rows is counted once per change of the selection: every command's
    // enable rule asks for it. These go first, before anything that asks.
    const auto selectionMayHaveChanged = [this] { m_selectedCount = -1; };
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, selectionMayHaveChanged);
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, selectionMayHaveChanged);
    connect(m_model, &QAbstractItemModel::modelReset, this, selectionMayHaveChanged);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, selectionMayHaveChanged);
    connect(m_model, &QAbstractItemModel::columnsInserted, this, selectionMayHaveChanged);
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CKestrelView::updateCommandStates);
    connect(m_model, &QAbstractItemModel::modelReset, this, &CKestrelView::updateCommandStates);
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CKestrelView::reportSelectionCount);
    connect(m_model, &QAbstractItemModel::modelReset, this, &CKestrelView::reportSelectionCount);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &CKestrelView::reportSelectionCount);
}

void CKestrelView::reportSelectionCount()
{
    emit selectionCountChanged(listSelectedCount());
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
    if (isWaiting() || m_windowDestroyed)
        return;
    const bool runs = !m_core->busy() && m_core->isCommandEnabled(id);
    // An address field holding no address (a part above 255) is never read as some other one.
    if (id == ID_MODIFY_IP && runs) {
        if (const int message = m_paramPanel->invalidAddressMessage(); message != 0) {
            messageBox(loadString(message), MessageIcon::Warning, loadString(str::AppTitle));
            return;
        }
    }
    const bool summed = runs && summarises(id);
    if (summed)
        beginSummary(id);
    else if (runs && id == ID_REFRESH_DEVICES)
        forgetSummary(); // the rows it described make way for what the search finds
    // A question asked before a command that changes or removes devices names how many.
    m_questionDevices = runs ? devicesReached(id) : -1;
    m_core->onCommand(id);
    m_questionDevices = -1;
    if (summed)
        endSummary();
    updateCommandStates();
}

int CKestrelView::devicesReached(int id) const
{
    switch (id) {
    case ID_MODIFY_IP:
    case ID_DELETE_DEVICE:
        return listSelectedCount();
    case ID_RESTORE_FACTORY:
    case ID_FORMAT_DISK:
    case ID_DHCP_ON:
    case ID_DHCP_OFF: {
        // The selected rows whose device is connected: those a batch command runs on.
        int count = 0;
        for (const int row : listSelectedRows())
            if (const DeviceEntry *entry = m_model->entryAt(row); entry && entry->connected)
                ++count;
        return count;
    }
    default:
        return -1;
    }
}

bool CKestrelView::summarises(int id)
{
    return isBatchCommand(id) || id == ID_MODIFY_IP || id == ID_CONNECT_ALL || id == ID_CONNECT_SELECTED;
}

void CKestrelView::beginSummary(int id)
{
    // Which devices the command reaches, noted before it runs: a batch command the selected
    // ones that are connected (the others are passed over), an address change every selected
    // one, a connect the rows it tries. What each came to is read from the list afterwards.
    m_summaryBefore = std::exchange(m_summary, Summary{});
    m_summary.command = id;
    m_summary.running = true;
    m_summary.written.assign(std::size_t(std::max(listRowCount(), 0)), 0);
    if (id == ID_CONNECT_ALL) {
        for (const DeviceEntry &entry : m_core->table())
            m_summary.reached.push_back(entry.id);
    } else {
        for (const int row : listSelectedRows()) {
            const DeviceEntry *entry = m_model->entryAt(row);
            if (!entry)
                continue;
            if (entry->connected || !isBatchCommand(id)) {
                m_summary.reached.push_back(entry->id);
                m_summary.reachedRows.push_back(row);
            } else {
                m_summary.passedOver.push_back(entry->id);
            }
        }
    }
    // Nothing of the last command is shown as this one's while it runs.
    setBatchSummary(QString());
}

void CKestrelView::endSummary()
{
    Summary &s = m_summary;
    s.running = false;
    // A command declined at its question wrote no result: the list and its summary are as the
    // command before left them.
    const bool asks = s.command == ID_RESTORE_FACTORY || s.command == ID_FORMAT_DISK || s.command == ID_MODIFY_IP;
    const bool wrote = std::any_of(s.reachedRows.begin(), s.reachedRows.end(), [&s](int row) {
        return std::size_t(row) < s.written.size() && s.written[std::size_t(row)];
    });
    s.written.clear();
    s.reachedRows.clear();
    if (asks && !s.reached.empty() && !wrote) {
        m_summary = std::exchange(m_summaryBefore, Summary{});
        showSummary();
        return;
    }
    m_summaryBefore = Summary{};
    if (s.command == ID_FORMAT_DISK && m_core->format().busy())
        s.awaitingFormat = true; // the outcome is known once every started format has ended
    // Answers an address change or a DHCP switch received are applied once the command has
    // returned: the summary follows them.
    if (m_core->hasHeldWork())
        summaryMayBeStale();
    else
        showSummary();
}

void CKestrelView::forgetSummary()
{
    m_summary = Summary{};
    setBatchSummary(QString());
}

void CKestrelView::summaryMayBeStale()
{
    if (m_summary.command == 0 || std::exchange(m_summaryQueued, true))
        return;
    QMetaObject::invokeMethod(this, [this] {
        m_summaryQueued = false;
        showSummary();
    }, Qt::QueuedConnection);
}

void CKestrelView::showSummary()
{
    Summary &s = m_summary;
    if (s.command == 0 || s.running) {
        setBatchSummary(QString());
        return;
    }
    if (s.awaitingFormat) {
        if (m_core->format().busy() || m_core->busy()) {
            setBatchSummary(loadString(str::FormatRunning));
            return;
        }
        s.awaitingFormat = false;
    }
    // Counted over the devices still in the list, as the list shows them now.
    std::unordered_map<std::uint64_t, const DeviceEntry *> entries;
    entries.reserve(m_core->table().count());
    for (const DeviceEntry &entry : m_core->table())
        entries.emplace(entry.id, &entry);
    const bool connect = s.command == ID_CONNECT_ALL || s.command == ID_CONNECT_SELECTED;
    int succeeded = 0;
    int failed = 0;
    int notSupported = 0;
    int notConnected = 0;
    for (const std::uint64_t device : s.reached) {
        const auto it = entries.find(device);
        if (it == entries.end())
            continue;
        const DeviceEntry &entry = *it->second;
        if (connect) {
            ++(entry.connected ? succeeded : notConnected);
            continue;
        }
        switch (commandOutcome(s.command, entry)) {
        case DeviceOutcome::Succeeded:
            ++succeeded;
            break;
        case DeviceOutcome::NotSupported:
            ++notSupported;
            break;
        case DeviceOutcome::Failed:
            ++failed;
            break;
        }
    }
    for (const std::uint64_t device : s.passedOver)
        notConnected += entries.count(device) ? 1 : 0;
    if (succeeded + failed + notSupported + notConnected == 0) {
        forgetSummary(); // none of its devices is left
        return;
    }
    const auto n = [](int count) { return QString::number(count); };
    if (connect)
        setBatchSummary(formatString(str::ConnectSummary, {n(succeeded), n(notConnected)}));
    else if (notSupported > 0)
        setBatchSummary(formatString(str::BatchSummaryNotSupported,
                                     {n(succeeded), n(failed), n(notSupported), n(notConnected)}));
    else
        setBatchSummary(formatString(str::BatchSummary, {n(succeeded), n(failed), n(notConnected)}));
}

void CKestrelView::setBatchSummary(const QString &text)
{
    if (text == m_batchSummary)
        return;
    m_batchSummary = text;
    emit batchSummaryChanged(text);
}

void CKestrelView::updateCommandStates()
{
    if (!m_core)
        return;
    for (auto &[id, action] : m_actions)
        action->setEnabled(m_core->isCommandEnabled(id));
    if (m_summary.awaitingFormat && !m_core->format().busy() && !m_core->busy())
        showSummary();
}

void CKestrelView::commandStateChanged()
{
    updateCommandStates();
}

void CKestrelView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The toolbar lives in the frame, so the list starts at the top; the panel keeps its height
    // (80 pixels, more where it wraps) at the bottom and the list gets what is left.
    const int w = width();
    const int h = height();
    const int panelHeight = m_paramPanel->heightForWidth(w);
    const int findHeight = m_find->sizeHint().height();
    m_paramPanel->setGeometry(0, h - panelHeight, w, panelHeight);
    m_find->setGeometry(0, 0, w, findHeight);
    m_list->setGeometry(0, findHeight, w, std::max(0, h - panelHeight - findHeight));
}

void CKestrelView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Widths measured before the window was first shown used the font of an unpolished list.
    if (!std::exchange(m_shownOnce, true))
        for (int c = 0; c < m_model->columnCount(); ++c)
            fitColumnToTexts(c);
}

QSize CKestrelView::minimumSizeHint() const
{
    // The panel whole, wrapped as narrow as it goes, and the column titles with a few rows.
    const int width = kMinimumWidth;
    const int listHeight = m_find->sizeHint().height() + m_list->horizontalHeader()->sizeHint().height()
        + kMinimumRows * m_list->verticalHeader()->defaultSectionSize() + 2 * m_list->frameWidth()
        + m_list->horizontalScrollBar()->sizeHint().height();
    return {width, listHeight + m_paramPanel->heightForWidth(width)};
}

namespace {

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
        return true;
    default:
        return false;
    }
}

} // namespace

bool CKestrelView::eventFilter(QObject *watched, QEvent *event)
{
    // While a command waits the window takes no input, except the command that closes it.
    // Other windows (a box shown meanwhile) are left alone.
    if (isWaiting() && isUserInput(event->type())) {
        if (watched == m_quitAction && event->type() == QEvent::Shortcut)
            return QWidget::eventFilter(watched, event);
        if (qobject_cast<QAction *>(watched))
            return true;
        if (auto *widget = qobject_cast<QWidget *>(watched))
            return widget->window() == window();
        if (watched == window()->windowHandle())
            return true;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Escape in the find field empties it and shows every row again.
        if (watched == m_find && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier
            && !m_find->text().isEmpty()) {
            m_find->clear();
            return true;
        }
        // Ctrl+A selects every row only where the list has the focus; a text field selects its
        // own text.
        if (key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier)) {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (widget && (widget == m_list || m_list->isAncestorOf(widget)))
                listSelectAll();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- list ---------------------------------------------------------------------------------

int CKestrelView::listColumnCount() const
{
    return m_model->columnCount();
}

void CKestrelView::listInsertColumn(int column, const QString &title)
{
    m_model->insertColumnTitle(column, title);
    fitColumnToTexts(std::min(column, m_model->columnCount() - 1));
    showSortIndicator();
}

int CKestrelView::listRowCount() const
{
    return m_model->rowCount();
}

QString CKestrelView::listText(int row, int column) const
{
    return m_model->text(row, column);
}

void CKestrelView::rowsReset(int rowCount)
{
    m_model->resetRows(rowCount);
    // Rows may have gone (a delete, a refresh): the summary counts those still listed.
    if (!m_summary.running)
        summaryMayBeStale();
    // The reset showed every row again: the find text hides its rows anew, before the
    // selection is carried over.
    if (m_hiddenCount > 0 || !m_hidden.empty()) {
        m_hidden.clear();
        m_hiddenCount = 0;
    }
    if (!m_findText.isEmpty())
        applyFindFilter();
    // Every text may be new: every column is fitted again, now.
    m_rowsToFit.clear();
    std::vector<int> columns(std::size_t(m_model->columnCount()));
    std::iota(columns.begin(), columns.end(), 0);
    fitColumns(columns, false);
}

void CKestrelView::cellsChanged(int firstRow, int lastRow, int firstColumn, int lastColumn)
{
    const kestrel::CellRange range{firstRow, lastRow, firstColumn, lastColumn};
    cellRangesChanged({&range, 1});
}

void CKestrelView::cellRangesChanged(std::span<const kestrel::CellRange> ranges)
{
    // A shown list reads its rows when it paints them, so only the rows in sight are announced
    // (a status refresh changes thousands of rows out of sight). Assistive tools hear of every
    // change, and so does a list that is not shown.
    int announceTop = 0;
    int announceBottom = std::numeric_limits<int>::max();
    const bool inSightOnly = m_list->isVisible() && !QAccessible::isActive();
    if (inSightOnly) {
        if (!m_sightKnown) {
            const int firstShown = m_list->rowAt(0);
            const int lastShown = m_list->rowAt(m_list->viewport()->height() - 1);
            m_sightTop = firstShown < 0 ? 0 : firstShown;
            m_sightBottom = lastShown < 0 ? m_model->rowCount() - 1 : lastShown;
            m_sightKnown = true;
            QMetaObject::invokeMethod(this, [this] { m_sightKnown = false; }, Qt::QueuedConnection);
        }
        announceTop = m_sightTop;
        announceBottom = m_sightBottom;
    }
    // The summary reads the column its command writes (a connect: the state the status
    // refresh writes).
    const bool connectSummed = m_summary.command == ID_CONNECT_ALL || m_summary.command == ID_CONNECT_SELECTED;
    const int resultCol = connectSummed ? int(ColState) : resultColumn(m_summary.command);
    bool summaryTouched = false;
    const int rowCount = m_model->rowCount();
    const int columnCount = m_model->columnCount();
    unsigned columns = 0; // bit c: column c was written
    // Rows in sight are repainted as one rectangle around every changed cell in sight: one
    // repaint of the rows shown costs less than announcing dozens of scattered cells.
    kestrel::CellRange sight{std::numeric_limits<int>::max(), -1, std::numeric_limits<int>::max(), -1};
    for (const kestrel::CellRange &r : ranges) {
        const int top = std::max(r.firstRow, announceTop);
        const int bottom = std::min(r.lastRow, announceBottom);
        if (top <= bottom) {
            if (inSightOnly) {
                sight.firstRow = std::min(sight.firstRow, top);
                sight.lastRow = std::max(sight.lastRow, bottom);
                sight.firstColumn = std::min(sight.firstColumn, r.firstColumn);
                sight.lastColumn = std::max(sight.lastColumn, r.lastColumn);
            } else {
                m_model->cellsChanged(top, bottom, r.firstColumn, r.lastColumn);
            }
        }
        if (m_summary.command != 0 && r.firstColumn <= resultCol && resultCol <= r.lastColumn) {
            summaryTouched = true;
            if (m_summary.running)
                noteWrittenRows(r.firstRow, r.lastRow);
        }
        const int left = std::max(r.firstColumn, 0);
        const int right = std::min(r.lastColumn, columnCount - 1);
        if (left > right)
            continue;
        for (int c = left; c <= right; ++c)
            columns |= 1u << c;
        // The written rows are measured too, as far as the bound allows.
        const int last = std::min(r.lastRow, rowCount - 1);
        for (int row = std::max(r.firstRow, 0); row <= last && int(m_rowsToFit.size()) < kSampledRows; ++row)
            m_rowsToFit.push_back(row);
    }
    if (sight.firstRow <= sight.lastRow)
        m_model->cellsChanged(sight.firstRow, sight.lastRow, sight.firstColumn, sight.lastColumn);
    if (summaryTouched && !m_summary.running)
        summaryMayBeStale();
    // Written texts may match the find text or no longer: one pass once the work returns.
    if (!m_findText.isEmpty() && !ranges.empty())
        findMayBeStale();
    // The written columns are fitted to their texts again once the work that wrote them returns,
    // so that a status refresh or a batch of results is measured once.
    if (columns == 0)
        return;
    if (m_columnsToFit.empty())
        QMetaObject::invokeMethod(this, &CKestrelView::fitWrittenColumns, Qt::QueuedConnection);
    for (int c = 0; c < columnCount; ++c)
        if ((columns & (1u << c))
            && std::find(m_columnsToFit.begin(), m_columnsToFit.end(), c) == m_columnsToFit.end())
            m_columnsToFit.push_back(c);
}

void CKestrelView::noteWrittenRows(int firstRow, int lastRow)
{
    const int top = std::max(firstRow, 0);
    const int bottom = std::min<int>(lastRow, int(m_summary.written.size()) - 1);
    for (int r = top; r <= bottom; ++r)
        m_summary.written[std::size_t(r)] = 1;
}

void CKestrelView::fitWrittenColumns()
{
    const std::vector<int> columns = std::exchange(m_columnsToFit, {});
    fitColumns(columns, false);
    m_rowsToFit.clear();
}

std::vector<int> CKestrelView::rowsToMeasure() const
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
    for (int i = 0; i < kSampledRows; ++i)
        rows.push_back(int(std::int64_t(i) * (count - 1) / (kSampledRows - 1)));
    return rows;
}

std::vector<int> CKestrelView::rowsInSight() const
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
    if (last < first)
        last = std::min(count - 1, first + std::max(m_list->viewport()->height(), 600) / rowHeight);
    rows.reserve(std::size_t(last - first + 1));
    for (int r = first; r <= last; ++r)
        rows.push_back(r);
    return rows;
}

void CKestrelView::growColumnsToRowsInSight(const std::vector<int> &columns)
{
    fitColumns(columns, true, rowsInSight());
}

void CKestrelView::fitColumnToTexts(int column)
{
    fitColumns({column}, false);
}

void CKestrelView::fitColumns(const std::vector<int> &columns, bool growOnly)
{
    if (!columns.empty())
        fitColumns(columns, growOnly, rowsToMeasure());
}

void CKestrelView::fitColumns(const std::vector<int> &columns, bool growOnly, const std::vector<int> &rows)
{
    QHeaderView *header = m_list->horizontalHeader();
    const QFontMetrics metrics = m_list->fontMetrics();
    const int grid = m_list->showGrid() ? 1 : 0;
    for (const int column : columns) {
        if (column < 0 || column >= m_model->columnCount())
            continue;
        int width = header->sectionSizeHint(column);
        const int row = widestRow(*m_model, column, rows, metrics);
        if (row >= 0)
            width = std::max(width, m_list->sizeHintForIndex(m_model->index(row, column)).width() + grid);
        if (growOnly && width <= header->sectionSize(column))
            continue;
        m_list->fitColumn(column, width);
    }
}

bool CKestrelView::listIsSelected(int row) const
{
    if (row < 0 || row >= m_model->rowCount() || m_model->columnCount() == 0 || isRowHidden(row))
        return false;
    return m_list->selectionModel()->isSelected(m_model->index(row, 0));
}

int CKestrelView::listSelectedCount() const
{
    // Counted from the selection's row spans rather than row by row, and only once per change:
    // the enable rules ask for this after every selection change, with up to every one of
    // 10 000 rows selected.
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
        if (m_hiddenCount > 0)
            for (int r = from; r <= bottom; ++r)
                count -= isRowHidden(r) ? 1 : 0;
        coveredTo = std::max(coveredTo, bottom);
    }
    m_selectedCount = count;
    return count;
}

std::vector<int> CKestrelView::listSelectedRows() const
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
            if (!isRowHidden(r))
                rows.push_back(r);
        coveredTo = std::max(coveredTo, bottom);
    }
    return rows;
}

void CKestrelView::listSelectAll()
{
    if (m_model->rowCount() == 0 || m_model->columnCount() == 0)
        return;
    if (m_hiddenCount > 0) {
        // The rows the list shows, and only those.
        std::vector<int> shown;
        shown.reserve(std::size_t(m_model->rowCount() - m_hiddenCount));
        for (int r = 0; r < m_model->rowCount(); ++r)
            if (!isRowHidden(r))
                shown.push_back(r);
        listSelectRows(shown);
        return;
    }
    const QModelIndex current = m_list->currentIndex();
    if (!current.isValid())
        m_list->selectionModel()->setCurrentIndex(m_model->index(0, 0), QItemSelectionModel::NoUpdate);
    m_list->selectAll();
}

void CKestrelView::listSelectRows(const std::vector<int> &requested)
{
    // Rows the find text hides are not selected.
    std::vector<int> shownRows;
    if (m_hiddenCount > 0) {
        shownRows.reserve(requested.size());
        for (const int row : requested)
            if (!isRowHidden(row))
                shownRows.push_back(row);
    }
    const std::vector<int> &rows = m_hiddenCount > 0 ? shownRows : requested;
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

// --- find, sort, row menu, web page ----------------------------------------------------

void CKestrelView::createFindField()
{
    m_find = new QLineEdit(this);
    m_find->setObjectName(QStringLiteral("findField"));
    m_find->setPlaceholderText(loadString(str::FindPlaceholder));
    m_find->setClearButtonEnabled(true);
    // The list follows a short pause in typing: at 10 000 rows each pass over the texts is
    // felt, and one per key is wasted work.
    m_findTimer = new QTimer(this);
    m_findTimer->setObjectName(QStringLiteral("findTimer"));
    m_findTimer->setSingleShot(true);
    m_findTimer->setInterval(kFindDelayMs);
    connect(m_findTimer, &QTimer::timeout, this, &CKestrelView::findTextEdited);
    connect(m_find, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (text.isEmpty())
            findTextEdited(); // everything shows again at once
        else
            m_findTimer->start();
    });
    connect(m_find, &QLineEdit::returnPressed, this, &CKestrelView::findNow);

    auto *findAction = new QAction(this);
    findAction->setObjectName(QStringLiteral("findAction"));
    findAction->setShortcut(QKeySequence::Find);
    findAction->setShortcutContext(Qt::WindowShortcut);
    connect(findAction, &QAction::triggered, this, [this] {
        m_find->setFocus(Qt::ShortcutFocusReason);
        m_find->selectAll();
    });
    addAction(findAction);
}

void CKestrelView::findNow()
{
    findTextEdited();
}

void CKestrelView::findTextEdited()
{
    // A command that waits keeps the rows it started on; the list follows once it is done.
    if (isWaiting()) {
        m_findTimer->start();
        return;
    }
    m_findTimer->stop();
    const QString text = m_find->text();
    if (text == m_findText)
        return;
    m_findText = text;
    QSettings settings(Settings::organisation(), Settings::application());
    settings.setValue(kFindTextKey, text);
    applyFindFilter();
}

bool CKestrelView::filterRows(int first, int last, std::vector<int> &leaving)
{
    const int columns = m_model->columnCount();
    last = std::min(last, int(m_hidden.size()) - 1);
    bool changed = false;
    for (int row = std::max(first, 0); row <= last; ++row) {
        bool match = m_findText.isEmpty();
        for (int c = 0; c < columns && !match; ++c)
            if (const QString *text = m_model->textAt(row, c))
                match = text->contains(m_findText, Qt::CaseInsensitive);
        const char hide = match ? 0 : 1;
        char &hidden = m_hidden[std::size_t(row)];
        if (hidden == hide)
            continue;
        hidden = hide;
        m_hiddenCount += hide ? 1 : -1;
        m_list->setRowHidden(row, hide != 0);
        // A row hidden leaves the selection; so does one shown again, which a select-all or a
        // range may have reached while it was hidden.
        leaving.push_back(row);
        changed = true;
    }
    return changed;
}

void CKestrelView::deselectRows(const std::vector<int> &rows)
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

void CKestrelView::applyFindFilter()
{
    if (m_findText.isEmpty() && m_hiddenCount == 0) {
        m_hidden.clear();
        return;
    }
    m_hidden.resize(std::size_t(m_model->rowCount()), 0);
    std::vector<int> leaving;
    filterRows(0, m_model->rowCount() - 1, leaving);
    if (m_hiddenCount == 0)
        m_hidden.clear();
    deselectRows(leaving);
    // What is selected and shown may have changed without the selection changing.
    m_selectedCount = -1;
    updateCommandStates();
    reportSelectionCount();
}

void CKestrelView::findMayBeStale()
{
    // Once per piece of work that wrote cells, not once per cell.
    if (std::exchange(m_findQueued, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_findQueued = false;
            if (isWaiting()) {
                m_findDeferred = true;
                return;
            }
            applyFindFilter();
        },
        Qt::QueuedConnection);
}

void CKestrelView::restoreListState()
{
    QSettings settings(Settings::organisation(), Settings::application());
    bool ok = false;
    const int column = settings.value(kSortColumnKey, int(ColIp)).toInt(&ok);
    const bool descending = settings.value(kSortOrderKey).toInt() == int(Qt::DescendingOrder);
    const int mode = ok ? sortModeOf(column, descending) : -1;
    m_core->rows().setSortMode(mode >= 0 ? mode : sortModeOf(ColIp, false));
    showSortIndicator();
    const QString find = settings.value(kFindTextKey).toString();
    if (!find.isEmpty()) {
        m_find->setText(find);
        findTextEdited();
    }
}

void CKestrelView::showSortIndicator()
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

void CKestrelView::saveSortState() const
{
    const int mode = m_core->rows().sortMode();
    if (sortModeColumn(mode) < 0)
        return;
    QSettings settings(Settings::organisation(), Settings::application());
    settings.setValue(kSortColumnKey, sortModeColumn(mode));
    settings.setValue(kSortOrderKey, int(sortModeDescending(mode) ? Qt::DescendingOrder : Qt::AscendingOrder));
}

void CKestrelView::createContextMenu()
{
    m_contextMenu = new QMenu(this);
    m_contextMenu->setObjectName(QStringLiteral("listContextMenu"));
    const struct {
        int text;
        const char *name;
    } rowActions[] = {
        {str::OpenWebPageCommand, "actionOpenWebPage"},
        {str::CopyAddressCommand, "actionCopyAddress"},
        {str::CopyMacCommand, "actionCopyMac"},
        {str::CopyRowCommand, "actionCopyRow"},
    };
    for (const auto &a : rowActions) {
        auto *action = new QAction(loadString(a.text), this);
        action->setObjectName(QLatin1String(a.name));
        m_rowActions.emplace(a.text, action);
    }
    connect(m_rowActions.at(str::OpenWebPageCommand), &QAction::triggered, this, [this] {
        // The device the menu was opened on, wherever a rebuild has moved it since.
        for (int row = 0; row < m_model->rowCount(); ++row) {
            if (const DeviceEntry *entry = m_model->entryAt(row); entry && entry->id == m_contextDevice) {
                openWebPage(row);
                return;
            }
        }
    });
    connect(m_rowActions.at(str::CopyAddressCommand), &QAction::triggered, this, [this] { copyColumnsOfSelection(ColIp); });
    connect(m_rowActions.at(str::CopyMacCommand), &QAction::triggered, this, [this] { copyColumnsOfSelection(ColMac); });
    connect(m_rowActions.at(str::CopyRowCommand), &QAction::triggered, this, [this] { copyColumnsOfSelection(-1); });

    m_contextMenu->addAction(m_rowActions.at(str::OpenWebPageCommand));
    m_contextMenu->setDefaultAction(m_rowActions.at(str::OpenWebPageCommand));
    m_contextMenu->addSeparator();
    m_contextMenu->addAction(m_rowActions.at(str::CopyAddressCommand));
    m_contextMenu->addAction(m_rowActions.at(str::CopyMacCommand));
    m_contextMenu->addAction(m_rowActions.at(str::CopyRowCommand));
    // The commands on the selected devices: the toolbar's own actions, so the same rules
    // enable them.
    m_contextMenu->addSeparator();
    for (const int id : {ID_MODIFY_IP, ID_CONNECT_SELECTED, ID_DELETE_DEVICE})
        m_contextMenu->addAction(m_actions.at(id));
    m_contextMenu->addSeparator();
    for (const int id : kToolbarCommands)
        if (isBatchCommand(id))
            m_contextMenu->addAction(m_actions.at(id));
}

void CKestrelView::showContextMenu(const QPoint &position)
{
    if (isWaiting() || m_windowDestroyed)
        return;
    // A right click on a row not selected selects that row alone; on a selected row the
    // selection stays as it is.
    const QModelIndex index = m_list->indexAt(position);
    m_contextDevice = 0;
    if (index.isValid() && !isRowHidden(index.row())) {
        if (!listIsSelected(index.row())) {
            m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
            listSelectRows({index.row()});
        }
        if (const DeviceEntry *entry = m_model->entryAt(index.row()))
            m_contextDevice = entry->id;
    }
    updateCommandStates();
    const bool rows = listSelectedCount() > 0;
    m_rowActions.at(str::OpenWebPageCommand)->setEnabled(m_contextDevice != 0);
    for (const int id : {str::CopyAddressCommand, str::CopyMacCommand, str::CopyRowCommand})
        m_rowActions.at(id)->setEnabled(rows);
    m_contextMenu->popup(m_list->viewport()->mapToGlobal(position));
}

void CKestrelView::copyColumnsOfSelection(int column)
{
    // The selected rows the list shows, top to bottom, one line each; a whole row is its
    // columns' texts separated by tabs. The texts are the entries'.
    QStringList lines;
    for (const int row : listSelectedRows()) {
        const DeviceEntry *entry = m_model->entryAt(row);
        if (!entry)
            continue;
        if (column >= 0) {
            lines << entry->text(DeviceColumn(column));
        } else {
            QStringList cells;
            for (int c = 0; c < m_model->columnCount(); ++c)
                cells << entry->text(DeviceColumn(c));
            lines << cells.join(QLatin1Char('\t'));
        }
    }
    if (!lines.isEmpty())
        QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

bool CKestrelView::openWebPage(int row)
{
    const DeviceEntry *entry = m_model->entryAt(row);
    if (!entry)
        return false;
    const QUrl url = ui::deviceWebPage(*entry);
    if (!url.isValid()) {
        messageBox(loadString(str::WebPageNoAddress), MessageIcon::Warning, QString());
        return false;
    }
    if (!m_openUrl || !m_openUrl(url)) {
        messageBox(formatString(str::WebPageNotOpened, {url.toString()}), MessageIcon::Warning, QString());
        return false;
    }
    return true;
}

// --- panel and window ---------------------------------------------------------------------

QString CKestrelView::panelUser() const
{
    return m_paramPanel->userName();
}

QString CKestrelView::panelPassword() const
{
    return m_paramPanel->password();
}

std::uint32_t CKestrelView::panelConfigIp() const
{
    return m_paramPanel->configIp();
}

std::uint32_t CKestrelView::panelSubnetMask() const
{
    return m_paramPanel->subnetMask();
}

std::uint32_t CKestrelView::panelGateway() const
{
    return m_paramPanel->gateway();
}

void CKestrelView::setDeviceCount(int count)
{
    m_paramPanel->setDeviceCount(count);
}

void CKestrelView::setTitle(const QString &title)
{
    window()->setWindowTitle(title);
}

void CKestrelView::messageBox(const QString &text, MessageIcon icon, const QString &caption)
{
    QMessageBox box(boxIcon(icon), captionOrTitle(caption), text, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

Answer CKestrelView::question(const QString &text, const QString &caption, Buttons buttons, MessageIcon icon,
                              DefaultButton defaultButton)
{
    const bool negative = defaultButton == DefaultButton::Negative;
    QMessageBox box(boxIcon(icon), captionOrTitle(caption), text, QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    if (m_questionDevices >= 0)
        box.setInformativeText(formatString(str::QuestionDeviceCount, {QString::number(m_questionDevices)}));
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
        box.setEscapeButton(QMessageBox::No);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok:
        return Answer::Ok;
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    default:
        return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
    }
}

void CKestrelView::setWaitCursor(bool on)
{
    if (on) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        ++m_waitCursorDepth;
    } else if (m_waitCursorDepth > 0) {
        QApplication::restoreOverrideCursor();
        --m_waitCursorDepth;
    }
}

// --- timers, mailbox and waits ------------------------------------------------------------

void CKestrelView::startTimer(int id, std::chrono::milliseconds period)
{
    QTimer *&timer = m_timers[id];
    if (!timer) {
        timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("viewTimer%1").arg(id));
        connect(timer, &QTimer::timeout, this, [this, id] { viewTimerFired(id); });
    }
    timer->start(period);
}

void CKestrelView::stopTimer(int id)
{
    const auto it = m_timers.find(id);
    if (it != m_timers.end())
        it->second->stop();
}

void CKestrelView::viewTimerFired(int id)
{
    // While a command waits, the core holds the tick with its other held work; a restart of
    // the timer before the tick is handled drops it.
    if (isWaiting()) {
        m_core->holdTimerTick(id);
        return;
    }
    m_core->timerFired(id);
    updateCommandStates();
}

void CKestrelView::wake()
{
    // Any thread: queues one call on the user-interface thread.
    QMetaObject::invokeMethod(this, [this] { dispatchMailbox(); }, Qt::QueuedConnection);
}

void CKestrelView::dispatchMailbox()
{
    if (isWaiting()) {
        m_mailboxDeferred = true;
        return;
    }
    m_core->dispatchPosted();
    updateCommandStates();
}

void CKestrelView::waitFor(Completion &completion)
{
    ++m_waitDepth;
    if (!completion.done()) {
        // The loop sleeps until something is posted to it (a paint, a timer, a batch of rows to
        // show) and runs it at once; a watcher ends it as soon as the completion fires.
        QEventLoop loop;
        std::thread watcher;
        try {
            watcher = std::thread([&completion, &loop] {
                completion.wait();
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
        } catch (const std::system_error &) {
            // No thread to spare: the turns below look at the completion every 10 ms.
        }
        // Input is read, so that the key that closes the window is seen at once; the event
        // filter drops the rest of the window's input while the wait lasts.
        if (watcher.joinable())
            loop.exec();
        // An application that quits ends every loop; the wait still lasts until the completion.
        while (!completion.waitFor(std::chrono::milliseconds(10)))
            QCoreApplication::processEvents();
        if (watcher.joinable())
            watcher.join();
    }
    if (--m_waitDepth == 0)
        resumeDeferredWork();
}

void CKestrelView::resumeDeferredWork()
{
    // Queued, not called: the command that waited is still on the stack. The core hands out
    // the held work (messages in posting order, then timer ticks) once no command runs.
    if (std::exchange(m_mailboxDeferred, false) || m_core->hasHeldWork())
        wake();
    if (std::exchange(m_findDeferred, false))
        findMayBeStale();
}

#include "ui/find_filter.h"

#include "platform/string_table.h"
#include "ui/command_wait.h"
#include "ui/device_list_model.h"
#include "ui/device_list_view.h"
#include "ui/list_state_store.h"

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>

using namespace kestrel;

FindFilter::FindFilter(DeviceListView *list, DeviceListModel *model, CommandWait &wait, QWidget *view)
    : QObject(view)
    , m_list(list)
    , m_model(model)
    , m_wait(wait)
{
    m_find = new QLineEdit(view);
    m_find->setObjectName(QStringLiteral("findField"));
    m_find->setPlaceholderText(loadString(str::FindPlaceholder));
    m_find->setClearButtonEnabled(true);
    m_find->installEventFilter(this);
    // The list follows a short pause in typing: at 10 000 rows each pass over the texts is
    // felt, and one per key is wasted work.
    m_findTimer = new QTimer(this);
    m_findTimer->setObjectName(QStringLiteral("findTimer"));
    m_findTimer->setSingleShot(true);
    m_findTimer->setInterval(kFindDelayMs);
    connect(m_findTimer, &QTimer::timeout, this, &FindFilter::findTextEdited);
    connect(m_find, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (text.isEmpty())
            findTextEdited(); // everything shows again at once
        else
            m_findTimer->start();
    });
    connect(m_find, &QLineEdit::returnPressed, this, &FindFilter::findNow);

    auto *findAction = new QAction(view);
    findAction->setObjectName(QStringLiteral("findAction"));
    findAction->setShortcut(QKeySequence::Find);
    findAction->setShortcutContext(Qt::WindowShortcut);
    connect(findAction, &QAction::triggered, this, [this] {
        m_find->setFocus(Qt::ShortcutFocusReason);
        m_find->selectAll();
    });
    view->addAction(findAction);

    // Rows a running search takes in are filtered as they join (after the title row has
    // made their sections, which connected first).
    connect(m_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { rowsInserted(first, last); });
}

bool FindFilter::eventFilter(QObject *watched, QEvent *event)
{
    // Escape in the find field empties it and shows every row again.
    if (watched == m_find && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !m_find->text().isEmpty()) {
            m_find->clear();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void FindFilter::restore()
{
    const QString find = ListStateStore::findText();
    if (!find.isEmpty()) {
        m_find->setText(find);
        findTextEdited();
    }
}

void FindFilter::findNow()
{
    findTextEdited();
}

void FindFilter::findTextEdited()
{
    // A command that waits keeps the rows it started on; the list follows once it is done.
    if (m_wait.isWaiting()) {
        m_findTimer->start();
        return;
    }
    m_findTimer->stop();
    const QString text = m_find->text();
    if (text == m_findText)
        return;
    m_findText = text;
    ListStateStore::saveFindText(text);
    applyFindFilter();
}

void FindFilter::rowsInserted(int first, int last)
{
    if (m_findText.isEmpty() && m_hiddenCount == 0)
        return;
    // The flags cover the rows before the insertion (none are kept while nothing is hidden).
    const int inserted = last - first + 1;
    m_hidden.resize(std::size_t(m_model->rowCount() - inserted), 0);
    m_hidden.insert(m_hidden.begin() + first, std::size_t(inserted), 0);
    std::vector<int> leaving;
    filterRows(first, last, leaving);
}

bool FindFilter::filterRows(int first, int last, std::vector<int> &leaving)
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

void FindFilter::applyFindFilter()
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
    emit filtered(leaving);
}

void FindFilter::rowsReset()
{
    if (m_hiddenCount > 0 || !m_hidden.empty()) {
        m_hidden.clear();
        m_hiddenCount = 0;
    }
    if (!m_findText.isEmpty())
        applyFindFilter();
}

void FindFilter::findMayBeStale()
{
    // Once per piece of work that wrote cells, not once per cell; a command that waits keeps
    // the rows it started on, and the pass runs once it has returned.
    if (std::exchange(m_findQueued, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_findQueued = false;
            if (std::exchange(m_findDeferred, true))
                return;
            m_wait.whenIdle([this] {
                if (std::exchange(m_findDeferred, false))
                    applyFindFilter();
            });
        },
        Qt::QueuedConnection);
}

#include "view/view_core.h"

#include "platform/string_table.h"
#include "view/command_outcome.h"

#include <algorithm>

namespace kestrel {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

} // namespace

ViewCore::ViewCore(Screen &screen)
    : m_screen(screen)
    , m_netEvents([this](NetEvent event) { std::visit([this](auto &&e) { post(std::move(e)); }, std::move(event)); })
{
    setSdkEventSink(this);
}

ViewCore::~ViewCore()
{
    clearSdkEventSink(this);
    if (!m_destroyed)
        windowDestroyed();
    m_cycle.stop();
}

void ViewCore::initialUpdate()
{
    m_screen.setTitle(loadString(str::AppTitle));
    if (m_screen.listColumnCount() == 0) {
        for (int c = 0; c < ColumnCount; ++c)
            m_screen.listInsertColumn(c, loadString(columnTitleId(c)));
    }
    beginCommand();
    m_refresh.run();
    endCommand();
}

void ViewCore::windowDestroyed()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    // A net-protocol search still running would go on posting to this view.
    m_refresh.stopNetSearch();
    m_connections.disconnectAll(false);
    m_refresh.forgetProgress();
    m_table.ClearTable();
}

// ---------------------------------------------------------------------------------------------
// Commands and their enable rules

bool ViewCore::isCommandEnabled(int id) const
{
    CommandConditions conditions;
    conditions.cycleOpen = !m_cycle.idle();
    conditions.selection = m_screen.listSelectedCount() > 0;
    conditions.formatBusy = m_format.busy();
    if (m_pretendCycleOpen)
        conditions.cycleOpen = *m_pretendCycleOpen;
    if (m_pretendFormatBusy)
        conditions.formatBusy = *m_pretendFormatBusy;
    return commandEnabled(id, conditions);
}

void ViewCore::onCommand(int id)
{
    if (m_busy || !isCommandEnabled(id))
        return;
    beginCommand();
    switch (id) {
    case ID_REFRESH_DEVICES:
        m_refresh.run();
        break;
    case ID_MODIFY_IP:
        m_addressChange.run();
        break;
    case ID_CONNECT_ALL:
        m_connections.connect(true);
        break;
    case ID_CONNECT_SELECTED:
        m_connections.connect(false);
        break;
    case ID_DELETE_DEVICE:
        m_connections.deleteSelected();
        break;
    default:
        if (const int operation = batchOperationOf(id); operation != OpNone)
            m_batch.run(operation);
        break;
    }
    endCommand();
}

void ViewCore::onColumnClick(int column)
{
    const int mode = m_rows.sortModeForColumn(column);
    if (mode < 0 || m_busy)
        return;
    m_rows.sortBy(mode);
}

void ViewCore::beginCommand()
{
    m_busy = true;
    m_screen.commandStateChanged();
}

void ViewCore::endCommand()
{
    m_busy = false;
    m_screen.commandStateChanged();
    dispatchPosted();
}

// ---------------------------------------------------------------------------------------------
// Mailbox and timers

void ViewCore::postFromLibrary(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    m_netEvents.post(message, wParam, lParam);
}

void ViewCore::setSearchProgressListener(std::function<void()> listener)
{
    const bool on = bool(listener);
    {
        std::lock_guard lock(m_progressLock);
        m_progressListener = std::move(listener);
    }
    m_refresh.setLiveRows(on);
}

void ViewCore::post(CoreMessage message)
{
    if (std::holds_alternative<SearchProgress>(message)) {
        // Handed on at once, also while a command holds the mailbox: it only tells a screen
        // that there is more to show. Without a listener nobody shows the search.
        std::lock_guard lock(m_progressLock);
        if (m_progressListener)
            m_progressListener();
        return;
    }
    {
        std::lock_guard lock(m_mailboxLock);
        m_mailbox.push_back(std::move(message));
    }
    m_screen.wake();
}

void ViewCore::dispatchPosted()
{
    if (m_busy)
        return;
    // Messages in posting order, then the held ticks in the order they fell due; a handler may
    // post or restart a timer, so both queues are looked at again after each piece of work.
    for (;;) {
        std::optional<CoreMessage> message;
        {
            std::lock_guard lock(m_mailboxLock);
            if (!m_mailbox.empty()) {
                message = std::move(m_mailbox.front());
                m_mailbox.pop_front();
            }
        }
        if (message) {
            m_busy = true;
            handleMessage(*message);
            m_busy = false;
            continue;
        }
        if (m_heldTicks.empty())
            break;
        const int id = m_heldTicks.front();
        m_heldTicks.pop_front();
        m_busy = true;
        handleTimer(id);
        m_busy = false;
    }
    m_screen.commandStateChanged();
}

bool ViewCore::hasHeldWork() const
{
    if (!m_heldTicks.empty())
        return true;
    std::lock_guard lock(m_mailboxLock);
    return !m_mailbox.empty();
}

void ViewCore::holdTimerTick(int id)
{
    if (std::find(m_heldTicks.begin(), m_heldTicks.end(), id) == m_heldTicks.end())
        m_heldTicks.push_back(id);
}

void ViewCore::startViewTimer(int id, std::chrono::milliseconds period)
{
    std::erase(m_heldTicks, id);
    m_screen.startTimer(id, period);
}

void ViewCore::stopViewTimer(int id)
{
    std::erase(m_heldTicks, id);
    m_screen.stopTimer(id);
}

void ViewCore::timerFired(int id)
{
    if (m_busy) {
        holdTimerTick(id);
        return;
    }
    m_busy = true;
    handleTimer(id);
    m_busy = false;
    dispatchPosted();
}

void ViewCore::handleTimer(int id)
{
    switch (id) {
    case TIMER_STATUS_REFRESH:
        m_rows.RefreshStatusColumns();
        break;
    case TIMER_FORMAT_PROGRESS:
        m_format.tick();
        break;
    case TIMER_NET_SEARCH:
        m_refresh.netSearchWindowEnded();
        break;
    default:
        break;
    }
}

void ViewCore::handleMessage(CoreMessage &message)
{
    std::visit(Overloaded{
                   [this](const SdkConnectionLost &m) { m_connections.sdkConnectionLost(m.loginHandle); },
                   [this](const ConfigReply &m) { m_results.reply(m); },
                   [this](const NetSearchResult &m) { m_refresh.netSearchResult(m.description, m.interfaceIndex); },
                   [this](const NetConnectionLost &m) { m_connections.netConnectionLost(m.session); },
                   [this](const NetReconnected &m) { m_connections.netReconnected(m.serial); },
                   [](const NetLibraryNotify &) { handleNetLibraryNotify(); },
                   [this](const SearchDone &) { m_refresh.searchDone(); },
                   [](const SearchProgress &) {}, // never held: post() hands it on
               },
               message);
}

void ViewCore::sdkAlarmFlags(std::int32_t loginHandle, const std::uint8_t *flags)
{
    m_alarms.deliver(loginHandle, flags);
}

void ViewCore::sdkConnectionLost(std::int32_t loginHandle)
{
    post(SdkConnectionLost{loginHandle});
}

} // namespace kestrel

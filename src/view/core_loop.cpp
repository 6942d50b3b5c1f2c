#include "view/core_loop.h"

#include <algorithm>
#include <optional>

namespace kestrel {

CoreLoop::CoreLoop(Screen &screen, Handler &handler)
    : m_screen(screen)
    , m_handler(handler)
    , m_netEvents([this](NetEvent event) { std::visit([this](auto &&e) { post(std::move(e)); }, std::move(event)); })
{
}

void CoreLoop::post(CoreMessage message)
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

void CoreLoop::postFromLibrary(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    m_netEvents.post(message, wParam, lParam);
}

void CoreLoop::setSearchProgressListener(std::function<void()> listener)
{
    std::lock_guard lock(m_progressLock);
    m_progressListener = std::move(listener);
}

void CoreLoop::runCommand(const std::function<void()> &command)
{
    m_busy = true;
    m_screen.commandStateChanged();
    command();
    m_busy = false;
    m_screen.commandStateChanged();
    dispatchPosted();
}

void CoreLoop::dispatchPosted()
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
            m_handler.handleMessage(*message);
            m_busy = false;
            continue;
        }
        if (m_heldTicks.empty())
            break;
        const int id = m_heldTicks.front();
        m_heldTicks.pop_front();
        m_busy = true;
        m_handler.handleTimer(id);
        m_busy = false;
    }
    m_screen.commandStateChanged();
}

bool CoreLoop::hasHeldWork() const
{
    if (!m_heldTicks.empty())
        return true;
    std::lock_guard lock(m_mailboxLock);
    return !m_mailbox.empty();
}

void CoreLoop::holdTimerTick(int id)
{
    if (std::find(m_heldTicks.begin(), m_heldTicks.end(), id) == m_heldTicks.end())
        m_heldTicks.push_back(id);
}

void CoreLoop::startViewTimer(int id, std::chrono::milliseconds period)
{
    std::erase(m_heldTicks, id);
    m_screen.startTimer(id, period);
}

void CoreLoop::stopViewTimer(int id)
{
    std::erase(m_heldTicks, id);
    m_screen.stopTimer(id);
}

void CoreLoop::timerFired(int id)
{
    if (m_busy) {
        holdTimerTick(id);
        return;
    }
    m_busy = true;
    m_handler.handleTimer(id);
    m_busy = false;
    dispatchPosted();
}

} // namespace kestrel

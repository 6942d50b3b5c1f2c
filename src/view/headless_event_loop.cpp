/*
 * Keeps view timers as due times and sleeps on a condition variable until one falls due or wake()
 * is called. Each pass of runUntil pumps the mailbox and the due timers, tests the caller's
 * condition and then sleeps again.
 */
#include "view/headless_event_loop.h"

#include "view/core_loop.h"

#include <algorithm>
#include <vector>

namespace kestrel {

void HeadlessEventLoop::startTimer(int id, std::chrono::milliseconds period)
{
    m_timers[id] = Timer{period, std::chrono::steady_clock::now() + period};
}

void HeadlessEventLoop::stopTimer(int id)
{
    m_timers.erase(id);
}

void HeadlessEventLoop::wake()
{
    {
        std::lock_guard lock(m_wakeLock);
        m_woken = true;
    }
    m_wakeCv.notify_all();
}

void HeadlessEventLoop::waitFor(Completion &completion)
{
    completion.wait();
}

void HeadlessEventLoop::pump()
{
    if (!m_loop)
        return;
    {
        // Cleared before the mailbox is read, so a wake() that comes during delivery still ends
        // the next wait.
        std::lock_guard lock(m_wakeLock);
        m_woken = false;
    }
    m_loop->dispatchPosted();
    const auto now = std::chrono::steady_clock::now();
    // Ids are collected first because a handler may start or stop timers and so change the map.
    std::vector<int> due;
    for (auto &[id, timer] : m_timers)
        if (timer.due <= now)
            due.push_back(id);
    for (int id : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            continue;
        // Counted from now, so a 100 ms timer that is 350 ms late ticks once, not three times.
        it->second.due = now + it->second.period;
        m_loop->timerFired(id);
    }
}

bool HeadlessEventLoop::runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (done())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return done();
        auto next = deadline;
        for (const auto &[id, timer] : m_timers)
            next = std::min(next, timer.due);
        std::unique_lock lock(m_wakeLock);
        m_wakeCv.wait_until(lock, next, [this] { return m_woken; });
    }
}

} // namespace kestrel

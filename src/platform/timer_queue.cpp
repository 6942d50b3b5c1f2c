#include "platform/timer_queue.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// One scheduler thread keeps the due times; callbacks run on a pool of worker threads. Ticks
// wait in one FIFO, so when the pool is at its cap every timer is served in turn rather than
// some starving. A timer has at most one entry in that FIFO (a tick due while one is queued or
// running is skipped), so the FIFO never outgrows the number of timers.
//
// The pool follows the callbacks that run at once. Login and reconnect callbacks block on the
// network for seconds, so a fixed small pool would let a few stuck devices delay every other
// timer; most ticks return at once, so thousands of timers due together need only a worker or
// two. A tick is handed over only when no worker is awake to take it: each worker is idle,
// about to wake (woken, or just started), free between two callbacks, or in a callback. Another
// worker is woken or started (up to kMaxWorkers) when a tick is queued, or a worker takes one
// and leaves others queued, while every worker not idle is in a callback. Idle workers wait on a
// stack and the one that went idle last is woken first, so the same few keep taking the ticks
// and the others stay idle; a worker idle for the queue's idle limit leaves (down to
// kMinWorkers) and is joined by the next thread that starts a worker, by the scheduler, which it
// wakes on its way out, or by the destructor.
//
// Threads: "kestrel-timer" (scheduler) and "kestrel-tq-N" (workers), started by the queue and
// stopped by its destructor. Callbacks never run with m_mutex held.

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxWorkers = 64;
// Workers kept however long they idle.
constexpr std::size_t kMinWorkers = 2;
// Longer delays are clamped so that due-time arithmetic cannot overflow.
constexpr std::chrono::milliseconds kMaxDelay = std::chrono::hours(24 * 365 * 100);
// How long the destructor waits for callbacks still running; past it the workers are detached
// (they keep the shared state alive) so that a callback stuck on the network cannot hang the
// process at exit.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

struct Timer {
    TimerHandle handle = 0;
    TimerQueue::Callback callback;
    Clock::duration period{};
    Clock::time_point due{};
    bool queued = false;  ///< waiting in the run FIFO
    bool running = false; ///< callback executing on a worker
    bool cancelled = false;
    std::thread::id runner;
};

using TimerPtr = std::shared_ptr<Timer>;

void nameThisThread(const char *name)
{
    pthread_setname_np(pthread_self(), name);
}

// A worker's place in the pool. A worker waits on its own condition variable so that the idle
// stack decides which worker a tick wakes.
struct WorkerSlot {
    std::condition_variable wake;
    std::thread thread;
    bool woken = false; ///< handed work (or told to stop) while idle
    bool live = false;  ///< its thread has not left the loop
};

// Shared by the queue and its threads; outlives the queue while a detached worker still runs.
struct SharedState : std::enable_shared_from_this<SharedState> {
    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_schedulerWake;
    std::condition_variable m_callbackDone; // a callback returned; cancel() and shutdown wait on it

    std::map<TimerHandle, TimerPtr> m_timers;
    std::set<std::pair<Clock::time_point, TimerHandle>> m_schedule;
    std::deque<TimerPtr> m_runQueue;
    TimerHandle m_lastHandle = 0;
    std::array<WorkerSlot, kMaxWorkers> m_slots;
    std::vector<std::size_t> m_idle;    // slots of idle workers; the last one went idle last
    std::vector<std::size_t> m_retired; // slots whose worker has left and awaits its join
    std::size_t m_workerCount = 0;      // live workers, in whatever state
    std::size_t m_waking = 0;           // woken from idle, or started, and not yet looking for work
    std::size_t m_runningCallbacks = 0;
    std::chrono::milliseconds m_idleLimit{};
    bool m_stopping = false;

    void workerLoop(std::size_t index);
    void provideWorkerLocked();
    void joinRetiredLocked();
};

// Called with a tick queued. Nothing to do if a worker is awake and not in a callback: it takes
// the tick (and wakes another if more wait).
void SharedState::provideWorkerLocked()
{
    if (m_stopping)
        return;
    const std::size_t busyOrIdle = m_runningCallbacks + m_idle.size();
    if (m_waking > 0 || m_workerCount > busyOrIdle)
        return;
    if (!m_idle.empty()) {
        WorkerSlot &slot = m_slots[m_idle.back()];
        m_idle.pop_back();
        slot.woken = true;
        ++m_waking;
        slot.wake.notify_one();
        return;
    }
    if (m_workerCount >= kMaxWorkers)
        return; // the tick waits for the first worker that finishes
    joinRetiredLocked();
    std::size_t index = 0;
    while (m_slots[index].live)
        ++index;
    WorkerSlot &slot = m_slots[index];
    try {
        // The thread holds the state until it ends (a detached worker outlives the queue).
        slot.thread = std::thread(&SharedState::workerLoop, shared_from_this(), index);
    } catch (const std::system_error &) {
        return; // no thread to spare: the workers it has take the ticks in turn
    }
    slot.live = true;
    slot.woken = false;
    ++m_workerCount;
    ++m_waking;
}

// A retired worker has left its loop and released the mutex, so joining it here only waits for
// its thread to end.
void SharedState::joinRetiredLocked()
{
    for (std::size_t index : m_retired)
        m_slots[index].thread.join();
    m_retired.clear();
}

void SharedState::workerLoop(std::size_t index)
{
    char name[16];
    std::snprintf(name, sizeof name, "kestrel-tq-%zu", index);
    nameThisThread(name);

    WorkerSlot &slot = m_slots[index];
    std::unique_lock lock(m_mutex);
    --m_waking; // started
    for (;;) {
        if (m_runQueue.empty() && !m_stopping) {
            slot.woken = false;
            m_idle.push_back(index);
            const bool woken = slot.wake.wait_for(lock, m_idleLimit, [&] { return slot.woken || m_stopping; });
            if (slot.woken) {
                --m_waking; // popped from the stack by whoever woke it
                continue;
            }
            m_idle.erase(std::find(m_idle.begin(), m_idle.end(), index));
            if (!woken && m_runQueue.empty() && m_workerCount > kMinWorkers) {
                // Idle for the whole limit.
                slot.live = false;
                --m_workerCount;
                m_retired.push_back(index);
                m_schedulerWake.notify_one();
                return;
            }
            continue;
        }
        if (m_stopping)
            return;
        TimerPtr t = std::move(m_runQueue.front());
        m_runQueue.pop_front();
        t->queued = false;
        if (t->cancelled)
            continue;
        t->running = true;
        t->runner = std::this_thread::get_id();
        ++m_runningCallbacks;
        if (!m_runQueue.empty())
            provideWorkerLocked(); // for the ticks behind this one, in case this callback blocks
        lock.unlock();
        t->callback();
        lock.lock();
        // A one-shot timer is finished once its callback has returned.
        if (t->period == Clock::duration::zero() && !t->cancelled) {
            t->cancelled = true;
            m_timers.erase(t->handle);
        }
        if (t->cancelled && t->callback) {
            // Release what the callback captured outside the lock, and before a waiting
            // cancel() returns.
            TimerQueue::Callback released = std::move(t->callback);
            lock.unlock();
            released = nullptr;
            lock.lock();
        }
        t->running = false;
        t->runner = {};
        --m_runningCallbacks;
        m_callbackDone.notify_all();
    }
}

} // namespace

struct TimerQueue::Impl {
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    std::thread scheduler;

    void schedulerLoop();
    void dispatchLocked(const TimerPtr &t);
};

void TimerQueue::Impl::dispatchLocked(const TimerPtr &t)
{
    SharedState &s = *state;
    t->queued = true;
    s.m_runQueue.push_back(t);
    s.provideWorkerLocked();
}

void TimerQueue::Impl::schedulerLoop()
{
    nameThisThread("kestrel-timer");
    SharedState &s = *state;
    std::unique_lock lock(s.m_mutex);
    while (!s.m_stopping) {
        s.joinRetiredLocked();
        if (s.m_schedule.empty()) {
            s.m_schedulerWake.wait(lock);
            continue;
        }
        const auto [due, handle] = *s.m_schedule.begin();
        const Clock::time_point now = Clock::now();
        if (due > now) {
            s.m_schedulerWake.wait_until(lock, due);
            continue;
        }
        s.m_schedule.erase(s.m_schedule.begin());
        const TimerPtr t = s.m_timers.at(handle);
        if (!t->queued && !t->running)
            dispatchLocked(t);
        if (t->period > Clock::duration::zero()) {
            // Keep the phase; ticks the scheduler could not honour in time are dropped, not bunched.
            Clock::time_point next = due + t->period;
            if (next <= now)
                next += ((now - next) / t->period + 1) * t->period;
            t->due = next;
            s.m_schedule.emplace(next, handle);
        }
    }
}

TimerQueue &TimerQueue::instance()
{
    static TimerQueue queue;
    return queue;
}

TimerQueue::TimerQueue(std::chrono::milliseconds idleLimit)
    : d(new Impl)
{
    d->state->m_idleLimit = std::max(idleLimit, std::chrono::milliseconds(1));
    d->scheduler = std::thread(&Impl::schedulerLoop, d);
}

TimerQueue::~TimerQueue()
{
    std::shared_ptr<SharedState> s = d->state;
    std::map<TimerHandle, TimerPtr> remaining;
    std::deque<TimerPtr> queued;
    bool allReturned;
    {
        std::unique_lock lock(s->m_mutex);
        s->m_stopping = true;
        remaining.swap(s->m_timers);
        for (auto &entry : remaining)
            entry.second->cancelled = true;
        queued.swap(s->m_runQueue);
        s->m_schedule.clear();
        s->m_schedulerWake.notify_all();
        for (WorkerSlot &slot : s->m_slots)
            slot.wake.notify_all();
        allReturned = s->m_callbackDone.wait_for(lock, kShutdownGrace,
                                                 [&] { return s->m_runningCallbacks == 0; });
    }
    d->scheduler.join();
    // No worker starts once m_stopping is set. Workers that retired are joined here too: they
    // have left their loop.
    for (WorkerSlot &slot : s->m_slots) {
        if (!slot.thread.joinable())
            continue;
        if (allReturned)
            slot.thread.join();
        else
            slot.thread.detach();
    }
    // Callbacks that are not running are released here, on the destroying thread; a detached
    // worker keeps its own timer (and the shared state) alive until its callback returns.
    remaining.clear();
    queued.clear();
    delete d;
}

TimerHandle TimerQueue::create(Callback callback, std::chrono::milliseconds due, std::chrono::milliseconds period)
{
    if (!callback)
        return 0;
    auto t = std::make_shared<Timer>();
    t->callback = std::move(callback);
    t->period = std::clamp(period, std::chrono::milliseconds::zero(), kMaxDelay);
    t->due = Clock::now() + std::clamp(due, std::chrono::milliseconds::zero(), kMaxDelay);

    SharedState &s = *d->state;
    std::lock_guard lock(s.m_mutex);
    if (s.m_stopping)
        return 0;
    t->handle = ++s.m_lastHandle;
    s.m_timers.emplace(t->handle, t);
    const bool earliest = s.m_schedule.empty() || t->due < s.m_schedule.begin()->first;
    s.m_schedule.emplace(t->due, t->handle);
    if (earliest)
        s.m_schedulerWake.notify_one();
    return t->handle;
}

void TimerQueue::cancel(TimerHandle handle)
{
    if (handle == 0)
        return;
    SharedState &s = *d->state;
    Callback released;
    {
        std::unique_lock lock(s.m_mutex);
        auto it = s.m_timers.find(handle);
        if (it == s.m_timers.end())
            return;
        TimerPtr t = it->second;
        s.m_timers.erase(it);
        s.m_schedule.erase({t->due, handle});
        t->cancelled = true; // a queued tick is dropped by the worker that takes it
        // From the timer's own callback waiting would never end; the caller is told not to, and
        // is then merely not waited for.
        if (t->running && t->runner == std::this_thread::get_id())
            return;
        s.m_callbackDone.wait(lock, [&] { return !t->running; });
        released = std::move(t->callback);
    }
}

std::size_t TimerQueue::activeCount() const
{
    std::lock_guard lock(d->state->m_mutex);
    return d->state->m_timers.size();
}

std::size_t TimerQueue::workerCount() const
{
    std::lock_guard lock(d->state->m_mutex);
    return d->state->m_workerCount;
}

} // namespace kestrel

#include "platform/timer_queue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

// One scheduler thread keeps the due times; callbacks run on a pool of worker threads. Login
// and reconnect callbacks block on the network for seconds, so a fixed small pool would let a
// few stuck devices delay every other timer: the pool grows whenever a tick is handed over and
// no worker is idle, up to kMaxWorkers. Ticks wait in one FIFO, so when the cap is reached every
// timer is served in turn rather than some starving. A timer has at most one entry in that FIFO
// (a tick due while one is queued or running is skipped), so the FIFO never outgrows the number
// of timers.
//
// Threads: "kestrel-timer" (scheduler) and "kestrel-tq-N" (workers), started by the queue and
// stopped by its destructor. Callbacks never run with m_mutex held.

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxWorkers = 64;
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

} // namespace

// Shared by the queue and its threads; outlives the queue while a detached worker still runs.
struct SharedState {
    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_schedulerWake;
    std::condition_variable m_workerWake;
    std::condition_variable m_callbackDone; // a callback returned; cancel() and shutdown wait on it

    std::map<TimerHandle, TimerPtr> m_timers;
    std::set<std::pair<Clock::time_point, TimerHandle>> m_schedule;
    std::deque<TimerPtr> m_runQueue;
    TimerHandle m_lastHandle = 0;
    std::size_t m_workerCount = 0;
    std::size_t m_idleWorkers = 0;
    std::size_t m_runningCallbacks = 0;
    bool m_stopping = false;
};

struct TimerQueue::Impl {
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    std::thread scheduler;
    std::vector<std::thread> workers; // appended under state->m_mutex

    void schedulerLoop();
    static void workerLoop(std::shared_ptr<SharedState> s, std::size_t index);
    void dispatchLocked(const TimerPtr &t);
};

void TimerQueue::Impl::workerLoop(std::shared_ptr<SharedState> s, std::size_t index)
{
    char name[16];
    std::snprintf(name, sizeof name, "kestrel-tq-%zu", index);
    nameThisThread(name);

    std::unique_lock lock(s->m_mutex);
    for (;;) {
        while (s->m_runQueue.empty() && !s->m_stopping) {
            ++s->m_idleWorkers;
            s->m_workerWake.wait(lock);
            --s->m_idleWorkers;
        }
        if (s->m_stopping)
            return;
        TimerPtr t = std::move(s->m_runQueue.front());
        s->m_runQueue.pop_front();
        t->queued = false;
        if (t->cancelled)
            continue;
        t->running = true;
        t->runner = std::this_thread::get_id();
        ++s->m_runningCallbacks;
        lock.unlock();
        t->callback();
        lock.lock();
        // A one-shot timer is finished once its callback has returned.
        if (t->period == Clock::duration::zero() && !t->cancelled) {
            t->cancelled = true;
            s->m_timers.erase(t->handle);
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
        --s->m_runningCallbacks;
        s->m_callbackDone.notify_all();
    }
}

void TimerQueue::Impl::dispatchLocked(const TimerPtr &t)
{
    SharedState &s = *state;
    t->queued = true;
    s.m_runQueue.push_back(t);
    s.m_workerWake.notify_one();
    if (s.m_runQueue.size() > s.m_idleWorkers && s.m_workerCount < kMaxWorkers) {
        std::size_t index = s.m_workerCount++;
        workers.emplace_back(&Impl::workerLoop, state, index);
    }
}

void TimerQueue::Impl::schedulerLoop()
{
    nameThisThread("kestrel-timer");
    SharedState &s = *state;
    std::unique_lock lock(s.m_mutex);
    while (!s.m_stopping) {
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

TimerQueue::TimerQueue()
    : d(new Impl)
{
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
        s->m_workerWake.notify_all();
        allReturned = s->m_callbackDone.wait_for(lock, kShutdownGrace,
                                                 [&] { return s->m_runningCallbacks == 0; });
    }
    d->scheduler.join();
    // No worker can start now: only the scheduler spawns them.
    for (std::thread &w : d->workers) {
        if (allReturned)
            w.join();
        else
            w.detach();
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

} // namespace kestrel

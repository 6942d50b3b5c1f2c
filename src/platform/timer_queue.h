#pragma once
// The process's default timer queue: periodic timers whose callbacks run on worker threads.
// Callbacks of different timers may run at the same time; one timer's callbacks never overlap
// (a tick that falls due while the previous one still runs is skipped). Cancelling waits until
// a callback that is already running has returned, so the callback's object may be freed right
// after cancel() returns. The worker threads grow with the callbacks running at once and shrink
// again once they have been idle for the idle limit.

#include <chrono>
#include <cstdint>
#include <functional>

namespace kestrel {

/// 0 is "no timer".
using TimerHandle = std::uint64_t;

class TimerQueue {
public:
    using Callback = std::function<void()>;

    /// The process-wide queue (created on first use, stopped at exit).
    static TimerQueue &instance();

    /// Starts a timer first due after `due`, then every `period` (0 = once). Thread-safe.
    TimerHandle create(Callback callback, std::chrono::milliseconds due, std::chrono::milliseconds period);

    /// Stops the timer and waits for a running callback of it to return. Must not be called from
    /// that timer's own callback, nor while holding a lock that the callback takes. Unknown or
    /// 0 handles are ignored.
    void cancel(TimerHandle handle);

    /// Number of live timers (diagnostics and tests).
    std::size_t activeCount() const;

    /// Number of worker threads (diagnostics and tests).
    std::size_t workerCount() const;

    /// How long a worker beyond the first few may stay idle before it leaves.
    static constexpr std::chrono::milliseconds kDefaultIdleLimit{20000};

    explicit TimerQueue(std::chrono::milliseconds idleLimit = kDefaultIdleLimit);
    ~TimerQueue();
    TimerQueue(const TimerQueue &) = delete;
    TimerQueue &operator=(const TimerQueue &) = delete;

private:
    struct Impl;
    Impl *d;
};

} // namespace kestrel

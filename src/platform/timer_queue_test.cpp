#include "platform/timer_queue.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kestrel::TimerHandle;
using kestrel::TimerQueue;
using Clock = std::chrono::steady_clock;

namespace {

// Generous bound for anything that should happen within a few periods; only a broken queue
// (or a badly overloaded machine) reaches it.
constexpr auto kPatience = 10s;

// State shared between a test and its callbacks: a lock, a wake-up and whatever the test records.
class Probe {
public:
    template <typename F>
    void update(F &&f)
    {
        {
            std::lock_guard lock(m_mutex);
            f();
        }
        m_changed.notify_all();
    }

    template <typename Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, pred);
    }

    template <typename F>
    auto read(F &&f)
    {
        std::lock_guard lock(m_mutex);
        return f();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// A gate the test opens; callbacks wait at it.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// For states no callback announces (a one-shot timer is removed after its callback returned).
template <typename Pred>
bool pollUntil(Pred pred)
{
    const auto deadline = Clock::now() + kPatience;
    while (!pred() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pred();
}

struct TickLog {
    Probe probe;
    std::vector<Clock::time_point> ticks; // guarded by probe
};

} // namespace

TEST(TimerQueue, FirstTickAfterDueThenEveryPeriod)
{
    struct Row {
        const char *name;
        std::chrono::milliseconds due;
        std::chrono::milliseconds period;
        std::size_t ticks;
    };
    const Row rows[] = {
        {"immediate_then_periodic", 0ms, 20ms, 5},
        {"delayed_then_periodic", 120ms, 30ms, 4},
        {"one_shot", 80ms, 0ms, 1},
    };
    TimerQueue queue;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TickLog log;
        const Clock::time_point start = Clock::now();
        const TimerHandle h = queue.create(
            [&log] { log.probe.update([&] { log.ticks.push_back(Clock::now()); }); }, row.due, row.period);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(log.probe.waitUntil([&] { return log.ticks.size() >= row.ticks; }));
        queue.cancel(h);
        const auto ticks = log.probe.read([&] { return log.ticks; });
        EXPECT_GE(ticks.front() - start, row.due);
        EXPECT_LT(ticks.front() - start, row.due + 2s);
        for (std::size_t i = 1; i < ticks.size(); ++i) {
            // Ticks keep the phase of the first due time, whenever a callback actually started.
            // Never early; lateness is bounded loosely, the machine may be busy.
            const auto planned = row.due + i * row.period;
            EXPECT_GE(ticks[i] - start, planned) << "tick " << i;
            EXPECT_LT(ticks[i] - start, planned + 2s) << "tick " << i;
        }
    }
}

TEST(TimerQueue, OneShotFiresOnceAndThenIsGone)
{
    TimerQueue queue;
    Probe probe;
    int oneShotTicks = 0;
    int witnessTicks = 0;
    const TimerHandle once = queue.create([&] { probe.update([&] { ++oneShotTicks; }); }, 10ms, 0ms);
    const TimerHandle witness = queue.create([&] { probe.update([&] { ++witnessTicks; }); }, 10ms, 10ms);
    // Many witness periods later the one-shot timer has fired exactly once and is no longer live.
    ASSERT_TRUE(probe.waitUntil([&] { return witnessTicks >= 10 && oneShotTicks >= 1; }));
    EXPECT_EQ(probe.read([&] { return oneShotTicks; }), 1);
    ASSERT_TRUE(pollUntil([&] { return queue.activeCount() == 1; }));
    queue.cancel(once); // finished: a no-op
    queue.cancel(witness);
    EXPECT_EQ(queue.activeCount(), 0u);
}

// While a callback is blocked, the ticks that fall due are skipped: no second invocation of
// the same timer starts, and none are bunched up afterwards.
TEST(TimerQueue, TicksDueWhileCallbackRunsAreSkipped)
{
    TimerQueue queue;
    Probe probe;
    Gate gate;
    int calls = 0;
    int inside = 0;
    int maxInside = 0;
    int witnessTicks = 0;
    const TimerHandle slow = queue.create(
        [&] {
            probe.update([&] {
                ++calls;
                maxInside = std::max(maxInside, ++inside);
            });
            if (probe.read([&] { return calls; }) == 1)
                gate.wait();
            probe.update([&] { --inside; });
        },
        0ms, 5ms);
    const TimerHandle witness = queue.create([&] { probe.update([&] { ++witnessTicks; }); }, 5ms, 5ms);

    ASSERT_TRUE(probe.waitUntil([&] { return calls == 1; }));
    const int witnessAtStart = probe.read([&] { return witnessTicks; });
    // Twenty of the slow timer's periods pass while its first callback is held.
    ASSERT_TRUE(probe.waitUntil([&] { return witnessTicks >= witnessAtStart + 20; }));
    EXPECT_EQ(probe.read([&] { return calls; }), 1);
    gate.open();
    ASSERT_TRUE(probe.waitUntil([&] { return calls >= 4; }));
    queue.cancel(slow);
    queue.cancel(witness);
    EXPECT_EQ(probe.read([&] { return maxInside; }), 1);
}

TEST(TimerQueue, CallbacksOfDifferentTimersRunAtTheSameTime)
{
    TimerQueue queue;
    Probe probe;
    int entered = 0;
    int sawBoth = 0;
    auto meet = [&] {
        probe.update([&] { ++entered; });
        // Each waits for the other: only concurrent callbacks can both succeed.
        if (probe.waitUntil([&] { return entered >= 2; }))
            probe.update([&] { ++sawBoth; });
    };
    const TimerHandle a = queue.create(meet, 0ms, 0ms);
    const TimerHandle b = queue.create(meet, 0ms, 0ms);
    ASSERT_TRUE(probe.waitUntil([&] { return sawBoth == 2; }));
    queue.cancel(a);
    queue.cancel(b);
}

// cancel() returns only after the running callback has returned, so the object the callback
// uses may be destroyed right away. The callback is held by a third party (the gate), not by
// the canceller, which must simply wait.
TEST(TimerQueue, CancelWaitsForRunningCallback)
{
    struct Device {
        std::atomic<int> finishedCalls{0};
    };
    TimerQueue queue;
    Probe probe;
    Gate gate;
    bool entered = false;
    bool cancelReturned = false;
    auto device = std::make_unique<Device>();
    Device *raw = device.get();
    const TimerHandle h = queue.create(
        [&probe, &gate, &entered, raw] {
            probe.update([&] { entered = true; });
            gate.wait();
            raw->finishedCalls.fetch_add(1);
        },
        0ms, 10ms);
    ASSERT_TRUE(probe.waitUntil([&] { return entered; }));

    int finishedWhenCancelReturned = -1;
    std::thread canceller([&] {
        queue.cancel(h);
        const int finished = raw->finishedCalls.load();
        device.reset();
        probe.update([&] {
            finishedWhenCancelReturned = finished;
            cancelReturned = true;
        });
    });
    EXPECT_FALSE(probe.waitUntil([&] { return cancelReturned; }, 100ms));
    gate.open();
    ASSERT_TRUE(probe.waitUntil([&] { return cancelReturned; }));
    canceller.join();
    EXPECT_EQ(finishedWhenCancelReturned, 1);
    EXPECT_EQ(queue.activeCount(), 0u);
}

TEST(TimerQueue, CancelledTimerNeverFiresAgain)
{
    TimerQueue queue;
    Probe probe;
    int ticks = 0;
    int witnessTicks = 0;
    const TimerHandle h = queue.create([&] { probe.update([&] { ++ticks; }); }, 0ms, 5ms);
    const TimerHandle witness = queue.create([&] { probe.update([&] { ++witnessTicks; }); }, 5ms, 5ms);
    ASSERT_TRUE(probe.waitUntil([&] { return ticks >= 3; }));
    queue.cancel(h);
    const int ticksAtCancel = probe.read([&] { return ticks; });
    const int witnessAtCancel = probe.read([&] { return witnessTicks; });
    ASSERT_TRUE(probe.waitUntil([&] { return witnessTicks >= witnessAtCancel + 10; }));
    EXPECT_EQ(probe.read([&] { return ticks; }), ticksAtCancel);
    queue.cancel(witness);
}

TEST(TimerQueue, CancelOfUnknownHandleIsIgnored)
{
    TimerQueue queue;
    Probe probe;
    int ticks = 0;
    const TimerHandle live = queue.create([&] { probe.update([&] { ++ticks; }); }, 0ms, 5ms);
    const TimerHandle gone = queue.create([] {}, 1h, 1h);
    queue.cancel(gone);

    struct Row {
        const char *name;
        TimerHandle handle;
    };
    const Row rows[] = {
        {"zero", 0},
        {"already_cancelled", gone},
        {"never_issued", live + 1000},
        {"largest", ~TimerHandle{0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        queue.cancel(row.handle);
        EXPECT_EQ(queue.activeCount(), 1u);
    }
    const int before = probe.read([&] { return ticks; });
    EXPECT_TRUE(probe.waitUntil([&] { return ticks >= before + 2; }));
    queue.cancel(live);
}

TEST(TimerQueue, HandlesAreNonzeroAndNeverReused)
{
    TimerQueue queue;
    std::set<TimerHandle> seen;
    for (int i = 0; i < 200; ++i) {
        const TimerHandle h = queue.create([] {}, 1h, 0ms);
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " issued twice";
        if (i % 2 == 0)
            queue.cancel(h);
    }
    EXPECT_EQ(queue.activeCount(), 100u);
}

TEST(TimerQueue, ExtremeDelaysAreAccepted)
{
    TimerQueue queue;
    Probe probe;
    int ticks = 0;
    const TimerHandle far = queue.create([] {}, std::chrono::milliseconds::max(), std::chrono::milliseconds::max());
    const TimerHandle negative = queue.create([&] { probe.update([&] { ++ticks; }); }, -5ms, -5ms);
    ASSERT_NE(far, 0u);
    // A negative due time means now; a negative period means once.
    ASSERT_TRUE(probe.waitUntil([&] { return ticks == 1; }));
    ASSERT_TRUE(pollUntil([&] { return queue.activeCount() == 1; }));
    queue.cancel(negative);
    queue.cancel(far);
    EXPECT_EQ(queue.activeCount(), 0u);
}

TEST(TimerQueue, EmptyCallbackIsRefused)
{
    TimerQueue queue;
    EXPECT_EQ(queue.create(TimerQueue::Callback{}, 0ms, 10ms), 0u);
    EXPECT_EQ(queue.activeCount(), 0u);
}

TEST(TimerQueue, ThousandTimersAllFire)
{
    constexpr int kTimers = 1000;
    TimerQueue queue;
    Probe probe;
    std::vector<int> ticks(kTimers, 0);
    int timersWithTwoTicks = 0;
    std::vector<TimerHandle> handles;
    for (int i = 0; i < kTimers; ++i) {
        handles.push_back(queue.create(
            [&, i] {
                probe.update([&] {
                    if (++ticks[static_cast<std::size_t>(i)] == 2)
                        ++timersWithTwoTicks;
                });
            },
            std::chrono::milliseconds(i % 50), 50ms));
    }
    EXPECT_EQ(queue.activeCount(), static_cast<std::size_t>(kTimers));
    EXPECT_TRUE(probe.waitUntil([&] { return timersWithTwoTicks == kTimers; }));
    for (TimerHandle h : handles)
        queue.cancel(h);
    EXPECT_EQ(queue.activeCount(), 0u);
}

// Callbacks stuck for a long time (logins to devices that do not answer) hold workers, but the
// other timers keep ticking.
TEST(TimerQueue, BlockedCallbacksDoNotStarveOthers)
{
    constexpr int kBlocked = 24;
    constexpr int kOthers = 200;
    TimerQueue queue;
    Probe probe;
    Gate gate;
    int blockedInside = 0;
    std::vector<int> ticks(kOthers, 0);
    int othersWithThreeTicks = 0;
    std::vector<TimerHandle> handles;
    for (int i = 0; i < kBlocked; ++i) {
        handles.push_back(queue.create(
            [&] {
                probe.update([&] { ++blockedInside; });
                gate.wait();
            },
            0ms, 10ms));
    }
    ASSERT_TRUE(probe.waitUntil([&] { return blockedInside == kBlocked; }));
    for (int i = 0; i < kOthers; ++i) {
        handles.push_back(queue.create(
            [&, i] {
                probe.update([&] {
                    if (++ticks[static_cast<std::size_t>(i)] == 3)
                        ++othersWithThreeTicks;
                });
            },
            0ms, 10ms));
    }
    EXPECT_TRUE(probe.waitUntil([&] { return othersWithThreeTicks == kOthers; }));
    gate.open();
    for (TimerHandle h : handles)
        queue.cancel(h);
}

namespace {

int threadsOfThisProcess()
{
    int n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// Starts `count` one-shot timers whose callbacks all wait until every one of them has started,
// so `count` workers must run at once.
void burst(TimerQueue &queue, int count)
{
    Probe probe;
    Gate gate;
    int inside = 0;
    const std::size_t before = queue.activeCount();
    for (int i = 0; i < count; ++i) {
        queue.create(
            [&] {
                probe.update([&] { ++inside; });
                gate.wait();
            },
            0ms, 0ms);
    }
    ASSERT_TRUE(probe.waitUntil([&] { return inside == count; }));
    EXPECT_GE(queue.workerCount(), static_cast<std::size_t>(count));
    gate.open();
    // The one-shots are gone once their callbacks have returned.
    ASSERT_TRUE(pollUntil([&] { return queue.activeCount() == before; }));
}

} // namespace

// After a burst of blocked callbacks the pool goes back to a few workers, even while hundreds of
// timers falling due together keep ticking all along (quick callbacks need no more workers, so
// the others reach their idle limit), and the threads really end. The pool grows again for the
// next burst.
TEST(TimerQueue, PoolShrinksAfterABurstWhileTicksGoOn)
{
    constexpr int kBurst = 24;
    constexpr int kSteady = 100;
    TimerQueue queue(150ms);
    Probe probe;
    int ticks = 0;
    std::vector<TimerHandle> steady;
    for (int i = 0; i < kSteady; ++i)
        steady.push_back(queue.create([&] { probe.update([&] { ++ticks; }); }, 0ms, 20ms));
    // The workers the steady ticks need (a slow build may need more than two).
    ASSERT_TRUE(probe.waitUntil([&] { return ticks >= 3 * kSteady; }));
    std::this_thread::sleep_for(300ms);
    const int threadsBefore = threadsOfThisProcess();
    const int workersBefore = int(queue.workerCount());
    const int workersAfter = std::max(workersBefore, 2) + 2;
    ASSERT_LT(workersAfter, kBurst);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        burst(queue, kBurst);
        EXPECT_TRUE(pollUntil([&] { return int(queue.workerCount()) <= workersAfter; }))
            << queue.workerCount() << " workers, " << workersBefore << " before";
        // The threads of the workers that left have ended.
        EXPECT_TRUE(pollUntil([&] { return threadsOfThisProcess() <= threadsBefore + workersAfter - workersBefore; }))
            << threadsOfThisProcess() << " threads, " << threadsBefore << " before";
        // The steady timers kept ticking through the shrink.
        const int seen = probe.read([&] { return ticks; });
        EXPECT_TRUE(probe.waitUntil([&] { return ticks >= seen + 3 * kSteady; }));
    }
    for (TimerHandle h : steady)
        queue.cancel(h);
}

TEST(TimerQueue, DestroyedWithTimersLeftReleasesEveryCallback)
{
    Probe probe;
    int ticks = 0;
    auto captured = std::make_shared<int>(0);
    {
        TimerQueue queue;
        queue.create([&probe, &ticks, captured] { probe.update([&] { ++ticks; }); }, 0ms, 1ms);
        queue.create([captured] {}, 1h, 1h);
        ASSERT_TRUE(probe.waitUntil([&] { return ticks >= 3; }));
    }
    // Nothing of either timer is left to run after the destructor.
    EXPECT_EQ(captured.use_count(), 1);
}

TEST(TimerQueueDeathTest, ProcessQueueStopsCleanlyAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<int> ticks{0};
            TimerQueue &queue = TimerQueue::instance();
            for (int i = 0; i < 50; ++i)
                queue.create([] { ticks.fetch_add(1); }, 0ms, 1ms);
            queue.create([] {}, 1h, 1h);
            const auto deadline = Clock::now() + kPatience;
            while (ticks.load() < 100 && Clock::now() < deadline)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A callback stuck at exit (a login to a device that never answers) neither hangs nor crashes
// the process: the queue waits a short grace period and leaves the worker behind.
TEST(TimerQueueDeathTest, ProcessQueueExitsWhileACallbackIsStuck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Leaked on purpose: the stuck worker still waits on them while the process exits.
            auto *probe = new Probe;
            auto *neverOpened = new Gate;
            auto *entered = new bool(false);
            TimerQueue::instance().create(
                [=] {
                    probe->update([=] { *entered = true; });
                    neverOpened->wait();
                },
                0ms, 10ms);
            if (!probe->waitUntil([=] { return *entered; }))
                std::exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

#include "platform/memory_release.h"

#include "platform/timer_queue.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace kestrel {
namespace {

std::atomic<bool> g_pending{false};
std::atomic<unsigned> g_done{0};

} // namespace

void releaseFreeMemorySoon()
{
    if (g_pending.exchange(true))
        return;
    const TimerHandle handle = TimerQueue::instance().create(
        [] {
            // Cleared first: a request made while the trim runs gets a trim of its own.
            g_pending = false;
            malloc_trim(0);
            ++g_done;
        },
        std::chrono::milliseconds::zero(), std::chrono::milliseconds::zero());
    if (handle == 0)
        g_pending = false; // the queue is stopping: the process is about to end anyway
}

unsigned releasesDone()
{
    return g_done.load();
}

void limitMallocArenas()
{
    mallopt(M_ARENA_MAX, kMallocArenas);
}

} // namespace kestrel

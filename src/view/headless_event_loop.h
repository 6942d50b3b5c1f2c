#pragma once
// The event loop of a screen without widgets: view timers kept as due times, a wake-up for the
// mailbox, and runUntil/pump, which deliver the core loop's mailbox and due timer ticks on the
// calling thread (the user-interface thread of the CLI and of tests). wake() is thread-safe;
// everything else runs on that thread. HeadlessScreen builds the rest of a screen on it.

#include "operations/screen.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace kestrel {

class CoreLoop;

class HeadlessEventLoop : public Screen {
public:
    /// The loop whose mailbox and timer ticks pump() delivers; none: pump() does nothing.
    void deliverTo(CoreLoop *loop) { m_loop = loop; }

    // Screen
    void startTimer(int id, std::chrono::milliseconds period) override;
    void stopTimer(int id) override;
    void wake() override;
    void waitFor(Completion &completion) override;

    /// Runs the event loop until `done` returns true or `timeout` passes. Returns done().
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout);
    /// Delivers what is due now (mailbox, then timers) without waiting.
    void pump();
    bool timerRunning(int id) const { return m_timers.count(id) != 0; }

private:
    struct Timer {
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
    };

    CoreLoop *m_loop = nullptr;
    std::map<int, Timer> m_timers;
    std::mutex m_wakeLock;
    std::condition_variable m_wakeCv;
    bool m_woken = false;
};

} // namespace kestrel

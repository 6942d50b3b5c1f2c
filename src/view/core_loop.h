#pragma once
// The core's event loop without a screen of its own: the mailbox, the held timer ticks, the
// view timers and the net-protocol notify target, and the busy flag that holds them while a
// command or a handler runs. post() and postFromLibrary() are thread-safe; everything else runs
// on the user-interface thread.
//
// While a command or handler runs (busy()), posted messages and timer ticks are held: messages
// in posting order, then ticks in the order they fell due, each queue looked at again after
// every piece of work. A restarted or stopped timer drops its held tick. Every screen hands its
// timer ticks to timerFired and calls dispatchPosted when woken. What a message or a tick runs
// is the handler's business (view/command_router.h).

#include "netprotocol/net_events.h"
#include "operations/core_messages.h"
#include "operations/screen.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrel {

class CoreLoop final : public CoreServices {
public:
    /// Runs what the loop delivers, one piece at a time, on the user-interface thread.
    class Handler {
    public:
        virtual void handleMessage(CoreMessage &message) = 0;
        virtual void handleTimer(int id) = 0;

    protected:
        ~Handler() = default;
    };

    /// `handler` may be constructed after the loop; it is first used when work is delivered.
    CoreLoop(Screen &screen, Handler &handler);
    CoreLoop(const CoreLoop &) = delete;
    CoreLoop &operator=(const CoreLoop &) = delete;

    // Posting (thread-safe).
    void post(CoreMessage message) override;
    /// Posts a message as the net-protocol library does through the notify target; the family
    /// layer turns it into an event value at once (netprotocol/net_events.h).
    void postFromLibrary(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    PeltWindow notifyTarget() override { return m_netEvents.window(); }
    /// Called for every SearchProgress posted, on the posting thread, instead of holding it;
    /// it must only queue work for the user-interface thread. Empty: nobody shows the search.
    void setSearchProgressListener(std::function<void()> listener);

    // Delivery, on the user-interface thread.
    /// Runs `command` as busy, then handles the work held meanwhile.
    void runCommand(const std::function<void()> &command);
    /// Handles every held message in posting order, then held timer ticks. Does nothing while
    /// a command runs (they are handled when it returns).
    void dispatchPosted();
    /// A view timer fired. While a command runs, the tick is held and handled after it.
    void timerFired(int id);
    /// Holds a tick of view timer `id` that fell due while a command or a wait ran.
    void holdTimerTick(int id);
    void startViewTimer(int id, std::chrono::milliseconds period) override;
    void stopViewTimer(int id) override;
    /// True while messages or timer ticks wait to be handled.
    bool hasHeldWork() const;
    /// True while a command (or a handler) runs on the user-interface thread.
    bool busy() const { return m_busy; }

private:
    Screen &m_screen;
    Handler &m_handler;
    NetEventTarget m_netEvents; ///< the notify target the second family posts to
    bool m_busy = false;

    std::mutex m_progressLock; ///< taken alone; guards the listener while it is called
    std::function<void()> m_progressListener;

    mutable std::mutex m_mailboxLock;
    std::deque<CoreMessage> m_mailbox;
    std::deque<int> m_heldTicks; ///< timer ids in the order their ticks fell due
};

} // namespace kestrel

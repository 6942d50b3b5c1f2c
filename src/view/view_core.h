#pragma once
// The device view without widgets: the mailbox, the view timers and the routing of commands,
// posted messages and timer ticks to the operations, which it owns with the device table. All of
// it runs on the user-interface thread except post(). The screen (Qt view, CLI or test fake)
// supplies cells, fields, boxes, timers and blocking waits.
//
// Event discipline: every change of device state happens in a handler run on the user-interface
// thread, one at a time. While a command or handler runs (busy()), posted messages and timer
// ticks are held: messages in posting order, then ticks in the order they fell due, each queue
// looked at again after every piece of work. A restarted or stopped timer drops its held tick.
// Every screen hands its timer ticks to timerFired and calls dispatchPosted when woken.
//
// Threads (who starts, who stops, what they touch):
//   kestrel-bcast    - the broadcast cycle's receiver (operations/broadcast_cycle.h): one per
//                      cycle, joined when the cycle closes. Appends to the table under its
//                      lock (search; with live rows it also posts SearchProgress in batches) or
//                      posts ConfigReply.
//   kestrel-connect  - one per chosen device while connecting; joined before connect returns.
//   vardasdk-event   - started by QZ_SDVR_Init, joined by QZ_SDVR_Cleanup. Hands alarms to the
//                      alarm inbox (table lock) and posts SdkConnectionLost.
//   net library      - started by NetProtocolInit, joined by NetProtocolCleanup. Post through
//                      the notify target; run NetEventCallback (atomic flag).
//   kestrel-timer, -tq-N - the timer queue (platform/timer_queue.h): relogin ticks (device
//                      lock) and reconnect runs (session lock), the latter posting NetReconnected.
// Lock order: the table lock before a device's own lock or session lock; never the reverse, and
// never a timer cancel, logout or destroy while holding the table lock.

#include "operations/address_change.h"
#include "operations/alarm_inbox.h"
#include "operations/batch_dispatcher.h"
#include "operations/broadcast_cycle.h"
#include "operations/config_results.h"
#include "operations/connections.h"
#include "operations/core_messages.h"
#include "operations/device_rows.h"
#include "operations/dhcp_switch.h"
#include "operations/format_progress.h"
#include "operations/refresh.h"
#include "operations/screen.h"
#include "registry/device_table.h"
#include "sdk/qz_device_data.h"
#include "view/messages.h"

#include <peltnetprotocol.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrel {

class ViewCore final : public CoreServices, public SdkEventSink {
public:
    explicit ViewCore(Screen &screen);
    ~ViewCore();
    ViewCore(const ViewCore &) = delete;
    ViewCore &operator=(const ViewCore &) = delete;

    /// Test hook: unit tests outside the project's network namespaces call this so that a
    /// broadcast cycle reached by mistake aborts the test instead of sending anything.
    static void forbidBroadcastCycles() { BroadcastCycle::forbid(); }

    // Lifecycle.
    /// Sets the title, inserts the eleven columns if missing, and refreshes.
    void initialUpdate();
    /// The window goes: the net search ends, every device is logged out, the table emptied.
    void windowDestroyed();

    // Commands (ids of view/messages.h).
    void onCommand(int id);
    bool isCommandEnabled(int id) const;
    /// Test hook: the enable rules see a cycle open or a format running (or not) whatever the
    /// operations say; nullopt gives the decision back to them.
    void pretendForEnableRules(std::optional<bool> cycleOpen, std::optional<bool> formatBusy)
    {
        m_pretendCycleOpen = cycleOpen;
        m_pretendFormatBusy = formatBusy;
    }
    /// Column title click.
    void onColumnClick(int column);

    // Mailbox and timers. post() is thread-safe; the rest runs on the user-interface thread.
    void post(CoreMessage message) override;
    /// Posts a message as the net-protocol library does through the notify target; the family
    /// layer turns it into an event value at once (netprotocol/net_events.h).
    void postFromLibrary(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
    /// Handles every held message in posting order, then held timer ticks. Does nothing while
    /// a command runs (they are handled when it returns).
    void dispatchPosted();
    /// A view timer fired. While a command runs, the tick is held and handled after it.
    void timerFired(int id);
    /// Holds a tick of view timer `id` that fell due while a command or a wait ran.
    void holdTimerTick(int id);
    void startViewTimer(int id, std::chrono::milliseconds period) override;
    void stopViewTimer(int id) override;
    PeltWindow notifyTarget() override { return m_netEvents.window(); }
    PeltWindow window() { return m_netEvents.window(); }
    /// True while messages or timer ticks wait to be handled.
    bool hasHeldWork() const;
    /// True while a command (or a handler) runs on the user-interface thread.
    bool busy() const { return m_busy; }

    /// A screen that shows the search as it runs: `listener` is called whenever a
    /// SearchProgress is posted, on the posting thread (the receiver's among them), and must
    /// only queue work for the user-interface thread. It turns on the refresh's live rows; none
    /// turns them off. Not held like other messages: it changes nothing but what is shown.
    void setSearchProgressListener(std::function<void()> listener);
    /// The listener's queued work, on the user-interface thread (also while the refresh waits
    /// for its cycle): takes in the replies received so far and says how far the search has come.
    /// The rows are rebuilt only while no command runs.
    Refresh::Progress takeInSearchReplies() { return m_refresh.takeInReplies(!m_busy); }

    /// Ends a running broadcast cycle's wait at once (the window is closing).
    void stopRunningCycle() { m_cycle.stop(); }
    bool cycleIdle() const { return m_cycle.idle(); }

    Screen &screen() { return m_screen; }
    DeviceTable &table() { return m_table; }
    DeviceRows &rows() { return m_rows; }
    BroadcastCycle &cycle() { return m_cycle; }
    Refresh &refresh() { return m_refresh; }
    Connections &connections() { return m_connections; }
    ConfigResults &results() { return m_results; }
    AddressChange &addressChange() { return m_addressChange; }
    BatchDispatcher &batch() { return m_batch; }
    const FormatProgress &format() const { return m_format; }
    AlarmInbox &alarms() { return m_alarms; }

    // vardasdk's callback (its event thread).
    void sdkAlarmFlags(std::int32_t loginHandle, const std::uint8_t *flags) override;
    void sdkConnectionLost(std::int32_t loginHandle) override;

private:
    void handleMessage(CoreMessage &message);
    void handleTimer(int id);
    void beginCommand();
    void endCommand();


    Screen &m_screen;
    NetEventTarget m_netEvents; ///< the notify target the second family posts to
    bool m_busy = false;
    bool m_destroyed = false;
    std::optional<bool> m_pretendCycleOpen;
    std::optional<bool> m_pretendFormatBusy;

    std::mutex m_progressLock; ///< taken alone; guards the listener while it is called
    std::function<void()> m_progressListener;

    mutable std::mutex m_mailboxLock;
    std::deque<CoreMessage> m_mailbox;
    std::deque<int> m_heldTicks; ///< timer ids in the order their ticks fell due

    std::mutex m_tableLock;
    DeviceTable m_table{m_tableLock};
    AlarmInbox m_alarms{m_table};
    DeviceRows m_rows{m_table, m_screen, m_alarms};
    BroadcastCycle m_cycle{m_table, m_screen, *this};
    Connections m_connections{m_table, m_screen, *this, m_rows};
    Refresh m_refresh{m_table, m_screen, *this, m_cycle, m_connections, m_rows};
    ConfigResults m_results{m_table, m_rows};
    AddressChange m_addressChange{m_table, m_screen, m_cycle, m_results, m_rows, m_connections};
    DhcpSwitch m_dhcp{m_screen, m_cycle, m_results, m_connections};
    FormatProgress m_format{m_table, m_screen, *this, m_rows};
    BatchDispatcher m_batch{m_screen, m_rows, m_dhcp, m_format};
};

} // namespace kestrel

#pragma once
// The device view without widgets: it owns the device table and the operations and wires them
// to the loop (view/core_loop.h: mailbox, held ticks, view timers, notify target), to the router
// (view/command_router.h: what each command, message and tick runs, and the enable rules) and
// to vardasdk's callback (view/sdk_event_relay.h). All of it runs on the user-interface thread
// except post() and postFromLibrary(). The screen (Qt view, CLI or test fake) supplies cells,
// fields, boxes, timers and blocking waits.
//
// Event discipline: every change of device state happens in a handler run on the user-interface
// thread, one at a time. While a command or handler runs (loop().busy()), posted messages and
// timer ticks are held (see view/core_loop.h). Every screen hands its timer ticks to
// loop().timerFired and calls loop().dispatchPosted when woken.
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
#include "view/command_router.h"
#include "view/core_loop.h"
#include "view/messages.h"
#include "view/sdk_event_relay.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace kestrel {

class ViewCore final {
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

    /// Runs command `id` (view/messages.h) unless a command runs or the command is disabled.
    void onCommand(int id) { m_router.onCommand(id); }
    /// Thread-safe: queues `message` for the user-interface thread.
    void post(CoreMessage message) { m_loop.post(std::move(message)); }
    /// Thread-safe: posts as the net-protocol library does through the notify target.
    void postFromLibrary(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
    {
        m_loop.postFromLibrary(message, wParam, lParam);
    }

    /// A screen that shows the search as it runs: `listener` is called whenever a
    /// SearchProgress is posted, on the posting thread (the receiver's among them), and must
    /// only queue work for the user-interface thread. It turns on the refresh's live rows; none
    /// turns them off. Not held like other messages: it changes nothing but what is shown.
    void setSearchProgressListener(std::function<void()> listener);
    /// The listener's queued work, on the user-interface thread (also while the refresh waits
    /// for its cycle): takes in the replies received so far and says how far the search has come.
    /// The rows are rebuilt only while no command runs.
    Refresh::Progress takeInSearchReplies() { return m_refresh.takeInReplies(!m_loop.busy()); }

    CoreLoop &loop() { return m_loop; }
    CommandRouter &commands() { return m_router; }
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

private:
    Screen &m_screen;
    bool m_destroyed = false;
    CoreLoop m_loop{m_screen, m_router}; ///< hands work to m_router only once it is built

    std::mutex m_tableLock;
    DeviceTable m_table{m_tableLock};
    AlarmInbox m_alarms{m_table};
    DeviceRows m_rows{m_table, m_screen, m_alarms};
    BroadcastCycle m_cycle{m_table, m_screen, m_loop};
    Connections m_connections{m_table, m_screen, m_loop, m_rows};
    Refresh m_refresh{m_table, m_screen, m_loop, m_cycle, m_connections, m_rows};
    ConfigResults m_results{m_table, m_rows};
    AddressChange m_addressChange{m_table, m_screen, m_screen, m_cycle, m_results, m_rows, m_connections};
    DhcpSwitch m_dhcp{m_screen, m_screen, m_cycle, m_results, m_connections};
    FormatProgress m_format{m_table, m_screen, m_loop, m_rows};
    BatchDispatcher m_batch{m_screen, m_rows, m_dhcp, m_format};
    CommandRouter m_router{m_screen, m_loop,
                           {m_cycle, m_refresh, m_addressChange, m_connections, m_batch, m_format, m_rows, m_results}};
    SdkEventRelay m_sdkEvents{m_alarms, m_loop};
};

} // namespace kestrel

#pragma once
// The device view without widgets: it owns the device table and its lock, the broadcast
// cycle's socket and receiver, the refresh state and the mailbox, and routes every command,
// posted message and view timer. All of it runs on the user-interface thread except where a
// member says otherwise. The screen (Qt view, CLI or test fake) supplies cells, fields, boxes,
// timers and blocking waits.
//
// Threads (who starts, who stops, what they touch):
//   BroadcastReceiver        - each broadcast cycle; joined by closeCycle. Appends to the table
//                              under m_tableLock (search mode) or posts WM_CONFIG_REPLY.
//   SearchCompletionWatcher  - each refresh; joined by the next refresh or the destructor.
//                              Reads the two done flags, posts WM_SEARCH_DONE once.
//   connect workers          - ConnectDevices, one per chosen entry; joined before it returns.
//   vardasdk-event           - started by QZ_SDVR_Init, joined by QZ_SDVR_Cleanup. Runs
//                              SdkMessageCallback: copyAlarmFlags (table lock) or post.
//   net library threads      - started by NetProtocolInit, joined by NetProtocolCleanup. Post
//                              through the notify target; run NetEventCallback (atomic flag).
//   kestrel-timer, -tq-N     - the timer queue's scheduler and workers (platform/timer_queue.h):
//                              relogin ticks (device m_lock) and reconnect runs (session lock),
//                              the latter posting WM_NET_RECONNECTED. Cancel waits for a tick.
// Lock order: m_tableLock before a device's m_lock or session lock; never the reverse, and
// never a timer cancel, logout or destroy while holding m_tableLock.

#include "registry/device_table.h"
#include "view/messages.h"
#include "view/screen.h"

#include <peltnetprotocol.h>

#include <QByteArray>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {

struct PostedMessage {
    std::uint32_t id = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

class ViewCore {
public:
    explicit ViewCore(Screen &screen);
    ~ViewCore();
    ViewCore(const ViewCore &) = delete;
    ViewCore &operator=(const ViewCore &) = delete;

    /// The view that vardasdk's callback reports to (the last one constructed and alive).
    static ViewCore *activeView();
    /// Test hook: unit tests outside the project's network namespaces call this so that a
    /// broadcast cycle reached by mistake aborts the test instead of sending anything.
    static void forbidBroadcastCycles();

    // Lifecycle.
    /// Sets the title, inserts the eleven columns if missing, and refreshes.
    void initialUpdate();
    /// WM_DESTROY: DisconnectAll, then ClearTable.
    void windowDestroyed();

    // Commands (toolbar ids of messages.h).
    void onCommand(int id);
    bool isCommandEnabled(int id) const;
    /// Column title click (LVN_COLUMNCLICK).
    void onColumnClick(int column);

    // Mailbox: post() is thread-safe; the rest runs on the user-interface thread.
    void post(std::uint32_t id, std::uintptr_t wParam, std::intptr_t lParam);
    /// Handles every queued message in posting order, then pending timer ticks. Does nothing
    /// while a command runs (they are handled when it returns).
    void dispatchPosted();
    /// A view timer fired. While a command runs, the tick is held and handled after it.
    void timerFired(int id);
    /// Holds a tick of view timer `id` that fell due while a command or a wait ran. Held ticks
    /// are handled in the order they fell due, after the messages queued before them, unless
    /// the timer is restarted or stopped first: a restart begins a new period.
    void holdTimerTick(int id);
    /// Starts or restarts view timer `id` on the screen, dropping a held tick of it.
    void startViewTimer(int id, std::chrono::milliseconds period);
    /// Stops view timer `id` on the screen, dropping a held tick of it.
    void stopViewTimer(int id);
    /// True while messages or timer ticks wait to be handled.
    bool hasHeldWork() const;
    /// True while a command (or a handler) runs on the user-interface thread.
    bool busy() const { return m_busy; }
    /// The notify target handed to the net-protocol library as "window".
    PeltWindow window() { return &m_notifyTarget; }

    // Operations used across the view (public for the screen and tests).
    void OnRefresh();
    /// The refresh without its intake: both searches run and their raw entries stay in the
    /// table (no search-done watcher). For the command line's search.
    void SearchBothFamilies();
    void DisconnectAll();
    void IntakeSearchResults();
    void FillRows();
    /// Writes `text` into cell (row, column) and into the texts of the entry row `row` shows,
    /// so that a rebuild of the rows shows it again.
    void setCell(int row, DeviceColumn column, const QString &text);
    void RefreshStatusColumns();
    void UpdateDeviceCount(int count);
    void ConnectDevices(bool allRows);
    void DeleteDevices();
    void ModifyIp();
    void RunBatchOperation();
    void FormatProgressTick();
    void ApplyConfigResult(void *device, int result, DeviceKind family);
    /// Search cycle of a refresh; returns when the receiver has been quiet (SearchDoneFlag = 1).
    void SearchCycle();
    /// Ends a running broadcast cycle's wait at once (the window is closing). User-interface
    /// thread, also from inside the wait; does nothing outside a cycle.
    void stopRunningCycle();

    /// Copies 128 alarm flags into every SDK device with that login handle (callback thread).
    /// Flags for a handle no device holds yet are kept until its device claims them.
    void copyAlarmFlags(std::int32_t loginHandle, const std::uint8_t *flags);

    bool cycleIdle() const { return m_searchSocket < 0 && !m_receiveThread.joinable(); }
    bool hasSelection() const;
    Screen &screen() { return m_screen; }
    DeviceTable &table() { return m_table; }

    // State named by the device view's design; public so that tests can observe it.
    std::atomic<std::int32_t> SearchDoneFlag{0};
    std::atomic<std::int32_t> NetSearchDoneFlag{0};
    int m_sortMode = 0;
    std::mutex m_tableLock;
    DeviceTable m_table{m_tableLock};
    int m_searchSocket = -1;
    std::thread m_receiveThread;
    ReceiveMode m_receiveMode = ReceiveMode::Search;
    std::uint32_t NextAddress = 0;
    std::uint32_t m_newMask = 0;
    std::uint32_t m_newGateway = 0;
    QByteArray m_userAnsi;
    QByteArray m_passwordAnsi;
    int m_batchCommand = OpNone;
    int m_formatBusy = 0;
    /// One DHCP cycle serves every selected SDK row of a dispatcher run.
    bool m_sdkDhcpCycleDone = false;

    // Counters for tests, the CLI and benchmarks.
    std::atomic<std::uint64_t> m_datagramsReceived{0};
    int m_intakeCount = 0; ///< WM_SEARCH_DONE handled
    /// steady_clock time (ns since its epoch) of the last datagram the receiver took.
    std::atomic<std::int64_t> m_lastDatagramNs{0};
    /// Set by the receiver of the last cycle: its wait ended at the overall limit; the search
    /// kept as many replies as a cycle may and stopped.
    std::atomic<bool> m_cycleEndedByLimit{false};
    std::atomic<bool> m_cycleFull{false};
    /// The net search window closes by this time at the latest (set when a refresh opens it).
    std::chrono::steady_clock::time_point m_netSearchLimitUntil = std::chrono::steady_clock::time_point::max();

private:
    friend class CycleAccess;

    // Message handlers (return values as the routing table gives them).
    std::intptr_t handleMessage(const PostedMessage &message);
    void OnSdkDeviceEvent(std::int32_t loginHandle);
    std::intptr_t OnConfigReply(std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t OnNetSearchResult(std::uintptr_t wParam);
    void OnNetConnectionLost(std::uintptr_t wParam);
    void OnNetReconnected(std::uintptr_t wParam);
    void OnSearchDone();
    void handleTimer(int id);
    void OnNetSearchTick();

    // Broadcast cycle (the view owns one socket and one receiver at a time).
    bool openCycle(ReceiveMode mode, bool showErrors);
    bool sendBroadcast(const QByteArray &packet);
    void waitForReceiver();
    void closeCycle();
    void BroadcastReceiver(Completion *done);
    void startSearchWatcher();
    void SearchCompletionWatcher();

    void applySdkChange(int row, DeviceEntry &entry, const CQZDeviceData &reply, int result);
    void applyNetChange(int row, DeviceEntry &entry, int result);
    void dhcpSwitchRow(DeviceKind kind, void *device, bool enable);
    void runBatchRow(int operation, DeviceKind kind, void *device, int row);
    bool FormatRow(DeviceKind kind, void *device, int row);

    void errorBox(int stringId);
    void beginCommand();
    void endCommand();
    void setFlag(std::atomic<std::int32_t> &flag, std::int32_t value);

    static void postThunk(void *context, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

    Screen &m_screen;
    PeltNotifyTarget m_notifyTarget;
    bool m_busy = false;
    bool m_destroyed = false;

    mutable std::mutex m_mailboxLock;
    std::deque<PostedMessage> m_mailbox;
    std::deque<int> m_heldTicks; ///< timer ids in the order their ticks fell due

    // Watchers of this and earlier refreshes; joined once finished or at destruction.
    std::mutex m_flagLock;
    std::condition_variable m_flagChanged;
    bool m_stopWatchers = false;
    struct Watcher {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Watcher> m_waiterThreads;

    std::unique_ptr<Completion> m_receiverDone;

    /// Alarm flags by login handle that came before any device held the handle (an alarm sent
    /// with the login or relogin reply); taken by the status refresh. Under m_tableLock; a few logins at most.
    static constexpr std::size_t kMaxEarlyAlarms = 64;
    std::map<std::int32_t, std::array<std::uint8_t, 128>> m_earlyAlarms;
    /// Moves kept early alarm flags into `device` (m_tableLock held).
    void claimEarlyAlarms(CQZDeviceData &device);
    int m_cycleStopFd = -1; ///< event that ends the receiver's wait (stopRunningCycle)
    /// steady_clock ns after which the receiver stops waiting, set once everything is sent.
    std::atomic<std::int64_t> m_cycleLimitNs{0};

    /// The device object each row showed after the last FillRows: the selection is carried
    /// over to the same devices by the next one.
    std::vector<const void *> m_rowDevices;
};

} // namespace kestrel

#pragma once
// The broadcast cycle: one UDP socket on port 27156 and one receiver thread at a time. A cycle
// lasts until the receiver has heard nothing for quietCount waits of quietWait (6 s), plus
// addressChangeExtra (3 s) in address-change mode, during which it still reads; every datagram
// and every packet sent restarts the count, and it does not end while the caller is still
// sending (before waitForReplies). Once the
// caller has sent everything, the wait lasts at most searchTimeLimit() (60 s unless set), so that
// a sender that never falls silent cannot hold the cycle open; closing the window ends it at
// once (stop). A cycle keeps the first reply of each device and at most searchLimitPerInterface()
// replies from each network interface (operations/cycle_bounds.h); an interface at that bound no
// longer restarts the quiet.
//
// In search mode the receiver appends each kept reply to the table as a first-family device
// (under the table lock; the user-interface thread waits meanwhile) and, for a screen that shows
// the search as it runs (setLiveSearch), posts a SearchProgress at most every
// kSearchProgressInterval while replies come in. In the two configuration modes it posts each
// answer as a ConfigReply.
//
// Threads: open, send, waitForReplies and close on the user-interface thread; the receiver
// ("kestrel-bcast") is started by open and joined by close. stop is safe from anywhere.

#include "operations/core_messages.h"
#include "operations/cycle_bounds.h"
#include "operations/operation_ids.h"
#include "operations/screen.h"
#include "registry/device_table.h"
#include "transport/datagram_transport.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel {

class BroadcastCycle {
public:
    /// `transport` defaults to the UDP one on the machine's interfaces; tests hand in a fake.
    BroadcastCycle(DeviceTable &table, Screen &screen, CoreServices &core,
                   std::unique_ptr<DatagramTransport> transport = nullptr);
    ~BroadcastCycle();
    BroadcastCycle(const BroadcastCycle &) = delete;
    BroadcastCycle &operator=(const BroadcastCycle &) = delete;

    /// Test hook: unit tests outside the project's network namespaces call this so that a cycle
    /// on the machine's interfaces reached by mistake aborts the test instead of sending anything
    /// (a cycle over a fake transport still runs).
    static void forbid();

    /// Opens the socket and starts the receiver. On failure shows the error box when asked to.
    bool open(ReceiveMode mode, bool showErrors);
    /// Sends one datagram to the whole segment, out of every searched interface or, given its
    /// index, out of one (where the device it is for was found); false when it did not go out.
    bool send(const QByteArray &packet, unsigned interfaceIndex = 0);
    /// send(), and copies of it out of every interface by the receiver thread, `repeats` in
    /// all, `gap` apart: one lost request must not cost the whole segment. Replies to every
    /// copy are taken; the cycle keeps the first per device.
    bool sendRepeated(const QByteArray &packet, int repeats, std::chrono::milliseconds gap);
    /// Everything is sent: blocks the user-interface thread (which keeps painting) until the
    /// receiver ends.
    void waitForReplies();
    /// Joins the receiver and closes the socket.
    void close();
    /// Ends a running cycle's wait at once (the window is closing). Does nothing outside a cycle.
    void stop();
    bool idle() const { return !m_open && !m_receiver.joinable(); }
    /// The MACs of the devices that answered the last configuration cycle, each once. Written
    /// by the receiver; read only after close().
    const std::vector<MacAddress> &answered() const { return m_answered; }

    /// One search cycle: open, send the request, wait, close. Warns, naming them, when
    /// interfaces had more devices answering than the search may list from each.
    void searchCycle();
    /// The interfaces that turned devices away in the last cycle, in the order they first did.
    /// Written by the receiver; read only after close().
    const std::vector<unsigned> &cappedInterfaces() const { return m_capped; }

    /// Search cycles post SearchProgress as replies are kept (off: a search posts nothing).
    void setLiveSearch(bool on) { m_liveSearch.store(on); }
    /// Test hook: the transport of later cycles (a fake); only while idle.
    void useTransport(std::unique_ptr<DatagramTransport> transport);

    // Figures for tests, the CLI and benchmarks.
    /// Datagrams the receivers took, all cycles together.
    std::atomic<std::uint64_t> datagramsReceived{0};
    /// steady_clock time (ns since its epoch) of the last datagram the receiver took.
    std::atomic<std::int64_t> lastDatagramNs{0};
    /// The wait ended at the overall limit.
    std::atomic<bool> endedByLimit{false};
    /// An interface had more devices answering than the search may list from it.
    std::atomic<bool> full{false};
    /// steady_clock time (ns since its epoch) at which the running wait ends unless a datagram
    /// comes first; 0 while no receiver waits.
    std::atomic<std::int64_t> quietEndsNs{0};

private:
    class Intake;
    void receive(Completion *done);
    /// Receiver thread: sends the copies of sendRepeated that are due at `now` (`sent` tells
    /// whether any was); returns when the next one is due (time_point::max() when none is left).
    CycleClock::time_point sendDueRepeats(CycleClock::time_point now, bool &sent);

    DeviceTable &m_table;
    Screen &m_screen;
    CoreServices &m_core;
    bool m_onNetwork; ///< the machine's own interfaces, not a test's fake
    std::unique_ptr<DatagramTransport> m_transport;
    bool m_open = false;
    ReceiveMode m_mode = ReceiveMode::Search;
    std::thread m_receiver;
    std::unique_ptr<Completion> m_done;
    /// steady_clock ns after which the receiver stops waiting, set once everything is sent.
    std::atomic<std::int64_t> m_limitNs{0};
    /// steady_clock ticks of the last send(); the receiver's quiet counts from it too.
    std::atomic<std::int64_t> m_lastSendNs{0};
    /// The caller has sent everything (waitForReplies or close): the quiet may end the cycle.
    std::atomic<bool> m_allSent{false};
    std::atomic<bool> m_liveSearch{false};
    std::vector<MacAddress> m_answered; ///< the receiver's while it runs, see answered()
    std::vector<unsigned> m_capped;     ///< the receiver's while it runs, see cappedInterfaces()
    std::size_t m_searchLimit = Settings::kDefaultSearchLimitPerInterface; ///< read at open()
    // Copies of sendRepeated still to go; set before, read by the receiver thread.
    std::mutex m_repeatLock;
    QByteArray m_repeatPacket;              ///< under m_repeatLock
    CycleClock::time_point m_nextRepeat{};  ///< under m_repeatLock
    std::chrono::milliseconds m_repeatGap{0};
    std::atomic<int> m_repeatsLeft{0};
};

/// Tells the operator that a search listed only the first `limit` devices of each of
/// `interfaces` (kernel indexes), by name.
void showSearchLimitReached(Screen &screen, const std::vector<unsigned> &interfaces, std::size_t limit);

} // namespace kestrel

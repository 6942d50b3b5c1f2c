#pragma once
// Refresh: close every connection, empty the table, run both searches, and when both are over
// turn the raw results into rows. The first family answers the broadcast cycle; the second
// family's library posts a NetSearchResult per device while a window of netSearchWindow (each
// new device restarting it, up to the refresh's overall limit) stays open.
//
// A screen that shows the search as it runs turns on live rows: the refresh then takes in the
// first family's replies while the cycle still runs (takeInReplies, on each SearchProgress), and
// a second-family device as soon as it is listed, by the intake's own rules. The table's order
// and every text end up as the intake alone would leave them; only earlier.
//
// Threads: everything on the user-interface thread. Both searches end there (the cycle returns,
// the net search window's timer fires), and the second of them to end posts SearchDone.

#include "operations/broadcast_cycle.h"
#include "operations/connections.h"
#include "operations/core_messages.h"
#include "operations/cycle_bounds.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kestrel {

class Refresh {
public:
    /// How far a refresh has come, for a screen that shows it.
    struct Progress {
        enum class Stage {
            Idle,      ///< no refresh yet (or the window went)
            Searching, ///< the broadcast cycle runs
            Waiting,   ///< the cycle is over; the net search window is still open
            Done,      ///< the intake ran
        };
        Stage stage = Stage::Idle;
        /// Devices listed: while searching the rows taken in so far, then the table's entries.
        int found = 0;
        /// First-family devices of other models the intake left out.
        int passedOver = 0;
        /// Searching: when the cycle ends unless a reply comes first; unset outside its wait.
        std::optional<std::chrono::steady_clock::time_point> quietEnds;
        /// Searching: the entries taken in so far, in row order (the leading entries of the
        /// table). Valid until the refresh goes on; empty in the other stages.
        std::span<const DeviceEntry *const> rows;
    };

    Refresh(DeviceTable &table, Screen &screen, CoreServices &core, BroadcastCycle &cycle, Connections &connections,
            DeviceRows &rows);
    ~Refresh();
    Refresh(const Refresh &) = delete;
    Refresh &operator=(const Refresh &) = delete;

    /// The refresh command: both searches; SearchDone is posted once both are over.
    void run();
    /// Both searches without the intake: their raw entries stay in the table. For the command
    /// line's search.
    void searchBothFamilies();
    /// The first family's search: one broadcast cycle; sets searchDoneFlag when it is over.
    void sdkSearch();
    /// The net search window ran out (view timer TIMER_NET_SEARCH).
    void netSearchWindowEnded();
    /// Ends a net-protocol search still running (the window is closing).
    void stopNetSearch();
    /// Both searches are over: intake, sort, rows.
    void searchDone();
    /// Turns the raw entries into rows' texts: first-family replies of other models and repeated
    /// MACs are dropped, second-family entries without a description too.
    void intake();
    /// A second-family device the search found (its description in the device's code page).
    /// False when it was not added (unreadable, or its MAC is listed).
    bool netSearchResult(const QByteArray &description, unsigned interfaceIndex = 0);

    /// Entries are taken in while the search runs (a screen shows them); posts SearchProgress at
    /// each step of a refresh.
    void setLiveRows(bool on);
    /// With live rows, while the cycle runs: takes in the replies received since the last call
    /// (the leading entries of the table are then the rows to show, in order of arrival). Once
    /// the cycle is over the rows are shown sorted as the intake will sort them; with
    /// `mayRebuild` (no command runs) second-family devices listed since are sorted in and the
    /// rows rebuilt. Then says how far the refresh has come. User-interface thread; the
    /// receiver may append meanwhile.
    Progress takeInReplies(bool mayRebuild);
    /// The table was emptied outside a refresh (the window goes): nothing is taken in any more.
    void forgetProgress();

    std::atomic<std::int32_t> searchDoneFlag{0};
    std::atomic<std::int32_t> netSearchDoneFlag{0};
    /// SearchDone messages handled.
    int intakeCount() const { return m_intakeCount; }
    /// A search of a further device family: run on the user-interface thread at each refresh,
    /// once the first family's cycle is over; it appends the devices it finds to the table, and
    /// the intake takes them in by their own rules (Device).
    using FamilySearch = std::function<void(DeviceTable &)>;
    void addFamilySearch(FamilySearch search) { m_familySearches.push_back(std::move(search)); }

    /// Test hook: moves the overall limit of the open net search window.
    void setNetSearchLimit(std::chrono::steady_clock::time_point until) { m_netSearchLimitUntil = until; }
    /// Test hook: what starts (true) and stops (false) the net library's search instead of the
    /// library itself; empty goes back to the library.
    void setNetSearchStarter(std::function<void(PeltWindow, bool)> starter) { m_netSearchStarter = std::move(starter); }

private:
    enum class TakeIn { Kept, OtherModel, Dropped };
    /// The intake's rule for one entry; a kept raw entry gets its texts. `earlierMacs`: MAC
    /// texts of the first-family entries kept before it.
    TakeIn takeIn(DeviceEntry &entry, QSet<QString> &earlierMacs);
    void takeInNewEntries();
    /// The rows as the intake will order them: the table sorted, the rows rebuilt.
    void showSorted();
    void startProgress();
    void tellProgress();

    /// Starts or stops the net library's search (or the test's stand-in).
    void runNetLibrarySearch(bool on);
    /// Posts SearchDone when a refresh waits for it and both searches are over.
    void postDoneWhenBothAreOver();

    DeviceTable &m_table;
    Screen &m_screen;
    CoreServices &m_core;
    BroadcastCycle &m_cycle;
    Connections &m_connections;
    DeviceRows &m_rows;
    int m_intakeCount = 0;

    bool m_liveRows = false;
    Progress::Stage m_stage = Progress::Stage::Idle;
    int m_passedOver = 0;
    /// Live rows while the cycle runs: the last entry taken in and kept; every entry up to it
    /// has its texts, the receiver only appends behind it. Unset: none yet.
    std::optional<DeviceTable::iterator> m_liveLast;
    std::vector<const DeviceEntry *> m_liveKept; ///< every entry up to m_liveLast, in order
    QSet<QString> m_liveMacs;
    /// Second-family devices listed while the net search window is open, and how many of them
    /// the rows show sorted.
    int m_liveNetListed = 0;
    int m_liveNetSorted = 0;
    std::chrono::steady_clock::time_point m_netSearchLimitUntil = std::chrono::steady_clock::time_point::max();
    std::function<void(PeltWindow, bool)> m_netSearchStarter;
    std::vector<FamilySearch> m_familySearches;
    /// Second-family devices listed per interface in this search; made at its first device.
    std::optional<InterfaceBound> m_netBound;
    /// run() waits for both searches to end; cleared when SearchDone is posted or a refresh
    /// starts again.
    bool m_donePending = false;
};

} // namespace kestrel

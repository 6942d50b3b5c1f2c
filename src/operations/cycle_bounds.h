#pragma once
// Bounds of one broadcast cycle and of the net search window, kept free of sockets and threads
// so that they can be tested with a hand-set clock:
//   - the receiver waits until nothing has arrived for the quiet period, which every datagram
//     restarts, but never past an overall limit;
//   - the net search window restarts with every new device, but never past its own limit;
//   - a cycle keeps the first reply of each device, and each family's search lists at most
//     searchLimitPerInterface() devices from each network interface.

#include "codec/packet_codec.h"
#include "platform/settings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrel {

using CycleClock = std::chrono::steady_clock;

/// Devices one search lists at most from each network interface: the SearchLimitPerInterface
/// setting (16 384 unless set). A host on several VLANs gets the whole bound on each.
std::size_t searchLimitPerInterface();

/// Overall limit of a cycle's wait and of the net search window: the SearchTimeLimit setting,
/// or the test timing when that sets one.
std::chrono::milliseconds searchTimeLimit();

/// The end of a receiver's wait: the quiet period since the last datagram, capped by an
/// overall limit once one is set.
class QuietDeadline {
public:
    QuietDeadline(CycleClock::time_point now, CycleClock::duration quietPeriod)
        : m_quietPeriod(quietPeriod)
        , m_quietUntil(now + quietPeriod)
    {
    }
    /// A datagram arrived: the quiet period starts again.
    void restart(CycleClock::time_point now) { m_quietUntil = now + m_quietPeriod; }
    /// No wait goes past `until`, however many datagrams arrive.
    void limit(CycleClock::time_point until)
    {
        if (until < m_limitUntil)
            m_limitUntil = until;
    }
    CycleClock::time_point end() const { return m_quietUntil < m_limitUntil ? m_quietUntil : m_limitUntil; }
    bool over(CycleClock::time_point now) const { return now >= end(); }
    /// True when the overall limit, not the quiet period, ends the wait.
    bool endedByLimit() const { return m_limitUntil <= m_quietUntil; }

private:
    CycleClock::duration m_quietPeriod;
    CycleClock::time_point m_quietUntil;
    CycleClock::time_point m_limitUntil = CycleClock::time_point::max();
};

/// The period to (re)start the net search window with at `now`: the full window, or what is
/// left until `limitUntil` when that is less (zero once it has passed: the window closes at
/// the next tick).
std::chrono::milliseconds netWindowPeriod(CycleClock::time_point now, CycleClock::time_point limitUntil,
                                          std::chrono::milliseconds window);

/// Counts the devices taken from each network interface against a bound, and remembers the
/// interfaces that had to turn a device away, in the order they first did.
class InterfaceBound {
public:
    explicit InterfaceBound(std::size_t limit) : m_limit(limit) {}
    /// One more device from `interfaceIndex` (0: unknown, counted as an interface of its own);
    /// false, and nothing counted, when that interface has reached the bound.
    bool admit(unsigned interfaceIndex);
    bool full(unsigned interfaceIndex) const;
    std::size_t limit() const { return m_limit; }
    const std::vector<unsigned> &capped() const { return m_capped; }
    /// Devices turned away, all interfaces together.
    std::size_t turnedAway() const { return m_turnedAway; }

private:
    std::size_t m_limit;
    std::size_t m_turnedAway = 0;
    std::unordered_map<unsigned, std::size_t> m_count;
    std::vector<unsigned> m_capped;
};

/// Which replies of one cycle are kept: the first from each MAC and kind (the search: camera or
/// other model; address change, DHCP switch: the reply code, so an accepted and a refused answer
/// of one device both count), up to a bound for each interface they arrive on. A repeat is a
/// repeat whichever interface it comes in on.
class ReplyFilter {
public:
    enum class Verdict { Keep, Repeated, OverCap };

    explicit ReplyFilter(std::size_t capPerInterface = Settings::kDefaultSearchLimitPerInterface)
        : m_bound(capPerInterface)
    {
    }
    /// `kind` is 0 where nothing but the MAC matters.
    Verdict admit(const MacAddress &mac, std::uint8_t kind, unsigned interfaceIndex = 0);
    std::size_t kept() const { return m_seen.size(); }
    /// Some interface has reached the bound.
    bool full() const { return m_anyFull; }
    bool full(unsigned interfaceIndex) const { return m_bound.full(interfaceIndex); }
    /// Interfaces on which a new device was turned away, in the order they first were.
    const std::vector<unsigned> &cappedInterfaces() const { return m_bound.capped(); }
    /// Replies dropped because their interface had reached the bound.
    std::size_t overCap() const { return m_bound.turnedAway(); }

private:
    InterfaceBound m_bound;
    bool m_anyFull = false;
    std::unordered_set<std::uint64_t> m_seen;
};

} // namespace kestrel

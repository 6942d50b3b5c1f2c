#pragma once
// Bounds of one broadcast cycle and of the net search window, kept free of sockets and threads
// so that they can be tested with a hand-set clock:
//   - the receiver waits until nothing has arrived for the quiet period, which every datagram
//     restarts, but never past an overall limit;
//   - the net search window restarts with every new device, but never past its own limit;
//   - a cycle keeps the first reply of each device and at most kMaxRepliesPerCycle in all.

#include "codec/packet_codec.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace kestrel {

using CycleClock = std::chrono::steady_clock;

/// Replies one cycle keeps at most. The tool is built and measured for fleets of 10 000
/// devices on one segment; 16 384 leaves room above that while a flood of made-up MACs can
/// no longer grow the table without bound.
inline constexpr std::size_t kMaxRepliesPerCycle = 16384;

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

/// Which replies of one cycle are kept: the first from each MAC (the search) or from each MAC
/// and reply code (address change, DHCP switch: an accepted and a refused answer of one device
/// both count), up to a cap.
class ReplyFilter {
public:
    enum class Verdict { Keep, Repeated, OverCap };

    explicit ReplyFilter(std::size_t cap = kMaxRepliesPerCycle) : m_cap(cap) {}
    /// `code` is 0 where the reply's code does not matter.
    Verdict admit(const MacAddress &mac, std::uint8_t code);
    std::size_t kept() const { return m_seen.size(); }
    bool full() const { return m_seen.size() >= m_cap; }
    /// Replies dropped because the cap was reached.
    std::size_t overCap() const { return m_overCap; }

private:
    std::size_t m_cap;
    std::size_t m_overCap = 0;
    std::unordered_set<std::uint64_t> m_seen;
};

} // namespace kestrel

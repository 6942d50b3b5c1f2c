/*
 * Works out how long a search may still run and which replies a cycle keeps. ReplyFilter drops
 * repeats first, then asks its InterfaceBound for a place, and remembers a reply only once it has
 * one.
 */
#include "operations/cycle_bounds.h"

#include "platform/settings.h"
#include "platform/timing.h"

#include <algorithm>

namespace kestrel {

std::chrono::milliseconds searchTimeLimit()
{
    const std::chrono::milliseconds configured = timing().searchLimit;
    if (configured > std::chrono::milliseconds::zero())
        return configured;
    return Settings::searchTimeLimit();
}

std::chrono::milliseconds netWindowPeriod(CycleClock::time_point now, CycleClock::time_point limitUntil,
                                          std::chrono::milliseconds window)
{
    if (limitUntil <= now)
        return std::chrono::milliseconds::zero();
    // Rounded up, so that half a millisecond left gives 1 ms and not the zero that means the limit
    // has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limitUntil - now);
    return left < window ? left : window;
}

std::size_t searchLimitPerInterface()
{
    return Settings::searchLimitPerInterface();
}

bool InterfaceBound::full(unsigned interfaceIndex) const
{
    const auto it = m_count.find(interfaceIndex);
    return it != m_count.end() && it->second >= m_limit;
}

bool InterfaceBound::admit(unsigned interfaceIndex)
{
    std::size_t &count = m_count[interfaceIndex];
    if (count >= m_limit) {
        // Listed once per interface, however many devices it turns away.
        if (std::find(m_capped.begin(), m_capped.end(), interfaceIndex) == m_capped.end())
            m_capped.push_back(interfaceIndex);
        ++m_turnedAway;
        return false;
    }
    ++count;
    return true;
}

ReplyFilter::Verdict ReplyFilter::admit(const MacAddress &mac, std::uint8_t kind, unsigned interfaceIndex)
{
    // The kind sits above the 48 bits of the MAC, so two kinds from one device give two keys.
    std::uint64_t key = kind;
    for (const std::uint8_t b : mac)
        key = (key << 8) | b;
    if (m_seen.count(key) != 0)
        return Verdict::Repeated;
    // A reply turned away here is not remembered, so the same device can still be kept on another
    // interface.
    if (!m_bound.admit(interfaceIndex))
        return Verdict::OverCap;
    m_seen.insert(key);
    m_anyFull = m_anyFull || m_bound.full(interfaceIndex);
    return Verdict::Keep;
}

} // namespace kestrel

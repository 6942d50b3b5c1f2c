#include "operations/cycle_bounds.h"

#include "platform/settings.h"
#include "platform/timing.h"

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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limitUntil - now);
    return left < window ? left : window;
}

ReplyFilter::Verdict ReplyFilter::admit(const MacAddress &mac, std::uint8_t code)
{
    std::uint64_t key = code;
    for (const std::uint8_t b : mac)
        key = (key << 8) | b;
    if (m_seen.count(key) != 0)
        return Verdict::Repeated;
    if (full()) {
        ++m_overCap;
        return Verdict::OverCap;
    }
    m_seen.insert(key);
    return Verdict::Keep;
}

} // namespace kestrel

/*
 * Holds the process's one ProtocolTiming object and shortens its waits by a factor. Each scaled
 * value is computed from fresh defaults, so a second call replaces the first instead of
 * compounding: 0.1 applied twice leaves reloginPeriod at 1000 ms.
 */
#include "platform/timing.h"

namespace kestrel {

ProtocolTiming &timing()
{
    static ProtocolTiming t;
    return t;
}

void scaleTiming(double factor)
{
    // Written as a negated range test so that NaN is refused too.
    if (!(factor > 0.0 && factor <= 1.0))
        return;
    ProtocolTiming defaults;
    ProtocolTiming &t = timing();
    auto scaleUs = [factor](std::chrono::microseconds v) {
        return std::chrono::microseconds(static_cast<long long>(static_cast<double>(v.count()) * factor));
    };
    auto scaleMs = [factor](std::chrono::milliseconds v) {
        const auto ms = static_cast<long long>(static_cast<double>(v.count()) * factor);
        // 300 ms times 0.001 truncates to 0 and becomes 1.
        return std::chrono::milliseconds(ms > 0 ? ms : 1);
    };
    t.quietWait = scaleUs(defaults.quietWait);
    t.quietCount = defaults.quietCount;
    t.addressChangeExtra = scaleMs(defaults.addressChangeExtra);
    t.reloginPeriod = scaleMs(defaults.reloginPeriod);
    t.reconnectPeriod = scaleMs(defaults.reconnectPeriod);
    t.statusRefresh = scaleMs(defaults.statusRefresh);
    t.formatPoll = scaleMs(defaults.formatPoll);
    t.netSearchWindow = scaleMs(defaults.netSearchWindow);
    t.searchRepeatGap = scaleMs(defaults.searchRepeatGap);
}

} // namespace kestrel

#pragma once
// The protocol's waits and periods in one place. The product runs with the defaults; tests
// shorten them through this same structure so the real code paths run in milliseconds.

#include <chrono>

namespace kestrel {

struct ProtocolTiming {
    std::chrono::microseconds quietWait{400000};         ///< one readability wait of the receiver
    int quietCount = 15;                                  ///< quiet waits in a row that end a cycle
    std::chrono::milliseconds addressChangeExtra{3000};  ///< extra wait after an address change
    std::chrono::milliseconds reloginPeriod{10000};      ///< SDK relogin timer, due and period
    std::chrono::milliseconds reconnectPeriod{10000};    ///< net-protocol reconnect timer
    std::chrono::milliseconds statusRefresh{3000};       ///< timer 110
    std::chrono::milliseconds formatPoll{2000};          ///< timer 130
    std::chrono::milliseconds netSearchWindow{3000};     ///< timer 140
};

/// Process-wide timing. Change it only before the first cycle or connection starts.
ProtocolTiming &timing();

/// Multiplies every wait by `factor` (0 < factor <= 1). Used by tests and by the
/// KESTREL_TIME_SCALE environment variable of the test tools; never set in production.
void scaleTiming(double factor);

/// Applies KESTREL_TIME_SCALE when it is set to a number in (0, 1].
void applyTimingFromEnvironment();

} // namespace kestrel

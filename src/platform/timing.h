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
    /// A search request goes out this many times at the start of a cycle, searchRepeatGap
    /// apart: one lost request would otherwise cost the whole segment.
    int searchRepeats = 4;
    std::chrono::milliseconds searchRepeatGap{300};
    /// Overall limit of a broadcast cycle's wait for replies and of the net search window,
    /// however often datagrams or new devices restart their quiet periods. 0 = the
    /// SearchTimeLimit setting (platform/settings.h).
    std::chrono::milliseconds searchLimit{0};
    /// What the first family's library waits for one reply (and for one login try), and the
    /// longer wait while a factory restore runs (the device reboots and answers late). They
    /// bound round trips, not periods: scaleTiming leaves them as they are.
    std::chrono::milliseconds sdkCallWait{3000};
    std::chrono::milliseconds sdkRestoreWait{18000};
};

/// Process-wide timing. Change it only before the first cycle or connection starts.
ProtocolTiming &timing();

/// Multiplies every wait by `factor` (0 < factor <= 1). Called by tests and by the test build
/// of the command line; the product binaries never call it and read no setting for it.
void scaleTiming(double factor);

} // namespace kestrel

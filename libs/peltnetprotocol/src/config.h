#pragma once
// Run-time settings of the library, read from the environment when it starts. The defaults suit
// real networks; tests shorten the timers and point discovery at loopback.
//
//   PELT_DISCOVERY_ADDRESS  dotted IPv4 target of discovery requests (default 255.255.255.255)
//   PELT_DISCOVERY_PORT     UDP port of discovery requests (default wire::kDiscoveryPort)
//   PELT_CONNECT_TIMEOUT_MS how long a login waits for the TCP connect (default 3000)
//   PELT_REPLY_TIMEOUT_MS   how long a call waits for the device's answer (default 5000)
//   PELT_KEEPALIVE_MS       a session with nothing received for this long is lost (default 6000);
//                           the library pings every third of it
//
// A set but unreadable value is an error, never a silent fallback: a mistyped loopback address
// must not turn into a broadcast.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace pelt {

struct Timing {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds reply{5000};
    std::chrono::milliseconds keepAlive{6000};
};

struct DiscoveryTarget {
    std::uint32_t address = 0xFFFFFFFFu; ///< first octet most significant
    std::uint16_t port = 0;
};

/// Reads the timer variables; false and a message when one is set but not a number in range.
bool timingFromEnvironment(Timing &out, std::string &error);

/// Resolves the discovery target from the two variables' texts (null = unset).
bool resolveDiscoveryTarget(const char *addressText, const char *portText, DiscoveryTarget &out,
                            std::string &error);

/// True for 255.255.255.255 and for the broadcast address of any local interface: only then
/// may a discovery socket enable SO_BROADCAST.
bool isBroadcastAddress(std::uint32_t address);

} // namespace pelt

#pragma once
// The simulated fleet's description file (JSON), read once at start:
//
//   { "devices":  [ { "family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", ... } ],
//     "generate": [ { "family": "net", "count": 500, "ipStart": "198.18.64.1",
//                     "macStart": "02:4B:40:00:00:01", ...template fields... } ],
//     "replyIntervalUs": 0, "searchDropPercent": 0, "replyDropPercent": 0 }
//
// Device fields are the common SimDevice fields under their own names, plus "nameHex" (the
// name as raw hex bytes, for code-page tests) and the family objects "sdk" and "net", handed to
// parseSdkSim / parseNetSim. A generate entry takes the same fields as a template; its devices
// count addresses up from ipStart (skipping last octets 0 and 255) and MACs up from macStart,
// and "{n}" in a name becomes the device's 1-based number within the entry. Unknown keys,
// wrong types and out-of-range values are errors, so a typo never passes silently.
// docs/devsim.md lists every field.

#include "fleet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

inline constexpr std::uint16_t kDefaultSdkPort = 8000;
inline constexpr std::uint16_t kDefaultNetPort = 9000;
inline constexpr std::size_t kMaxDevices = 100000;
inline constexpr std::uint32_t kMaxReplyIntervalUs = 10'000'000;

struct FleetConfig {
    std::vector<SimDevice> devices;
    std::uint32_t replyIntervalUs = 0;
    int searchDropPercent = 0; ///< 0..100
    int replyDropPercent = 0;  ///< 0..100
};

/// Parses the JSON text. On failure: nullopt, and `error` names the entry and field at fault.
std::optional<FleetConfig> parseFleetConfig(const std::string &json, std::string &error);
std::optional<FleetConfig> loadFleetConfig(const std::string &path, std::string &error);

/// Replaces the fleet's devices and settings with the config's, under the fleet's lock.
void applyFleetConfig(FleetConfig config, Fleet &fleet);

} // namespace devsim

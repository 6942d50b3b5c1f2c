#pragma once
// Second-family device state inside the simulated fleet (owned by the net-protocol server module).
#include <cstdint>
#include <string>

class QJsonObject;

namespace devsim {
struct NetSimState {
    std::string version = "JCP-1.0";
};

/// Reads the object found under a device's "net" key; absent keys keep their value.
void parseNetSim(const QJsonObject &obj, NetSimState &state);
} // namespace devsim

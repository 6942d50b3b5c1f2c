#pragma once
// First-family device state inside the simulated fleet (owned by the vardasdk server module).
#include <cstdint>
#include <string>

class QJsonObject;

namespace devsim {
struct SdkSimState {
    std::string version1 = "V2.1.0";    ///< DeviceConfigRecord offset 92
    std::string version2 = " build 2406"; ///< DeviceConfigRecord offset 108
    int alarmInputs = 4;
    int alarmOutputs = 2;
};

/// Reads the object found under a device's "sdk" key; absent keys keep their value.
void parseSdkSim(const QJsonObject &obj, SdkSimState &state);
} // namespace devsim

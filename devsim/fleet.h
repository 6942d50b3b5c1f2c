#pragma once
// The simulated fleet: every device's configuration and live state, shared by the broadcast
// responder, the two family servers and the control channel. One mutex guards it all; servers
// copy what they need under it and do their I/O unlocked.

#include "sdk_sim.h"
#include "net_sim.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace devsim {

enum class Family { Sdk, Net };

struct SimDevice {
    Family family = Family::Sdk;
    std::array<std::uint8_t, 6> mac{};
    std::uint32_t ip = 0;      ///< first octet most significant
    std::uint32_t mask = 0xFFFFFF00u;
    std::uint32_t gateway = 0;
    bool dhcp = false;
    std::uint16_t port = 0;    ///< SDK service port, or the net family's RTSP/session port
    std::string user = "admin";
    std::string password = "135790";
    std::string name;          ///< device name (code-page bytes as given)

    // Broadcast reply (SDK family).
    std::uint16_t modelNumber = 0;
    std::uint8_t suffix = 0;   ///< 'T', 'U' or other
    std::string modelName = "IPC-SIM";
    int replyCopies = 1;       ///< >1 sends the same search reply several times
    bool silent = false;       ///< never answers the broadcast search
    bool refuseConfig = false; ///< answers address change / DHCP switch with "refused"

    SdkSimState sdk;           ///< first family: TCP service state (sdk_sim.h)
    NetSimState net;           ///< second family: discovery and session state (net_sim.h)
};

struct Fleet {
    std::mutex mutex;
    std::vector<SimDevice> devices;
    std::string broadcastSignature; ///< 17 bytes, from the build
    std::uint32_t replyIntervalUs = 0; ///< pause between search replies (0 = as fast as possible)

    /// Index of the device with this address and family, or -1. Caller holds mutex.
    int findByIp(std::uint32_t ip, Family family) const;
    int findByMac(const std::array<std::uint8_t, 6> &mac, Family family) const;
};

std::string ipText(std::uint32_t ip);
bool parseIp(const std::string &text, std::uint32_t &out);
std::string macText(const std::array<std::uint8_t, 6> &mac);
bool parseMac(const std::string &text, std::array<std::uint8_t, 6> &out);

} // namespace devsim

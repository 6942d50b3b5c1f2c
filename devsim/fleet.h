#pragma once
// The simulated fleet: every device's configuration and live state, shared by the broadcast
// responder, the two family servers and the control channel. One mutex guards it all; servers
// copy what they need under it and do their I/O unlocked.

#include "sdk_sim.h"
#include "net_sim.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace devsim {

class ControlServer;
class SdkServer;
class NetServer;

enum class Family { Sdk, Net };

// Limits of the common fields, from the broadcast packets that carry them.
inline constexpr std::size_t kNameFieldSize = 32;       ///< reply bytes 41..72; 32 bytes = no NUL
inline constexpr std::size_t kModelNameFieldSize = 567; ///< reply bytes 73..639
inline constexpr std::size_t kMaxUserBytes = 255;       ///< one length byte in the commands
inline constexpr std::size_t kMaxPasswordBytes = 255;
inline constexpr int kMaxReplyCopies = 100;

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

    // Power cycles (restart verbs). While down the device answers nothing and takes no
    // connection; its configuration stays as it is.
    std::chrono::steady_clock::time_point downUntil{};
    int restarts = 0;          ///< power cycles so far
    bool isDown(std::chrono::steady_clock::time_point now) const { return now < downUntil; }
};

struct Fleet {
    std::mutex mutex;
    std::vector<SimDevice> devices;
    std::string broadcastSignature; ///< 17 bytes, from the build
    std::uint32_t replyIntervalUs = 0; ///< pause between search replies (0 = as fast as possible)

    // Lost search traffic, both families: this share (0..100) of search requests is ignored as
    // if never received, and of single search replies is not sent, chosen at random.
    int searchDropPercent = 0;
    int replyDropPercent = 0;
    std::mt19937_64 searchDropRandom{std::random_device{}()};
    std::mt19937_64 replyDropRandom{std::random_device{}()};
    std::uint64_t droppedRequests = 0;
    std::uint64_t droppedReplies = 0;

    /// Whether to ignore this search request (counted in droppedRequests). Caller holds mutex.
    bool dropSearchRequest();
    /// Whether to leave this one search reply unsent (counted in droppedReplies). Caller holds mutex.
    bool dropSearchReply();

    /// Index of the device with this address and family, or -1. Caller holds mutex.
    /// Addresses may repeat (an address change can make two devices collide); the first wins.
    int findByIp(std::uint32_t ip, Family family) const;
    int findByMac(const std::array<std::uint8_t, 6> &mac, Family family) const;
};

/// "sdk" / "net", the spelling used in the config file and on the control channel.
const char *familyText(Family family);
bool parseFamily(const std::string &text, Family &out);

/// Dotted quad of a value with the first octet most significant.
std::string ipText(std::uint32_t ip);
/// Strict dotted quad: four decimal parts 0..255, no blanks or signs.
bool parseIp(const std::string &text, std::uint32_t &out);
/// "02:4B:00:00:00:01" (upper case, colons).
std::string macText(const std::array<std::uint8_t, 6> &mac);
/// Six two-digit hex parts separated by ':' or '-', either case.
bool parseMac(const std::string &text, std::array<std::uint8_t, 6> &out);
/// "1"/"on"/"true" or "0"/"off"/"false", as fleet files and control verbs write switches.
bool parseSwitch(const std::string &text, bool &out);

/// Sets one common field from its control-channel text ("ip 198.18.1.9", "dhcp on", ...).
/// false and a message for an unknown field or a bad value; the device is then unchanged.
bool setDeviceField(SimDevice &device, const std::string &field, const std::string &value, std::string &error);
/// One common field as text. Bytes below 0x20, 0x7F and backslash come out as \xNN so a reply stays
/// one line. The password is never shown: "password" gives the hex of its broadcast digest.
bool getDeviceField(const SimDevice &device, const std::string &field, std::string &value, std::string &error);

/// A down time in seconds as the restart verbs take it: a decimal number from 0 to 3600 ("0.5",
/// "12"), kept to the millisecond. false for anything else.
bool parseDownTime(const std::string &text, std::chrono::milliseconds &out);
/// What a power cycle does to a device's state: down until `until`, one more restart, its format
/// job and talk gone (the sessions themselves are the servers' to reset). Caller holds mutex.
void powerCycle(SimDevice &device, std::chrono::steady_clock::time_point until);

/// Registers the fleet-wide "restart <seconds>": every device of both families goes down for
/// that long and every open session is reset. The servers must outlive the control channel's
/// serving (stop it first).
///   restart <seconds>            -> "ok restarted <devices>"
void addRestartCommand(ControlServer &control, Fleet &fleet, SdkServer &sdk, NetServer &net);

/// Registers the fleet's common control verbs:
///   list                         -> "ok <n>" and one body line per device: "<family> <ip> <mac>"
///   count [sdk|net]              -> "ok <n>"
///   set <family> <ip> <field> <value...>  (value words are joined by single spaces)
///   get <family> <ip> <field>    -> "ok <value>"
///   search-drop <percent> [seed] -> "ok search-drop <percent>"
///   reply-drop <percent> [seed]  -> "ok reply-drop <percent>"
void addFleetCommands(ControlServer &control, Fleet &fleet);

} // namespace devsim

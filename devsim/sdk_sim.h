#pragma once
// First-family device state inside the simulated fleet (owned by the vardasdk server module,
// sdk_server.h). Guarded by Fleet::mutex like the rest of SimDevice. The first part is
// configuration (fleet file "sdk" object, or `sdk-set`); the second is what the device was told
// or is doing, recorded so tests can read it back with `sdk-get`.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class QJsonObject;

namespace devsim {

/// How the device misbehaves on the wire, applied to every frame it would send.
enum class SdkFault {
    None,
    Garbage,       ///< sends bytes that are not a frame instead of the frame
    CloseMidFrame, ///< sends the first half of the frame, then closes the connection
    NoAnswer,      ///< sends nothing at all, keeps the connection open
    ResetMidFrame, ///< sends the first half of the frame, then resets the connection (RST)
    Oversized,     ///< sends a header claiming kOversizedLength bytes and some filler, then
                   ///< nothing more on that connection, which stays open
};

/// The length an "oversized" device claims: far beyond any legal frame (64 MiB).
inline constexpr std::uint32_t kOversizedLength = 64u * 1024 * 1024;
/// Filler bytes sent after the oversized header.
inline constexpr std::size_t kOversizedFiller = 4096;

struct SdkDisk {
    std::uint32_t capacityMb = 0;
    std::uint32_t freeMb = 0;
    std::uint32_t state = 0; ///< 0 ok, 1 disk error, 2 file system error, 3 no card
};

struct SdkSimState {
    // Configuration.
    std::string version1 = "V2.1.0";      ///< DeviceConfigRecord offset 92 (up to 15 bytes kept)
    std::string version2 = " build 2406"; ///< DeviceConfigRecord offset 108 (up to 51 bytes kept)
    std::string serial;                   ///< DeviceInfoRecord serial; empty = derived from the MAC
    int alarmInputs = 4;                  ///< 0..255
    int alarmOutputs = 2;                 ///< 0..255
    int channels = 1;
    std::set<int> refusedOutputs;         ///< alarm outputs (from 0) whose switching is refused
    int loginDelayMs = 0;                 ///< the login reply is held back this long
    int replyDelayMs = 0;                 ///< every frame sent on a connection is held back this long
    bool refuseLogin = false;             ///< answers every login with "refused"
    bool restoreFails = false;            ///< answers restore with "refused"
    std::vector<SdkDisk> disks{SdkDisk{30436, 12280, 0}}; ///< at most 16
    int formatSpeed = 20;                 ///< percent per second of real time
    int formatStallAt = -1;               ///< progress stops at this percent (-1: never)
    int formatFailStatus = 0;             ///< 2..5: the format fails with it at formatFailAt; 0: never
    int formatFailAt = 50;
    SdkFault fault = SdkFault::None;
    std::set<int> alarmOnLogin;           ///< inputs (from 1) pushed as an alarm right after each login reply

    // Recorded.
    bool timeSet = false;
    std::array<std::uint32_t, 6> time{};  ///< last time set: year, month, day, hour, minute, second
    int timeSetCount = 0;
    std::map<int, int> alarmOut;          ///< output -> 1 on / 0 off, as last switched
    int alarmOutSwitches = 0;
    int restoreCount = 0;                 ///< restore requests, including refused ones
    std::uint32_t voiceEncode = 0;
    bool talkActive = false;
    std::uint32_t talkId = 0;
    std::uint64_t talkConnection = 0;     ///< the connection that owns the talk; closing it ends it
    int talkStarts = 0;
    int talkStops = 0;
    int loginsActive = 0;
    int loginsTotal = 0;
    int loginsDenied = 0;                 ///< wrong user/password or refused
    int logouts = 0;
    bool formatActive = false;            ///< a format job exists (running or finished, not closed)
    std::uint32_t formatId = 0;
    std::uint32_t formatDisk = 0;
    std::chrono::steady_clock::time_point formatStart;
    std::uint32_t nextId = 1;             ///< talk and format ids
};

/// Reads the object found under a device's "sdk" key (fields: docs/vardasdk-protocol.md, section
/// "Simulated devices"); absent keys keep their value. Unknown keys, wrong types and
/// out-of-range values make it return false with `error` set, leaving `state` partly updated.
bool parseSdkSim(const QJsonObject &obj, SdkSimState &state, std::string &error);
/// The same, printing an error to stderr instead of returning it.
void parseSdkSim(const QJsonObject &obj, SdkSimState &state);

/// Parses a fault name: none, garbage, close-mid-frame, no-answer, reset-mid-frame, oversized.
bool parseSdkFault(const std::string &text, SdkFault &out);
std::string sdkFaultName(SdkFault fault);

} // namespace devsim

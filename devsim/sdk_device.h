#pragma once
// What a first-family device does with each message of the vardasdk protocol
// (docs/vardasdk-protocol.md), apart from the sockets: the login check, one handler per request
// of a logged-in client, and its format job. The server (sdk_server.h) frames what these return
// and applies the device's fault mode. Everything here reads and changes Fleet state: callers
// hold Fleet::mutex.

#include "vardasdk/src/frame.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace devsim {

struct Fleet;
struct SimDevice;
struct SdkSimState;

/// The first-family device reached at this local address and port (several devices may share
/// an address on loopback; the port tells them apart), or null.
SimDevice *findSdkDevice(Fleet &fleet, std::uint32_t ip, std::uint16_t port);
/// The first first-family device at this address, any port, or null.
SimDevice *findSdkDevice(Fleet &fleet, std::uint32_t ip);

struct SdkLogin {
    vardasdk::wire::ResultCode code = vardasdk::wire::ResultCode::Ok;
    std::vector<std::uint8_t> reply; ///< payload of the login reply
    std::vector<std::uint8_t> alarm; ///< AlarmEvent payload pushed right after an Ok reply; empty: none
};

/// Checks a decoded login against the device, counts it, and builds the reply.
SdkLogin sdkLogin(SimDevice &device, const vardasdk::wire::Nonce &deviceNonce,
                  const vardasdk::wire::LoginRequest &request);

/// The reply payload to a request of type `type` from the logged-in connection `connectionId`.
std::vector<std::uint8_t> answerSdkRequest(SimDevice &device, std::uint64_t connectionId, std::uint8_t type,
                                           const std::uint8_t *payload, std::uint32_t length);

/// Progress of the device's format job at `now`; finishing frees the disk.
vardasdk::wire::FormatStatus sdkFormatProgress(SdkSimState &s, std::chrono::steady_clock::time_point now);

} // namespace devsim

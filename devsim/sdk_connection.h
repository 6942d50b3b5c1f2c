#pragma once
// A client connection of the first family's server (sdk_server.h). Touched by the server thread
// only; control verbs reach connections through SdkServer::runOnLoop.

#include "sdk_server.h"
#include "sdk_sim.h"

#include "vardasdk/src/frame.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace devsim {

struct SdkServer::Connection {
    using Clock = std::chrono::steady_clock;

    std::uint64_t id = 0;
    int fd = -1;
    std::uint32_t ip = 0;    ///< local address the client connected to
    std::uint16_t port = 0;  ///< local port
    bool loggedIn = false;
    bool closing = false;    ///< close once `out` is written
    bool dead = false;       ///< closed; removed after this poll round
    vardasdk::wire::Nonce nonce{};
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    Clock::time_point accepted;
    Clock::time_point lastReceive;
    // A login reply held back by loginDelayMs.
    bool delayed = false;
    Clock::time_point due;
    std::uint32_t delayedSeq = 0;
    std::vector<std::uint8_t> delayedReply;
    SdkFault delayedFault = SdkFault::None;
    /// An alarm event payload to push right after the login reply (empty: none).
    std::vector<std::uint8_t> loginAlarm;
};

} // namespace devsim

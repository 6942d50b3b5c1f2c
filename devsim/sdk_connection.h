#pragma once
// A client connection of the first family's server (sdk_server.h). Touched by the server thread
// only; control verbs reach connections through SdkServer::runOnLoop.

#include "sdk_server.h"
#include "sdk_sim.h"

#include "vardasdk/src/frame.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace devsim {

struct SdkServer::Connection {
    using Clock = std::chrono::steady_clock;

    /// What happens once a queued piece of output has gone out.
    enum class After { Nothing, Close, Reset };
    /// Output held back by the device's reply delay, released in order.
    struct Later {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
        After after = After::Nothing;
    };

    std::uint64_t id = 0;
    int fd = -1;
    std::uint32_t ip = 0;    ///< local address the client connected to
    std::uint16_t port = 0;  ///< local port
    bool loggedIn = false;
    bool closing = false;    ///< close once `out` is written
    bool dead = false;       ///< closed; removed after this poll round
    bool muted = false;      ///< a fault ended what this connection may send: nothing more goes out
    bool resetWhenSent = false;      ///< reset once `out` is written and the peer has it
    Clock::time_point resetDeadline; ///< reset then even if the peer has not taken it all
    std::deque<Later> later;         ///< held back by the reply delay, oldest first
    Clock::time_point lastRelease;   ///< when held-back output last went out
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
    SdkWire delayedWire;
    /// An alarm event payload to push right after the login reply (empty: none).
    std::vector<std::uint8_t> loginAlarm;
};

} // namespace devsim

#pragma once
// One session of a second-family device (docs/peltnetprotocol-protocol.md): the connection's
// state and what the device answers to each frame. Passive: the session server
// (net_session_server.h) reads bytes into `in`, calls processNetInput() and writes `out`; only
// its thread touches a session.
//
// Before the login completes a session takes LoginStart then LoginProof only; anything else is
// answered (status 2, or 3 for a login step that does not decode) and the session closed.

#include "net_socket.h"

#include "peltnetprotocol/src/wire.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

namespace devsim {

struct Fleet;
struct NetSimState;

enum class NetStage { AwaitStart, AwaitProof, Ready };

struct NetSession {
    using Clock = std::chrono::steady_clock;

    /// An answer held back by the device's reply (or login) delay; released in order.
    struct Later {
        Clock::time_point due;
        pelt::wire::Bytes bytes;
        bool resetAfter = false; ///< a cut frame: reset the connection once it is out
    };

    Fd fd;
    std::array<std::uint8_t, 6> mac{}; ///< the device the session belongs to
    NetStage stage = NetStage::AwaitStart;
    pelt::wire::Bytes in;
    pelt::wire::Bytes out;
    pelt::wire::LoginStart start;
    pelt::wire::Nonce deviceNonce{};
    bool holding = false; ///< a delayed login answer waits in `later`; input is not processed
    Clock::time_point holdUntil;
    std::deque<Later> later; ///< answers held back, oldest first
    Clock::time_point lastRelease; ///< when held-back answers last went out
    bool muted = false;      ///< a fault ended what the session may send: nothing more goes out
    bool resetAfterFlush = false; ///< reset (RST) once `out` is written and the peer has it
    Clock::time_point resetDeadline; ///< reset then even if the peer has not taken it all
    bool closeAfterFlush = false;
    bool dead = false;
    Clock::time_point loginDeadline;       ///< closed when not logged in by then
    Clock::time_point lastReceived;
    std::chrono::milliseconds idleLimit{}; ///< logged in: closed after this long with nothing received
    std::chrono::milliseconds loginLimit{}; ///< the login limit, restarted by held-back answers
};

/// Queues `frame` as the device's session faults and reply delay shape it (`extraDelayMs` adds
/// to the reply delay). Caller holds the fleet mutex.
void queueNetOutput(NetSession &session, const NetSimState &net, const pelt::wire::Bytes &frame,
                    int extraDelayMs = 0);
/// Moves held-back answers whose time has come to `out`, in order; true when any moved.
bool releaseNetOutput(NetSession &session, NetSession::Clock::time_point now);
/// Resets the session's connection (RST) and marks it dead.
void resetNetSession(NetSession &session);

/// The limits of the device a session belongs to, as they are now. Caller holds the fleet mutex.
void applyNetLimits(NetSession &session, const NetSimState &net, NetSession::Clock::time_point accepted);

/// Answers every complete frame waiting in session.in, until the session ends, holds back a
/// delayed login answer or is to close once its answer is out. Takes the fleet mutex per frame.
/// Sets `addressChanged` when a request moved the device to another address.
void processNetInput(NetSession &session, Fleet &fleet, std::atomic<bool> &addressChanged);

} // namespace devsim

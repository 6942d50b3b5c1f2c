#pragma once
// What the broadcast cycle needs from a socket: open a broadcast socket on a port, send a
// datagram to the whole segment, and hand over what arrives in batches until told to stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrel {

enum class TransportError { None, Socket, Bind, BroadcastOption };

/// Receives the datagrams of one receive() call, in arrival order. `bytes` holds at most the
/// transport's record capacity and is valid only during the call; `length` is the datagram's
/// real length (it may exceed bytes.size()).
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    virtual void datagram(std::span<const std::uint8_t> bytes, std::size_t length) = 0;
};

/// Threads: open(), sendBroadcast() and close() on the owner's (UI) thread, receive() on the
/// one receiver thread, stop() on any. open() and close() never overlap a running receive().
class DatagramTransport {
public:
    enum class Wait { Datagrams, Quiet, Stopped };
    virtual ~DatagramTransport() = default;
    /// Opens a socket bound to `port` on every local address, broadcast allowed. UI thread.
    /// Starts afresh: a stop() of the previous opening no longer counts. An open transport is
    /// closed first.
    virtual TransportError open(std::uint16_t port) = 0;
    /// Sends one datagram to 255.255.255.255:`port` of open(). False unless all of it went.
    virtual bool sendBroadcast(std::span<const std::uint8_t> datagram) = 0;
    /// Receiver thread: waits up to `timeout` for datagrams, then hands every datagram already
    /// waiting (up to one batch) to `sink` without allocating. Datagrams when at least one was
    /// handed over, Quiet when the time ran out, Stopped once stop() was called (also before
    /// this call) or the socket failed for good.
    virtual Wait receive(std::chrono::nanoseconds timeout, DatagramSink &sink) = 0;
    /// Any thread: ends the running and every later receive() with Stopped, at once.
    virtual void stop() = 0;
    /// Closes the socket; after the receiver thread has ended. A closed transport may be opened again.
    virtual void close() = 0;
};

struct UdpTransportOptions {
    std::size_t recordCapacity = 640;       ///< bytes kept of each datagram
    int receiveBufferBytes = 8 * 1024 * 1024; ///< asked for; forced when the process may
    bool forceReceiveBuffer = true;         ///< false: plain SO_RCVBUF (ordinary user)
    unsigned batch = 64;                    ///< datagrams per recvmmsg (1..1024)
};
std::unique_ptr<DatagramTransport> makeUdpBroadcastTransport(const UdpTransportOptions &options = {});

} // namespace kestrel

#pragma once
// What the broadcast cycle needs from a socket: open a broadcast socket on a port, send a
// datagram to the whole segment out of every network interface that can broadcast (or out of
// one), and hand over what arrives in batches, each datagram with the interface it came in on,
// until told to stop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrel {

/// NoInterface: the transport was limited to interfaces of which none is up and able to broadcast.
enum class TransportError { None, Socket, Bind, BroadcastOption, NoInterface };

/// Receives the datagrams of one receive() call, in arrival order. `bytes` holds at most the
/// transport's record capacity and is valid only during the call; `length` is the datagram's
/// real length (it may exceed bytes.size()). `interfaceIndex` is the kernel's index of the
/// interface it arrived on, 0 when unknown.
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    virtual void datagram(std::span<const std::uint8_t> bytes, std::size_t length, unsigned interfaceIndex) = 0;
};

/// Threads: open(), limitToInterfaces() and close() on the owner's (UI) thread, receive() on the
/// one receiver thread, the sends on either of them, stop() on any. open() and close() never
/// overlap a running receive() or send.
class DatagramTransport {
public:
    enum class Wait { Datagrams, Quiet, Stopped };
    virtual ~DatagramTransport() = default;
    /// Opens a socket bound to `port` on every local address, broadcast allowed. UI thread.
    /// Starts afresh: a stop() of the previous opening no longer counts. An open transport is
    /// closed first.
    /// The interfaces are looked up afresh at each opening (an adapter may have come or gone).
    virtual TransportError open(std::uint16_t port) = 0;
    /// Later openings send only out of the interfaces named (empty: every one). Names that are
    /// not there are passed over; NoInterface when none of them is.
    virtual void limitToInterfaces(std::vector<std::string> names) = 0;
    /// Sends one datagram to 255.255.255.255:`port` of open() out of every interface of the
    /// opening. True when all of it went out of at least one.
    virtual bool sendBroadcast(std::span<const std::uint8_t> datagram) = 0;
    /// The same out of the interface of index `interfaceIndex` only (0: as sendBroadcast). For
    /// a command to a device found there: its subnet may match no address of this machine.
    virtual bool sendBroadcastOn(std::span<const std::uint8_t> datagram, unsigned interfaceIndex) = 0;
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

/// An IPv4 interface that is up, not loopback and able to broadcast.
struct BroadcastInterface {
    unsigned index = 0;
    std::string name;
    std::uint32_t address = 0; ///< first octet most significant
};
/// This machine's broadcast interfaces in index order, limited to `names` unless it is empty.
std::vector<BroadcastInterface> broadcastInterfaces(const std::vector<std::string> &names = {});
/// The name of the interface of index `index`, empty when there is none.
std::string interfaceName(unsigned index);

} // namespace kestrel

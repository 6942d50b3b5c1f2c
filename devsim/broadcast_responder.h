#pragma once
// The SDK devices' side of the broadcast protocol (packet layout in src/codec/packet_codec.h):
// one UDP socket on port 27156 with SO_BROADCAST, answering every request by broadcast to
// 255.255.255.255:27156, as the cameras do. It must only ever run inside the project's network
// namespaces (scripts/netns).
//
//   SearchRequest (0xA8, 25 bytes)     every non-silent SDK device not restarting replies
//                                      replyCopies times, code 0xA9, paced by the fleet's
//                                      replyIntervalUs; the fleet's searchDropPercent and
//                                      replyDropPercent lose a share of requests and replies
//   AddressChangeCommand (0xD5)        for the SDK device with that MAC: user, digest and
//                                      refuseConfig checked -> new address kept, reply 0x5D
//                                      carrying it; otherwise 0x5E with the old one
//   DhcpSwitchCommand (0xE3)           same checks -> DHCP state kept, reply 0x3E with byte 18
//                                      the new state; otherwise 0x3F
//
// Commands for a MAC the fleet does not have are ignored, as are malformed datagrams and those
// with other codes - which includes our own replies: a broadcast we send is also delivered to
// our own socket.
//
// Control verbs (registered by the constructor):
//   bcast-stats [reset]     "search=N addressChange=N dhcpSwitch=N other=N malformed=N
//                            replies=N sendErrors=N droppedRequests=N droppedReplies=N" (the
//                            last two count lost search traffic of both families)
//   bcast-last <ip|mac>     last commands received for that SDK device: "change=accepted|refused|none
//                            address=A mask=M gateway=G dhcpSwitch=accepted|refused|none dhcp=1|0"
//                            ("-" for values never received)
//   bcast-mute on|off       while on, requests are counted but neither applied nor answered
//
// Threads: start() runs one receiving thread, which also sends the replies; stop() (and the
// destructor) joins it. Lock order: never the fleet's mutex and m_mutex together.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace devsim {

struct Fleet;
struct SimDevice;
class ControlServer;

inline constexpr std::uint8_t kSearchReplyCode = 0xA9;
inline constexpr std::size_t kDeviceReplySize = 640;

using DeviceReplyBytes = std::array<std::uint8_t, kDeviceReplySize>;

enum class RequestKind { Search, AddressChange, DhcpSwitch, Other, Malformed };

/// One received datagram, decoded. Addresses have the first octet most significant.
struct BroadcastRequest {
    RequestKind kind = RequestKind::Malformed;
    std::array<std::uint8_t, 6> mac{};
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    std::uint32_t gateway = 0;
    bool enable = false; ///< DHCP switch: the state asked for
    std::string user;
    std::array<std::uint8_t, 16> digest{};
};

/// Decodes a datagram of `length` bytes. Malformed: shorter than the header, a different
/// signature or a nonzero byte 17, or a length that does not match the code's layout exactly.
/// Other: a well-formed header with a code no device serves.
BroadcastRequest parseBroadcastRequest(const std::uint8_t *data, std::size_t length, const std::string &signature);

/// The DeviceReply record describing `device`, with packet code `code`. Text fields are copied
/// up to their field size; a name of exactly 32 bytes is sent without a terminator.
DeviceReplyBytes buildDeviceReply(const SimDevice &device, std::uint8_t code, const std::string &signature);

struct ResponderStats {
    std::uint64_t search = 0;
    std::uint64_t addressChange = 0;
    std::uint64_t dhcpSwitch = 0;
    std::uint64_t other = 0;
    std::uint64_t malformed = 0;
    std::uint64_t replies = 0;
    std::uint64_t sendErrors = 0;
};

class BroadcastResponder {
public:
    BroadcastResponder(Fleet &fleet, ControlServer &control);
    ~BroadcastResponder();
    BroadcastResponder(const BroadcastResponder &) = delete;
    BroadcastResponder &operator=(const BroadcastResponder &) = delete;

    /// Binds UDP bindAddress:27156 (0.0.0.0 to receive broadcasts) and starts the thread.
    bool start(const std::string &bindAddress, std::string &error);
    void stop();

    struct Outcome {
        std::vector<DeviceReplyBytes> replies;       ///< in sending order
        std::chrono::microseconds interval{0};       ///< pause between replies
    };
    /// The socket-free core, run by the receiving thread for each datagram: counts it, applies
    /// an accepted command to the fleet and returns the replies to broadcast. Public for tests.
    Outcome handleDatagram(const std::uint8_t *data, std::size_t length);

    ResponderStats stats() const;

private:
    struct LastCommand {
        enum class Result { None, Accepted, Refused };
        Result change = Result::None;
        std::uint32_t address = 0;
        std::uint32_t mask = 0;
        std::uint32_t gateway = 0;
        Result dhcpSwitch = Result::None;
        bool dhcp = false;
    };

    Outcome handleSearch();
    Outcome handleCommand(const BroadcastRequest &request);
    void serve();
    void sendAll(const Outcome &outcome);
    /// Waits up to `pause` unless stop() is called meanwhile; false when stopping.
    bool pauseUnlessStopping(std::chrono::microseconds pause);
    void addCommands(ControlServer &control);
    std::string lastCommandText(const std::string &deviceArg);

    Fleet &m_fleet;
    std::string m_signature; ///< copied at construction; the fleet's, or the build's if unset

    mutable std::mutex m_mutex; ///< guards m_stats and m_last
    ResponderStats m_stats;
    std::unordered_map<std::uint64_t, LastCommand> m_last; ///< key: MAC as a 48-bit number

    std::atomic<bool> m_muted{false};
    int m_socket = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace devsim

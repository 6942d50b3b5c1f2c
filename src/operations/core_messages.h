#pragma once
// What threads post to the view core, and what the operations need from the core that runs
// them. A message owns everything it carries: it is a value, handled on the user-interface
// thread in posting order.

#include "codec/packet_codec.h"
#include "netprotocol/net_events.h"

#include <chrono>
#include <cstdint>
#include <variant>

namespace kestrel {

/// A first-family device's connection was lost (vardasdk's event thread).
struct SdkConnectionLost {
    std::int32_t loginHandle = 0;
};
/// A device answered an address change or DHCP switch (broadcast receiver).
struct ConfigReply {
    int result = 0; ///< ConfigResult
    DeviceReply reply;
};
// The second family's events (NetSearchResult, NetConnectionLost, NetReconnected,
// NetLibraryNotify) come decoded from its layer (netprotocol/net_events.h).
/// Both searches of a refresh are over.
struct SearchDone {};
/// A search a screen shows as it runs has news: replies taken (posted by the receiver at most
/// every kSearchProgressInterval), the cycle over, a second-family device listed, the intake
/// done. It carries nothing: the screen asks the refresh how far it has come. Changing no
/// device, it is handed on at once rather than held with the other messages.
struct SearchProgress {};

using CoreMessage = std::variant<SdkConnectionLost, ConfigReply, NetSearchResult, NetConnectionLost, NetReconnected,
                                 NetLibraryNotify, SearchDone, SearchProgress>;

/// The receiver posts SearchProgress at most this often while replies come in: one queued event
/// per batch of replies, never one per datagram.
inline constexpr std::chrono::milliseconds kSearchProgressInterval{100};

/// The core an operation runs in: its mailbox, its view timers and the notify target handed to
/// the net-protocol library.
class CoreServices {
public:
    /// Thread-safe: queues `message` for the user-interface thread.
    virtual void post(CoreMessage message) = 0;
    /// Starts or restarts view timer `id`, dropping a tick of it that waits to be handled.
    virtual void startViewTimer(int id, std::chrono::milliseconds period) = 0;
    /// Stops view timer `id`, dropping a tick of it that waits to be handled.
    virtual void stopViewTimer(int id) = 0;
    virtual PeltWindow notifyTarget() = 0;

protected:
    ~CoreServices() = default;
};

} // namespace kestrel

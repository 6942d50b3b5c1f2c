#pragma once
// What the net-protocol library and the device objects' reconnect timers report, as values.
// They post numbered messages with pointer-sized parameters to a notify target; NetEventTarget
// is such a target, turns each message into one of the events below, copying what a pointer
// points to while it is still valid, and hands the event on. Nothing above this layer sees a
// message number or a pointer carried in an integer.

#include <peltnetprotocol.h>

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

namespace kestrel {

/// The search found a device: its description in the device's code page.
struct NetSearchResult {
    QByteArray description;
    unsigned interfaceIndex = 0; ///< the network interface it came in on, 0 unknown
};
/// The library lost the connection of `session` (a handle, compared only).
struct NetConnectionLost {
    PeltSession session = nullptr;
};
/// A device's reconnect timer logged in again; the device by its serial number.
struct NetReconnected {
    std::uint64_t serial = 0;
};
/// The library's own notification: the application calls NetHandleNotify on it.
struct NetLibraryNotify {};

using NetEvent = std::variant<NetSearchResult, NetConnectionLost, NetReconnected, NetLibraryNotify>;

/// The event message `message` with its parameters stands for; nothing for an unknown message
/// or a search result without a record or description. Called on the poster's thread.
std::optional<NetEvent> decodeNetMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

/// A notify target that hands each decoded event to `sink`, on the poster's thread.
class NetEventTarget {
public:
    explicit NetEventTarget(std::function<void(NetEvent)> sink);
    NetEventTarget(const NetEventTarget &) = delete;
    NetEventTarget &operator=(const NetEventTarget &) = delete;

    /// The target to hand to the library and the device objects.
    PeltWindow window() { return &m_target; }
    /// Posts as the library would (test hook).
    void post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

private:
    static void postThunk(void *context, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

    std::function<void(NetEvent)> m_sink;
    PeltNotifyTarget m_target;
};

} // namespace kestrel

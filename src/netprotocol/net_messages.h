#pragma once
// Message numbers a notify target of the net-protocol library receives. The first three are the
// library's (what it posts, and what the application asked it to post); the last is posted by a
// device object's own reconnect timer through the same target.

#include <cstdint>

namespace kestrel {

enum : std::uint32_t {
    /// The library's own notification; the application calls NetHandleNotify on it.
    kNetLibraryNotifyMessage = 0x46B,
    /// wParam: the device's serial number (CNetDeviceData::serial), once a reconnect succeeded.
    kNetReconnectedMessage = 0x530,
    /// wParam: const PeltSearchResult *, valid until the next search starts: copied when posted.
    kNetSearchResultMessage = 0x591,
    /// wParam: the session whose connection was lost.
    kNetConnectionLostMessage = 0x592,
};

} // namespace kestrel

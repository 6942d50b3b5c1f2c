/*
 * Decodes a numbered message into a typed event and passes it to the one sink. The poster calls
 * the static thunk with the context kept in m_target, the thunk restores the object, and post()
 * decodes. A message that decodes to nothing ends there, without reaching the sink.
 */
#include "netprotocol/net_events.h"

#include "netprotocol/net_messages.h"

#include <cstring>
#include <utility>

namespace kestrel {

std::optional<NetEvent> decodeNetMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t)
{
    switch (message) {
    case kNetSearchResultMessage: {
        // The record is valid until the next search starts: its description is copied now.
        const auto *record = reinterpret_cast<const PeltSearchResult *>(wParam);
        if (!record || !record->description)
            return std::nullopt;
        // Descriptions are short; cap the scan so a broken record cannot run away.
        constexpr std::size_t kMaxDescription = 64 * 1024;
        const char *text = record->description;
        // QByteArray makes its own copy, so the event outlives the record. Text with no terminator
        // in the first 65536 bytes is cut there; an empty description still gives an event.
        return NetSearchResult{QByteArray(text, qsizetype(strnlen(text, kMaxDescription))), record->interfaceIndex};
    }
    case kNetConnectionLostMessage:
        return NetConnectionLost{reinterpret_cast<PeltSession>(wParam)};
    case kNetReconnectedMessage:
        return NetReconnected{static_cast<std::uint64_t>(wParam)};
    case kNetLibraryNotifyMessage:
        return NetLibraryNotify{};
    default:
        return std::nullopt;
    }
}

// m_target holds this object's address, so the object must outlive everyone who posts to window().
NetEventTarget::NetEventTarget(std::function<void(NetEvent)> sink)
    : m_sink(std::move(sink)), m_target{&NetEventTarget::postThunk, this}
{
}

void NetEventTarget::post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    if (std::optional<NetEvent> event = decodeNetMessage(message, wParam, lParam))
        m_sink(std::move(*event));
}

void NetEventTarget::postThunk(void *context, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    static_cast<NetEventTarget *>(context)->post(message, wParam, lParam);
}

} // namespace kestrel

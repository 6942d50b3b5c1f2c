// libFuzzer target over a second-family device's session: the bytes a client sends, fed to
// processNetInput over a one-device fleet. The first byte sets the session's stage (the fuzzer
// cannot forge a login proof) and a few of the device's faults, the second where the input is
// split into two receives; the rest is the stream. Whatever arrives, the device must answer with
// whole reply frames, take only whole frames and keep a usable address. Built by fuzz/ only.

#include "fleet.h"
#include "net_session.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace w = pelt::wire;

namespace {

constexpr std::array<std::uint8_t, 6> kMac = {0x02, 0x4B, 0x00, 0x00, 0x01, 0x01};
constexpr std::uint32_t kIp = 0xC6120201u;
constexpr std::uint32_t kMask = 0xFFFF0000u;

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool contiguous(std::uint32_t mask)
{
    return mask != 0 && ((~mask + 1) & ~mask) == 0;
}

/// Every byte of `out` belongs to a complete reply frame; returns how many there are.
std::size_t replyFrames(const w::Bytes &out)
{
    std::size_t count = 0;
    w::ByteView rest(out);
    while (!rest.empty()) {
        w::FrameHeader header;
        w::DecodeError error = w::DecodeError::None;
        require(w::scanFrame(rest, header, error) == w::FrameScan::Complete);
        require((header.type & w::kReplyBit) != 0 && header.status <= static_cast<std::uint8_t>(w::Status::Conflict));
        rest = rest.subspan(w::kFrameHeaderSize + header.length);
        ++count;
    }
    return count;
}

/// Complete frames at the start of `in`.
std::size_t wholeFrames(w::ByteView in)
{
    std::size_t count = 0;
    for (;;) {
        w::FrameHeader header;
        w::DecodeError error = w::DecodeError::None;
        if (w::scanFrame(in, header, error) != w::FrameScan::Complete)
            return count;
        in = in.subspan(w::kFrameHeaderSize + header.length);
        ++count;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t flags = data[0];
    const std::size_t split = std::min<std::size_t>(data[1], size - 2);
    const w::ByteView stream(data + 2, size - 2);

    devsim::Fleet fleet;
    devsim::SimDevice device;
    device.family = devsim::Family::Net;
    device.mac = kMac;
    device.ip = kIp;
    device.mask = kMask;
    device.port = 554;
    device.net.refuseSet = (flags & 0x04) != 0;
    device.net.refuseLogin = (flags & 0x08) != 0;
    device.net.refuseGet = (flags & 0x10) != 0;
    fleet.devices.push_back(device);
    // A neighbour whose address a change may collide with.
    device.mac[5] = 0x02;
    device.ip = kIp + 1;
    fleet.devices.push_back(device);

    devsim::NetSession session;
    session.mac = kMac;
    session.stage = static_cast<devsim::NetStage>((flags & 0x03) % 3);
    std::atomic<bool> addressChanged{false};

    const std::size_t frames = wholeFrames(stream);
    const w::ByteView parts[] = {stream.first(split), stream.subspan(split)};
    for (const w::ByteView part : parts) {
        session.in.insert(session.in.end(), part.begin(), part.end());
        devsim::processNetInput(session, fleet, addressChanged);
    }

    // Nothing may stay unread that a live session could have taken.
    if (!session.dead && !session.holding && !session.closeAfterFlush) {
        w::FrameHeader header;
        w::DecodeError error = w::DecodeError::None;
        require(w::scanFrame(session.in, header, error) == w::FrameScan::NeedMore);
    }
    // At most one answer per frame taken, each a whole reply frame.
    require(replyFrames(session.out) <= frames);

    std::lock_guard lock(fleet.mutex);
    const devsim::SimDevice &now = fleet.devices.front();
    require(now.mac == kMac);
    if (!addressChanged.load()) {
        require(now.ip == kIp && now.mask == kMask);
    } else {
        require(now.ip != 0 && now.ip < 0xE0000000u && (now.ip >> 24) != 0 && contiguous(now.mask));
        require(now.ip != fleet.devices.back().ip);
    }
    return 0;
}

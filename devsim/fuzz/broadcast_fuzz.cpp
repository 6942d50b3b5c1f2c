// libFuzzer target over what the simulated SDK devices do with one broadcast datagram: the
// decoder, then the responder's socket-free core over a small in-memory fleet. A request the
// decoder accepts must be exactly the bytes its fields describe; the replies must be the ones the
// fleet owes for it. Built by fuzz/ only.

#include "broadcast_responder.h"
#include "control_server.h"
#include "fleet.h"

#include "codec/packet_codec.h"
#include "protocol_constants.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Mac = std::array<std::uint8_t, 6>;

// Together these five Sdk and Net entries cover the cases the checks tell apart: a plain device,
// one that ignores searches, one that answers a search twice, one of the other family, and one
// that refuses changes.
constexpr Mac kGate = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kSilent = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x02};
constexpr Mac kTwice = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x03};
constexpr Mac kNet = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x04};
constexpr Mac kStubborn = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x05};
// The silent device and the Net device add nothing. Changing freshDevices() means recounting this
// sum.
constexpr std::size_t kSearchReplies = 1 + 2 + 1; // gate, twice (two copies), stubborn

// Traps instead of using assert, so a failed check stops the fuzzer even in a build with NDEBUG.
void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

devsim::SimDevice device(devsim::Family family, const Mac &mac, std::uint32_t ip)
{
    devsim::SimDevice d;
    d.family = family;
    d.mac = mac;
    d.ip = ip;
    d.port = 8000;
    d.name = "cam";
    return d;
}

std::vector<devsim::SimDevice> freshDevices()
{
    // The order must stay the same from call to call: checkHandled takes an index found in the
    // live fleet and uses it in a second copy built here.
    std::vector<devsim::SimDevice> devices;
    devices.push_back(device(devsim::Family::Sdk, kGate, 0xC6120101u));
    devices.push_back(device(devsim::Family::Sdk, kSilent, 0xC6120102u));
    devices.back().silent = true;
    devices.push_back(device(devsim::Family::Sdk, kTwice, 0xC6120103u));
    devices.back().replyCopies = 2;
    devices.push_back(device(devsim::Family::Net, kNet, 0xC6120104u));
    devices.push_back(device(devsim::Family::Sdk, kStubborn, 0xC6120105u));
    devices.back().refuseConfig = true;
    return devices;
}

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
void putIp(std::vector<std::uint8_t> &out, std::uint32_t ip)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(ip >> shift));
}

/// The command the decoded fields describe, laid out anew after the datagram's own header.
std::vector<std::uint8_t> reencode(const devsim::BroadcastRequest &r, const std::uint8_t *header)
{
    // The caller must have checked that 25 bytes are there. The MAC then fills offsets 25 to 30,
    // so the address or the enable byte starts at 31.
    std::vector<std::uint8_t> out(header, header + 25);
    out.insert(out.end(), r.mac.begin(), r.mac.end());
    if (r.kind == devsim::RequestKind::AddressChange) {
        putIp(out, r.address);
        putIp(out, r.mask);
    } else {
        out.push_back(r.enable ? 1 : 0);
    }
    out.push_back(static_cast<std::uint8_t>(r.user.size()));
    out.insert(out.end(), r.user.begin(), r.user.end());
    // The digest length is written as a constant, so a request accepted with another value in this
    // byte fails the comparison in checkDecoded.
    out.push_back(16);
    out.insert(out.end(), r.digest.begin(), r.digest.end());
    // The gateway does not sit with the address and mask but comes last, after the user and
    // digest.
    if (r.kind == devsim::RequestKind::AddressChange)
        putIp(out, r.gateway);
    return out;
}

void checkDecoded(const std::uint8_t *data, std::size_t size, const std::string &signature)
{
    const devsim::BroadcastRequest r = devsim::parseBroadcastRequest(data, size, signature);
    // The size test must come first, since it keeps memcmp and data[17] inside a short datagram.
    // The same 25 bytes make the later read of data[24] valid.
    const bool header = size >= 25 && std::memcmp(data, signature.data(), 17) == 0 && data[17] == 0;
    if (!header) {
        require(r.kind == devsim::RequestKind::Malformed);
        return;
    }
    const auto code = static_cast<kestrel::PacketCode>(data[24]);
    switch (r.kind) {
    case devsim::RequestKind::Search:
        require(code == kestrel::PacketCode::SearchRequest && size == 25);
        break;
    case devsim::RequestKind::AddressChange:
    case devsim::RequestKind::DhcpSwitch: {
        require(code == (r.kind == devsim::RequestKind::AddressChange ? kestrel::PacketCode::AddressChangeCommand
                                                                      : kestrel::PacketCode::DhcpSwitchCommand));
        const std::vector<std::uint8_t> again = reencode(r, data);
        // The enable byte is read as "nonzero"; anything else must come back byte for byte.
        require(again.size() == size);
        // Offset 31 is 25 header bytes plus 6 of MAC. In a DHCP switch an enable byte of 5 comes
        // back as 1 and passes, while 0 must come back as 0. In an address change the same offset
        // is the first address byte and gets no such leeway.
        for (std::size_t i = 0; i < size; ++i)
            require(again[i] == data[i] || (r.kind == devsim::RequestKind::DhcpSwitch && i == 31 && data[i] != 0));
        break;
    }
    case devsim::RequestKind::Other:
        // Other is only for codes outside the three known commands; a known code with a bad body
        // has to be Malformed, and an unknown code must never be.
        require(code != kestrel::PacketCode::SearchRequest && code != kestrel::PacketCode::AddressChangeCommand &&
                code != kestrel::PacketCode::DhcpSwitchCommand);
        break;
    case devsim::RequestKind::Malformed:
        require(code == kestrel::PacketCode::SearchRequest || code == kestrel::PacketCode::AddressChangeCommand ||
                code == kestrel::PacketCode::DhcpSwitchCommand);
        break;
    }
}

// The responder is built from references to fleet and control, so it is declared after them and
// destroyed before them. The signature is initialised before the constructor body copies it into
// the fleet.
struct Harness {
    devsim::Fleet fleet;
    devsim::ControlServer control;
    std::unique_ptr<devsim::BroadcastResponder> responder;
    std::string signature = kestrel::protocol::kBroadcastSignature;
    kestrel::PasswordDigest digest = kestrel::passwordDigest(QByteArray("135790"));

    Harness()
    {
        fleet.broadcastSignature = signature;
        responder = std::make_unique<devsim::BroadcastResponder>(fleet, control);
    }
};

void checkHandled(Harness &h, const std::uint8_t *data, std::size_t size)
{
    {
        // Each input starts from the same devices, so a change accepted earlier cannot affect this
        // one. The inner scope releases the mutex before handleDatagram runs; it is taken again
        // for the checks.
        std::lock_guard lock(h.fleet.mutex);
        h.fleet.devices = freshDevices();
    }
    const devsim::ResponderStats before = h.responder->stats();
    const devsim::BroadcastResponder::Outcome out = h.responder->handleDatagram(data, size);
    const devsim::ResponderStats after = h.responder->stats();
    // The counters carry over between inputs, so only the difference is tested: whatever its kind,
    // one datagram raises the sum by exactly one.
    const auto total = [](const devsim::ResponderStats &s) {
        return s.search + s.addressChange + s.dhcpSwitch + s.other + s.malformed;
    };
    require(total(after) == total(before) + 1);

    const devsim::BroadcastRequest r = devsim::parseBroadcastRequest(data, size, h.signature);
    for (const devsim::DeviceReplyBytes &reply : out.replies)
        require(std::memcmp(reply.data(), h.signature.data(), 17) == 0 && reply.back() == 0);

    std::lock_guard lock(h.fleet.mutex);
    const std::vector<devsim::SimDevice> initial = freshDevices();
    switch (r.kind) {
    case devsim::RequestKind::Search:
        require(out.replies.size() == kSearchReplies);
        for (const devsim::DeviceReplyBytes &reply : out.replies)
            require(reply[24] == devsim::kSearchReplyCode);
        return;
    case devsim::RequestKind::AddressChange:
    case devsim::RequestKind::DhcpSwitch: {
        // A MAC that no Sdk device has, including that of the Net device, must get no reply and
        // goes on to the unchanged-fleet check at the end.
        const int index = h.fleet.findByMac(r.mac, devsim::Family::Sdk);
        if (index < 0) {
            require(out.replies.empty());
            break;
        }
        const devsim::SimDevice &now = h.fleet.devices[static_cast<std::size_t>(index)];
        const devsim::SimDevice &was = initial[static_cast<std::size_t>(index)];
        // Nothing here looks at the requested values: with the right user and digest, even address
        // 0 is expected to be applied.
        const bool accepted = !was.refuseConfig && r.user == was.user && r.digest == h.digest;
        const bool change = r.kind == devsim::RequestKind::AddressChange;
        // Silence and reply copies count only for searches, so the silent device and the doubled
        // one each owe exactly one reply here.
        require(out.replies.size() == 1);
        const devsim::DeviceReplyBytes &reply = out.replies.front();
        const auto code = static_cast<kestrel::PacketCode>(reply[24]);
        if (change)
            require(code == (accepted ? kestrel::PacketCode::AddressChangeAccepted : kestrel::PacketCode::AddressChangeRefused));
        else
            require(code == (accepted ? kestrel::PacketCode::DhcpSwitchAccepted : kestrel::PacketCode::DhcpSwitchRefused));
        require(std::memcmp(reply.data() + 25, r.mac.data(), 6) == 0);
        const std::uint32_t ip = accepted && change ? r.address : was.ip;
        require(now.ip == ip);
        // The reply holds the address low byte first, the reverse of the request: for 0x0A000005,
        // reply[31] is 0x05 and reply[34] is 0x0A.
        require(reply[31] == (ip & 0xFF) && reply[34] == (ip >> 24));
        require(now.mask == (accepted && change ? r.mask : was.mask));
        require(now.gateway == (accepted && change ? r.gateway : was.gateway));
        // Each command may touch only its own fields: a DHCP switch leaves address, mask and
        // gateway alone, an address change leaves this flag, and a refusal leaves all four.
        require(now.dhcp == (accepted && !change ? r.enable : was.dhcp));
        require(reply[18] == (now.dhcp ? 1 : 0));
        return;
    }
    case devsim::RequestKind::Other:
    case devsim::RequestKind::Malformed:
        require(out.replies.empty());
        break;
    }
    // Nothing answered: nothing in the fleet may have moved.
    for (std::size_t i = 0; i < initial.size(); ++i)
        require(h.fleet.devices[i].ip == initial[i].ip && h.fleet.devices[i].dhcp == initial[i].dhcp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Built on the first input and kept for the whole run; checkHandled resets the devices, not
    // the counters.
    static Harness harness;
    checkDecoded(data, size, harness.signature);
    checkHandled(harness, data, size);
    return 0;
}

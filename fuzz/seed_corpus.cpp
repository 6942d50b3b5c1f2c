// Writes the starting corpus of the fuzz targets: valid messages made by the codecs' own
// encoders, one file each, under <dir>/<target>/. Not a fuzzer; build and run it by hand when a
// message layout changes:
//   cmake --build build-fuzz --target seed_corpus && build-fuzz/seed_corpus fuzz/corpus

#include "codec/packet_codec.h"
#include "wire.h"

#include "frame.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace w = pelt::wire;
namespace v = vardasdk::wire;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Set by main before the first put(), which builds each path from it.
fs::path g_root;
int g_written = 0;

// Creates the target's directory when needed and overwrites a file of the same name, so a rerun
// refreshes the corpus. A seed that is renamed or dropped leaves its old file behind.
void put(const std::string &target, const std::string &name, const Bytes &bytes)
{
    const fs::path dir = g_root / target;
    // An existing directory is fine. Any other failure throws, and as nothing here catches it, the
    // run ends.
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ++g_written;
}

// Joins the parts in the order given, which lets a seed be written as its leading control bytes
// followed by the message.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes of(const QByteArray &a)
{
    return Bytes(a.begin(), a.end());
}

Bytes of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The braces matter: Bytes(b) would make b zero bytes instead of one byte with the value b.
Bytes byte(std::uint8_t b)
{
    return Bytes{b};
}

// The fields have no common separator, so a value runs until the next "DEVICE-". The time stands
// last, which means its value ends with the text; the "identity-time-first" seed covers the other
// case.
const std::string kDescription =
    "DEVICE-NAME:Lobby DEVICE-CONFIG:1DEVICE-DEVTYPE:IPC-N200DEVICE-UPDATE:0DEVICE-JCPVER:JCP-1.0"
    "DEVICE-CHANNELS:1DEVICE-MODE:0DEVICE-RTSPPORT:554DEVICE-WEBPORT:80DEVICE-ID:024B00000101"
    "DEVICE-VERKERNEL:3.10.14DEVICE-VERSERVER:V5.2.0DEVICE-VERWEB:W1.4.3DEVICE-NETTYPE:LAN"
    "DEVICE-IP:198.18.2.1DEVICE-SUBMASK:255.255.0.0DEVICE-GATEWAY:198.18.0.1"
    "DEVICE-MAC:02:4B:00:00:01:01DEVICE-TIME:2026-12-17 09:05:03";

// The first byte of each seed picks the decoder in wire_fuzz.cpp, which takes it modulo 9. These
// numbers must follow the cases of that switch, or a seed lands in a decoder that wasn't meant for
// it.
void peltWire()
{
    const std::string t = "pelt_wire_fuzz";
    w::LoginStart login;
    login.stream = "main";
    login.user = "admin";
    // Rising values, 0x10, 0x11 and so on, make each position distinct, so bytes that were shifted
    // or swapped would show.
    for (std::size_t i = 0; i < login.clientNonce.size(); ++i)
        login.clientNonce[i] = static_cast<std::uint8_t>(0x10 + i);
    const Bytes start = w::encodeLoginStart(login);
    w::Nonce nonce{};
    nonce.fill(0x5A);
    w::Proof proof{};
    proof.fill(0xC3);
    w::NetConfig config{0xC6120201u, 0xFFFF0000u, 0xC6120001u, 0x08080808u, {0x02, 0x4B, 0, 0, 1, 1}, false};
    // Only the address and mask are flagged as changing, although config is filled in completely.
    w::NetConfigChange change{w::NetFieldAddress | w::NetFieldMask, config};
    const w::Event event{1, 7, -1, 0};

    put(t, "frame-login-start", cat({byte(0), w::encodeFrame(w::MessageType::LoginStart, w::Status::Ok, 1, start)}));
    put(t, "frame-challenge-reply",
        cat({byte(0), w::encodeFrame(w::replyType(w::MessageType::LoginStart), 0, 1, w::encodeChallenge(nonce))}));
    put(t, "frame-event", cat({byte(0), w::encodeFrame(w::MessageType::Event, w::Status::Ok, 0, w::encodeEvent(event))}));
    // The frame itself is whole: a Ping header around a payload encoded for SetTime. scan()
    // compares header and bytes but never decodes the payload.
    put(t, "frame-ping-partial", cat({byte(0), w::encodeFrame(w::MessageType::Ping, w::Status::Ok, 9, w::encodeSetTime(0))}));
    put(t, "login-start", cat({byte(1), start}));
    put(t, "challenge", cat({byte(2), w::encodeChallenge(nonce)}));
    put(t, "proof", cat({byte(3), w::encodeProof(proof)}));
    put(t, "net-config", cat({byte(4), w::encodeNetConfig(config)}));
    put(t, "net-config-change", cat({byte(5), w::encodeNetConfigChange(change)}));
    put(t, "set-time", cat({byte(6), w::encodeSetTime(1797500000u)}));
    put(t, "talk", cat({byte(7), w::encodeTalk({w::TalkKind::Window, true})}));
    put(t, "event", cat({byte(8), w::encodeEvent(event)}));
    // Selector 8 runs the event decoder and then the text parsers on the same bytes, so text seeds
    // share the number with "event".
    put(t, "text-ipv4", cat({byte(8), of(std::string("198.18.2.1"))}));
    // Lower case and dashes make text() check both conversions: the formatted form has to be
    // 02:4B:00:00:01:01.
    put(t, "text-mac", cat({byte(8), of(std::string("02-4b-00-00-01-01"))}));
}

// Selectors follow discovery_fuzz.cpp: 0 decodes a request, 1 a reply, and 2 passes the plain text
// to descriptionIdentity.
void peltDiscovery()
{
    const std::string t = "pelt_discovery_fuzz";
    put(t, "request", cat({byte(0), w::encodeDiscoveryRequest({0x1234ABCDu})}));
    put(t, "reply", cat({byte(1), w::encodeDiscoveryReply({0x1234ABCDu, kDescription})}));
    // The lower edge of the reply: an empty description, with only the id carrying a value.
    put(t, "reply-empty", cat({byte(1), w::encodeDiscoveryReply({7, ""})}));
    put(t, "identity", cat({byte(2), of(kDescription)}));
    // With a key after the time, the identity check has text to keep on both sides: the result
    // must be "DEVICE-TIME:DEVICE-NAME:x".
    put(t, "identity-time-first", cat({byte(2), of(std::string("DEVICE-TIME:2026-12-17 09:05:03DEVICE-NAME:x"))}));
}

// These seeds have no selector byte; each file is one message just as its builder returns it.
void devsimBroadcast()
{
    const std::string t = "devsim_broadcast_fuzz";
    const kestrel::MacAddress gate = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x01};
    const kestrel::MacAddress stubborn = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x05};
    kestrel::AddressChangeRequest change;
    change.mac = gate;
    change.address = 0xC6120109u;
    change.mask = 0xFFFF0000u;
    change.gateway = 0xC6120001u;
    change.user = "admin";
    change.password = "135790";
    kestrel::DhcpSwitchRequest dhcp;
    dhcp.mac = gate;
    dhcp.enable = true;
    dhcp.user = "admin";
    dhcp.password = "135790";
    put(t, "search", of(kestrel::buildSearchRequest()));
    put(t, "address-change", of(kestrel::buildAddressChangeCommand(change)));
    put(t, "dhcp-switch", of(kestrel::buildDhcpSwitchCommand(dhcp)));
    // The request is reused after its first seed has been written, so the two differ in no other
    // field than the MAC.
    change.mac = stubborn;
    put(t, "address-change-refused", of(kestrel::buildAddressChangeCommand(change)));
    // Changed only now because "dhcp-switch" above needs the first password.
    dhcp.password = "wrong";
    put(t, "dhcp-switch-wrong-password", of(kestrel::buildDhcpSwitchCommand(dhcp)));
    // Our own search echoed back with another code: ignored.
    Bytes other = of(kestrel::buildSearchRequest());
    // Needs a search request of at least 25 bytes, as the index is not checked.
    other[24] = 0xA9;
    put(t, "other-code", other);
}

// Each seed is two control bytes followed by a stream of whole frames laid end to end.
void devsimNet()
{
    const std::string t = "devsim_net_fuzz";
    // flags byte (0 = awaiting the login, 2 = logged in), split byte, stream.
    w::LoginStart login;
    login.stream = "main";
    login.user = "admin";
    w::Proof proof{};
    // Both login messages sit in one stream, numbered 1 and 2.
    const Bytes loginStream = cat({w::encodeFrame(w::MessageType::LoginStart, w::Status::Ok, 1, w::encodeLoginStart(login)),
                                   w::encodeFrame(w::MessageType::LoginProof, w::Status::Ok, 2, w::encodeProof(proof))});
    put(t, "login", cat({byte(0), byte(20), loginStream}));
    // The same stream with another flag set; the bit for "logged in" (2) is still clear.
    put(t, "login-refused", cat({byte(0x08), byte(0), loginStream}));

    w::NetConfig config{0xC6120209u, 0xFFFFFF00u, 0xC6120001u, 0x01010101u, {0x02, 0x4B, 0, 0, 1, 1}, true};
    // Seven requests numbered 3 to 9, going on from the login's 1 and 2. The login frames
    // themselves are left out because the flags byte starts these seeds logged in.
    const Bytes requests = cat({
        w::encodeFrame(w::MessageType::Ping, w::Status::Ok, 3, {}),
        w::encodeFrame(w::MessageType::GetNetConfig, w::Status::Ok, 4, {}),
        w::encodeFrame(w::MessageType::SetNetConfig, w::Status::Ok, 5,
                       w::encodeNetConfigChange({w::NetFieldAll, config})),
        w::encodeFrame(w::MessageType::SetTime, w::Status::Ok, 6, w::encodeSetTime(1797500000u)),
        w::encodeFrame(w::MessageType::Talk, w::Status::Ok, 7, w::encodeTalk({w::TalkKind::Talk, true})),
        w::encodeFrame(w::MessageType::RestoreFactory, w::Status::Ok, 8, {}),
        w::encodeFrame(w::MessageType::Bye, w::Status::Ok, 9, {}),
    });
    put(t, "requests", cat({byte(2), byte(30), requests}));
    // The flags add up to 0x16: logged in (2) plus two more bits, over the same requests as above.
    put(t, "requests-refused", cat({byte(2 | 0x04 | 0x10), byte(13), requests}));
    config.ip = 0xC6120202u; // the neighbour's address
    put(t, "address-conflict",
        cat({byte(2), byte(0), w::encodeFrame(w::MessageType::SetNetConfig, w::Status::Ok, 1,
                                              w::encodeNetConfigChange({w::NetFieldAddress, config}))}));
}

// No selector byte here either. appendFrame adds to the end of its vector, so each seed is a
// stream of several frames.
void vardasdkFrames()
{
    const std::string t = "vardasdk_frame_fuzz";
    v::LoginRequest login;
    login.user = "admin";
    Bytes stream;
    v::appendFrame(stream, static_cast<std::uint8_t>(v::MsgType::Login), 1, v::encodeLoginRequest(login));
    v::appendFrame(stream, static_cast<std::uint8_t>(v::MsgType::Ping), 2, {});
    put(t, "login-ping", stream);

    v::LoginReply reply;
    reply.serial = "SN0001";
    reply.name = "cam";
    reply.channels = 1;
    Bytes replies;
    // Replies differ from requests in two ways: the type goes through replyType, and makeReply
    // puts a result code together with the payload.
    v::appendFrame(replies, v::replyType(v::MsgType::Login), 1, v::makeReply(v::ResultCode::Ok, v::encodeLoginReply(reply)));
    v::DeviceConfig config{"V1", "V2", "cam", 2, 1};
    v::appendFrame(replies, v::replyType(v::MsgType::GetConfig), 2, v::makeReply(v::ResultCode::Ok, v::encodeDeviceConfig(config)));
    v::appendFrame(replies, v::replyType(v::MsgType::GetTime), 3,
                   v::makeReply(v::ResultCode::Ok, v::encodeTime({2026, 12, 17, 9, 5, 3})));
    put(t, "replies", replies);

    v::WorkState state;
    state.disks.push_back({1000, 500, 0});
    Bytes more;
    v::appendFrame(more, v::replyType(v::MsgType::GetWorkState), 4, v::makeReply(v::ResultCode::Ok, v::encodeWorkState(state)));
    v::appendFrame(more, v::replyType(v::MsgType::FormatProgress), 5,
                   v::makeReply(v::ResultCode::Ok, v::encodeFormatStatus({0, 40, 0})));
    // A request among replies: its type is used as it is and its payload has no result code, so
    // this stream holds both kinds.
    v::appendFrame(more, static_cast<std::uint8_t>(v::MsgType::SetAlarmOut), 6, v::encodeAlarmOut({1, 1}));
    put(t, "work-state-format-alarm", more);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: seed_corpus <corpus-dir>\n");
        return 2;
    }
    // Must come before the generators. With an empty root, put() would write into the current
    // directory.
    g_root = argv[1];
    peltWire();
    peltDiscovery();
    devsimBroadcast();
    devsimNet();
    vardasdkFrames();
    std::printf("%d inputs written under %s\n", g_written, g_root.c_str());
    return 0;
}

#include "net_session.h"

#include "fleet.h"

#include "peltnetprotocol/src/auth.h"

#include <sys/socket.h>

#include <ctime>
#include <mutex>

namespace devsim {

namespace w = pelt::wire;
using Clock = NetSession::Clock;

namespace {

const w::Bytes &junkFrame()
{
    static constexpr char kText[] = "\xFF\xFE\x00\x7Fthis is not a frame of the session protocol";
    static const w::Bytes bytes(kText, kText + sizeof kText - 1);
    return bytes;
}

/// A frame cut short by a reset is given this long to reach the peer before the reset.
constexpr auto kResetGrace = std::chrono::milliseconds(500);

bool contiguousMask(std::uint32_t mask)
{
    return mask != 0 && ((~mask + 1) & ~mask) == 0;
}

/// One frame from the client being answered. Lives while the fleet mutex is held.
struct Request {
    NetSession &session;
    Fleet &fleet;
    SimDevice &device;
    const w::FrameHeader &header;
    const w::Bytes &payload;
    std::atomic<bool> &addressChanged;

    w::MessageType type() const { return static_cast<w::MessageType>(header.type); }
    NetSimState &net() const { return device.net; }

    /// Queues the reply to this frame as the device's session faults and delays shape it.
    void answer(w::Status status, const w::Bytes &body = {}, int extraDelayMs = 0) const
    {
        const w::Bytes frame = w::encodeFrame(static_cast<std::uint8_t>(header.type | w::kReplyBit),
                                              static_cast<std::uint8_t>(status), header.seq, body);
        queueNetOutput(session, device.net, frame, extraDelayMs);
    }
    /// Before the login is complete anything but its next step is answered once and the
    /// session closed.
    void refuseBeforeLogin(w::Status status) const
    {
        answer(status);
        session.closeAfterFlush = true;
    }
};

using Handler = void (*)(const Request &);

// ---- login -------------------------------------------------------------------------------------

void loginStart(const Request &r)
{
    NetSession &s = r.session;
    if (w::decodeLoginStart(r.payload, s.start) != w::DecodeError::None) {
        r.refuseBeforeLogin(w::Status::BadRequest);
        return;
    }
    if (!pelt::auth::randomNonce(s.deviceNonce)) {
        s.dead = true;
        return;
    }
    r.answer(w::Status::Ok, w::encodeChallenge(s.deviceNonce));
    s.stage = NetStage::AwaitProof;
}

void loginProof(const Request &r)
{
    NetSession &s = r.session;
    const SimDevice &d = r.device;
    NetSimState &net = r.net();
    w::Proof proof;
    if (w::decodeProof(r.payload, proof) != w::DecodeError::None) {
        r.refuseBeforeLogin(w::Status::BadRequest);
        return;
    }
    const auto expected = pelt::auth::proof(pelt::auth::Role::Client, d.password, s.start.user,
                                            s.start.clientNonce, s.deviceNonce);
    const bool good = expected && s.start.user == d.user && pelt::auth::proofsEqual(proof, *expected);
    // The login answer is held back by the login delay; nothing after it is looked at until it
    // has gone out.
    if (net.loginDelayMs > 0) {
        s.holding = true;
        s.holdUntil = Clock::now() + std::chrono::milliseconds(net.loginDelayMs + net.replyDelayMs);
    }
    if (net.refuseLogin || !good) {
        ++net.failedLogins;
        r.answer(net.refuseLogin ? w::Status::Refused : w::Status::Denied, {}, net.loginDelayMs);
        s.closeAfterFlush = true;
    } else {
        const auto mine = pelt::auth::proof(pelt::auth::Role::Device, d.password, s.start.user,
                                            s.start.clientNonce, s.deviceNonce);
        ++net.logins;
        r.answer(w::Status::Ok, w::encodeProof(*mine), net.loginDelayMs);
        s.stage = NetStage::Ready;
    }
}

/// A frame before the login is complete: only the login's next step is taken.
void handleLoginStep(const Request &r)
{
    NetSession &s = r.session;
    if (r.type() == w::MessageType::Bye) {
        s.dead = true;
        return;
    }
    const w::MessageType next = s.stage == NetStage::AwaitStart ? w::MessageType::LoginStart
                                                                : w::MessageType::LoginProof;
    if (r.type() != next) {
        r.refuseBeforeLogin(w::Status::Denied);
        return;
    }
    if (next == w::MessageType::LoginStart)
        loginStart(r);
    else
        loginProof(r);
}

// ---- requests of a logged-in session -----------------------------------------------------------

void ping(const Request &r)
{
    r.answer(w::Status::Ok);
}

void bye(const Request &r)
{
    r.session.dead = true;
}

/// A login step or a device push sent by a logged-in client.
void outOfPlace(const Request &r)
{
    r.answer(w::Status::BadRequest);
}

void getNetConfig(const Request &r)
{
    if (r.net().refuseGet) {
        r.answer(w::Status::Refused);
        return;
    }
    const SimDevice &d = r.device;
    w::NetConfig config;
    config.ip = d.ip;
    config.mask = d.mask;
    config.gateway = d.gateway;
    config.dns = r.net().dns;
    config.mac = d.mac;
    config.dhcp = d.dhcp;
    r.answer(w::Status::Ok, w::encodeNetConfig(config));
}

/// Ok when `change`, giving the device `ip` and `mask`, may be carried out; else the status
/// that turns it down.
w::Status checkNetConfigChange(const Request &r, const w::NetConfigChange &change, std::uint32_t ip,
                               std::uint32_t mask)
{
    const SimDevice &d = r.device;
    if (ip == 0 || ip >= 0xE0000000u || (ip >> 24) == 0 || !contiguousMask(mask))
        return w::Status::BadRequest;
    // A valid hardware address, but the device's own is fixed.
    if ((change.fields & w::NetFieldHardware) && change.config.mac != d.mac)
        return w::Status::Refused;
    for (const SimDevice &other : r.fleet.devices) {
        if (&other != &d && other.family == Family::Net && other.ip == ip && other.port == d.port)
            return w::Status::Conflict;
    }
    return w::Status::Ok;
}

void setNetConfig(const Request &r)
{
    w::NetConfigChange change;
    if (w::decodeNetConfigChange(r.payload, change) != w::DecodeError::None) {
        r.answer(w::Status::BadRequest);
        return;
    }
    if (r.net().refuseSet) {
        r.answer(w::Status::Refused);
        return;
    }
    SimDevice &d = r.device;
    const w::NetConfig &v = change.config;
    const std::uint32_t ip = (change.fields & w::NetFieldAddress) ? v.ip : d.ip;
    const std::uint32_t mask = (change.fields & w::NetFieldMask) ? v.mask : d.mask;
    const w::Status status = checkNetConfigChange(r, change, ip, mask);
    if (status != w::Status::Ok) {
        r.answer(status);
        return;
    }
    d.ip = ip;
    d.mask = mask;
    if (change.fields & w::NetFieldGateway)
        d.gateway = v.gateway;
    if (change.fields & w::NetFieldDns)
        d.net.dns = v.dns;
    d.dhcp = v.dhcp;
    ++d.net.configChanges;
    r.addressChanged = true;
    r.answer(w::Status::Ok);
}

void setTime(const Request &r)
{
    std::uint32_t seconds = 0;
    if (w::decodeSetTime(r.payload, seconds) != w::DecodeError::None) {
        r.answer(w::Status::BadRequest);
        return;
    }
    NetSimState &net = r.net();
    if (net.refuseTime) {
        r.answer(w::Status::Refused);
        return;
    }
    net.timeWasSet = true;
    net.timeSet = seconds;
    net.clockOffset = static_cast<std::int64_t>(seconds) - static_cast<std::int64_t>(std::time(nullptr));
    r.answer(w::Status::Ok);
}

void talk(const Request &r)
{
    w::TalkSwitch talk;
    if (w::decodeTalk(r.payload, talk) != w::DecodeError::None) {
        r.answer(w::Status::BadRequest);
        return;
    }
    NetSimState &net = r.net();
    if (net.refuseTalk) {
        r.answer(w::Status::Refused);
        return;
    }
    (talk.kind == w::TalkKind::Window ? net.talkWindow : net.talk) = talk.on;
    r.answer(w::Status::Ok);
}

void restoreFactory(const Request &r)
{
    NetSimState &net = r.net();
    if (net.refuseRestore) {
        r.answer(w::Status::Refused);
        return;
    }
    ++net.restores;
    r.answer(w::Status::Ok);
}

struct Route {
    w::MessageType type;
    Handler handler;
};

/// What a logged-in session does with each message; any other type is answered Unsupported.
constexpr Route kRequests[] = {
    {w::MessageType::Ping, ping},
    {w::MessageType::Bye, bye},
    {w::MessageType::GetNetConfig, getNetConfig},
    {w::MessageType::SetNetConfig, setNetConfig},
    {w::MessageType::SetTime, setTime},
    {w::MessageType::Talk, talk},
    {w::MessageType::RestoreFactory, restoreFactory},
    {w::MessageType::LoginStart, outOfPlace},
    {w::MessageType::LoginProof, outOfPlace},
    {w::MessageType::Event, outOfPlace},
};

void handleRequest(const Request &r)
{
    for (const Route &route : kRequests) {
        if (route.type == r.type()) {
            route.handler(r);
            return;
        }
    }
    r.answer(w::Status::Unsupported);
}

void handleFrame(NetSession &s, Fleet &fleet, const w::FrameHeader &header, const w::Bytes &payload,
                 std::atomic<bool> &addressChanged)
{
    std::lock_guard lock(fleet.mutex);
    const int index = fleet.findByMac(s.mac, Family::Net);
    if (index < 0 || fleet.devices[static_cast<std::size_t>(index)].net.offline) {
        s.dead = true;
        return;
    }
    SimDevice &d = fleet.devices[static_cast<std::size_t>(index)];
    if (d.isDown(Clock::now())) {
        resetNetSession(s); // restarting: the session is gone
        return;
    }
    if (d.net.silent || (header.type & w::kReplyBit) != 0)
        return;

    // Limits changed by the control channel apply to sessions already open; the login limit
    // still counts from the accept.
    s.idleLimit = std::chrono::milliseconds(d.net.idleTimeoutMs);

    const Request request{s, fleet, d, header, payload, addressChanged};
    if (s.stage != NetStage::Ready)
        handleLoginStep(request);
    else
        handleRequest(request);
}

} // namespace

void queueNetOutput(NetSession &s, const NetSimState &net, const w::Bytes &frame, int extraDelayMs)
{
    if (s.muted || s.dead)
        return;
    NetSession::Later item;
    if (net.garbageSession) {
        item.bytes = junkFrame();
    } else if (net.oversizedSession) {
        // The frame's own header with a length far beyond any frame, a few KB of filler, then
        // silence on a session that stays open.
        item.bytes.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(w::kFrameHeaderSize));
        for (int i = 0; i < 4; ++i)
            item.bytes[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kOversizedLength >> (24 - 8 * i));
        item.bytes.resize(item.bytes.size() + kOversizedFiller, 0xA5);
        s.muted = true;
    } else if (net.resetMidFrame) {
        item.bytes.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, frame.size() / 2)));
        item.resetAfter = true;
        s.muted = true; // nothing can follow a cut frame
    } else {
        item.bytes = frame;
    }
    const int delayMs = net.replyDelayMs + extraDelayMs;
    if (delayMs > 0 || !s.later.empty()) {
        // Behind anything still held back, so answers keep their order.
        item.due = Clock::now() + std::chrono::milliseconds(delayMs);
        s.later.push_back(std::move(item));
        return;
    }
    s.out.insert(s.out.end(), item.bytes.begin(), item.bytes.end());
    if (item.resetAfter) {
        s.resetAfterFlush = true;
        s.resetDeadline = Clock::now() + kResetGrace;
    }
}

bool releaseNetOutput(NetSession &s, Clock::time_point now)
{
    bool released = false;
    while (!s.later.empty() && s.later.front().due <= now) {
        NetSession::Later &item = s.later.front();
        s.out.insert(s.out.end(), item.bytes.begin(), item.bytes.end());
        if (item.resetAfter) {
            s.resetAfterFlush = true;
            s.resetDeadline = now + kResetGrace;
        }
        s.later.pop_front();
        released = true;
    }
    if (released) {
        s.lastRelease = now;
        // A client still waiting for a slow device is not timed out for it.
        s.loginDeadline = std::max(s.loginDeadline, now + s.loginLimit);
    }
    return released;
}

void resetNetSession(NetSession &s)
{
    if (s.fd.valid()) {
        // A zero linger turns the close into a reset: the abrupt loss a power cut or cable
        // pull looks like to the client.
        const linger hard{1, 0};
        ::setsockopt(s.fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        s.fd.reset();
    }
    s.dead = true;
}

void applyNetLimits(NetSession &session, const NetSimState &net, Clock::time_point accepted)
{
    session.loginLimit = std::chrono::milliseconds(net.loginTimeoutMs);
    session.loginDeadline = accepted + std::chrono::milliseconds(net.loginTimeoutMs);
    session.idleLimit = std::chrono::milliseconds(net.idleTimeoutMs);
}

void processNetInput(NetSession &s, Fleet &fleet, std::atomic<bool> &addressChanged)
{
    while (!s.dead && !s.holding && !s.closeAfterFlush) {
        w::FrameHeader header;
        w::DecodeError error = w::DecodeError::None;
        const w::FrameScan scan = w::scanFrame(s.in, header, error);
        if (scan == w::FrameScan::Malformed) {
            s.dead = true;
            return;
        }
        if (scan == w::FrameScan::NeedMore)
            return;
        const auto begin = s.in.begin() + static_cast<std::ptrdiff_t>(w::kFrameHeaderSize);
        const auto end = begin + static_cast<std::ptrdiff_t>(header.length);
        const w::Bytes payload(begin, end);
        s.in.erase(s.in.begin(), end);
        handleFrame(s, fleet, header, payload, addressChanged);
    }
}

} // namespace devsim

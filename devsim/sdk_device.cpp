/*
 * Plays the device side of the vardasdk protocol, apart from the sockets. sdkLogin() checks the
 * credentials and builds the login reply. For later requests answerSdkRequest() wraps the payload
 * in a Reader, looks the type up in kRequests and calls the handler found there, which checks its
 * input, changes the device's SdkSimState and returns an encoded result. Nothing here tests
 * whether the client has logged in, so the caller must do that first. No timer drives a format
 * job: its progress is worked out from the start time whenever it is asked for.
 */
#include "sdk_device.h"

#include "fleet.h"

#include "vardasdk/src/auth.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

namespace devsim {

namespace wire = vardasdk::wire;
using Clock = std::chrono::steady_clock;
using Reply = std::vector<std::uint8_t>;
using wire::MsgType;
using wire::ResultCode;

namespace {

// A configured serial wins; otherwise one is derived from the MAC. MAC 02:00:00:00:00:0A becomes
// SIM02000000000A, 15 characters, well within the 32-byte buffer.
std::string serialOf(const SimDevice &device)
{
    if (!device.sdk.serial.empty())
        return device.sdk.serial;
    char text[32];
    std::snprintf(text, sizeof text, "SIM%02X%02X%02X%02X%02X%02X", device.mac[0], device.mac[1], device.mac[2],
                  device.mac[3], device.mac[4], device.mac[5]);
    return text;
}

/// What the device tells a client that has just logged in.
wire::LoginReply loginInfo(const SimDevice &device, const wire::Nonce &deviceNonce, const wire::LoginRequest &request)
{
    const SdkSimState &s = device.sdk;
    wire::LoginReply info;
    // The proof covers the password and both nonces, so it fits this one login and shows the
    // client that the device knows the password too.
    info.proof = vardasdk::auth::deviceProof(device.password, deviceNonce, request.clientNonce);
    info.serial = serialOf(device);
    info.name = device.name.substr(0, wire::kMaxTextLength);
    info.alarmInputs = static_cast<std::uint8_t>(s.alarmInputs);
    info.alarmOutputs = static_cast<std::uint8_t>(s.alarmOutputs);
    // Capped like the list in getWorkState(), so the count announced here matches the entries sent
    // there.
    info.diskCount = static_cast<std::uint8_t>(std::min<std::size_t>(s.disks.size(), wire::kDiskCount));
    info.channels = static_cast<std::uint8_t>(s.channels);
    return info;
}

/// The alarm pushed after every Ok login: the configured inputs that exist, one flag each.
Reply loginAlarm(const SdkSimState &s)
{
    if (s.alarmOnLogin.empty())
        return {};
    wire::AlarmEvent alarm;
    alarm.flags.assign(static_cast<std::size_t>(s.alarmInputs), 0);
    // Inputs are numbered from 1 and flags from 0, and numbers above the configured count are
    // skipped. With alarmInputs 4 and alarmOnLogin holding 2 and 9, the flags come out as 0, 1, 0,
    // 0.
    for (int input : s.alarmOnLogin) {
        if (input <= s.alarmInputs)
            alarm.flags[static_cast<std::size_t>(input - 1)] = 1;
    }
    return wire::encodeAlarmEvent(alarm);
}

wire::TimeValue utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // tm counts years from 1900 and months from 0, so tm_year 100 with tm_mon 0 goes out as year
    // 2000, month 1.
    return {static_cast<std::uint32_t>(tm.tm_year + 1900), static_cast<std::uint32_t>(tm.tm_mon + 1),
            static_cast<std::uint32_t>(tm.tm_mday),        static_cast<std::uint32_t>(tm.tm_hour),
            static_cast<std::uint32_t>(tm.tm_min),         static_cast<std::uint32_t>(tm.tm_sec)};
}

/// One request of a logged-in client being answered.
struct Request {
    SimDevice &device;
    SdkSimState &s;
    std::uint64_t connectionId;
    wire::Reader &reader;
};

using Handler = Reply (*)(const Request &);

Reply ping(const Request &)
{
    return wire::makeReply(ResultCode::Ok);
}

Reply loginAgain(const Request &)
{
    return wire::makeReply(ResultCode::BadRequest); // already logged in; nothing changes
}

// Only counts the logout. The server closes the connection after this reply and lowers
// loginsActive there, so lowering it here would count the same client twice.
Reply logout(const Request &r)
{
    ++r.s.logouts;
    return wire::makeReply(ResultCode::Ok);
}

Reply getConfig(const Request &r)
{
    wire::DeviceConfig config;
    config.version1 = r.s.version1.substr(0, wire::kMaxTextLength);
    config.version2 = r.s.version2.substr(0, wire::kMaxTextLength);
    config.name = r.device.name.substr(0, wire::kMaxTextLength);
    config.alarmInputs = static_cast<std::uint8_t>(r.s.alarmInputs);
    config.alarmOutputs = static_cast<std::uint8_t>(r.s.alarmOutputs);
    return wire::makeReply(ResultCode::Ok, wire::encodeDeviceConfig(config));
}

// Once a client has set the clock, the stored value is returned as it is, without adding the time
// passed since. Until then the host's UTC time is used.
Reply getTime(const Request &r)
{
    const SdkSimState &s = r.s;
    const wire::TimeValue t =
        s.timeSet ? wire::TimeValue{s.time[0], s.time[1], s.time[2], s.time[3], s.time[4], s.time[5]} : utcNow();
    return wire::makeReply(ResultCode::Ok, wire::encodeTime(t));
}

Reply setTime(const Request &r)
{
    wire::TimeValue t;
    // Both checks come before the first write, so a bad request leaves the old time and the
    // counter alone.
    if (!wire::decodeTime(r.reader, t) || !t.valid())
        return wire::makeReply(ResultCode::BadRequest);
    r.s.timeSet = true;
    r.s.time = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    ++r.s.timeSetCount;
    return wire::makeReply(ResultCode::Ok);
}

Reply restore(const Request &r)
{
    // Counted before the outcome is chosen, so refused attempts show up as well.
    ++r.s.restoreCount;
    return wire::makeReply(r.s.restoreFails ? ResultCode::Refused : ResultCode::Ok);
}

Reply setAlarmOut(const Request &r)
{
    SdkSimState &s = r.s;
    wire::AlarmOutRequest request;
    // Outputs are numbered from 0: with alarmOutputs 4, outputs 0 to 3 pass and 4 is a BadRequest.
    // A refused output, tested next, keeps its old state and is not counted as a switch.
    if (!wire::decodeAlarmOut(r.reader, request) || request.output >= static_cast<std::uint32_t>(s.alarmOutputs))
        return wire::makeReply(ResultCode::BadRequest);
    const int output = static_cast<int>(request.output);
    if (s.refusedOutputs.count(output))
        return wire::makeReply(ResultCode::Refused);
    s.alarmOut[output] = request.on;
    ++s.alarmOutSwitches;
    return wire::makeReply(ResultCode::Ok);
}

Reply setVoiceEncode(const Request &r)
{
    const std::uint32_t encode = r.reader.u32();
    if (!r.reader.ok() || encode > 1)
        return wire::makeReply(ResultCode::BadRequest);
    r.s.voiceEncode = encode;
    return wire::makeReply(ResultCode::Ok);
}

Reply talkStart(const Request &r)
{
    SdkSimState &s = r.s;
    if (s.talkActive)
        return wire::makeReply(ResultCode::Busy);
    s.talkActive = true;
    // Talks and format jobs draw their ids from the same counter.
    s.talkId = s.nextId++;
    // Kept so that the server can end the talk when the connection that opened it closes.
    s.talkConnection = r.connectionId;
    ++s.talkStarts;
    return wire::makeReply(ResultCode::Ok, wire::encodeU32(s.talkId));
}

Reply talkStop(const Request &r)
{
    SdkSimState &s = r.s;
    const std::uint32_t id = r.reader.u32();
    if (!r.reader.ok() || !s.talkActive || id != s.talkId)
        return wire::makeReply(ResultCode::NotFound);
    s.talkActive = false;
    ++s.talkStops;
    return wire::makeReply(ResultCode::Ok);
}

Reply getWorkState(const Request &r)
{
    const SdkSimState &s = r.s;
    wire::WorkState state;
    for (std::size_t i = 0; i < s.disks.size() && i < wire::kDiskCount; ++i)
        state.disks.push_back(wire::DiskEntry{s.disks[i].capacityMb, s.disks[i].freeMb, s.disks[i].state});
    return wire::makeReply(ResultCode::Ok, wire::encodeWorkState(state));
}

Reply formatStart(const Request &r)
{
    SdkSimState &s = r.s;
    const std::uint32_t disk = r.reader.u32();
    if (!r.reader.ok())
        return wire::makeReply(ResultCode::BadRequest);
    // The range test must come first, since it guards the index in the state test.
    if (disk >= s.disks.size() || s.disks[disk].state == 3)
        return wire::makeReply(ResultCode::NotFound);
    // Status 0 means still running, which includes a stalled job. A finished or failed job is
    // replaced without a formatClose, and its old id then stops matching.
    if (s.formatActive && sdkFormatProgress(s, Clock::now()).status == 0)
        return wire::makeReply(ResultCode::Busy);
    s.formatActive = true;
    s.formatId = s.nextId++;
    s.formatDisk = disk;
    s.formatStart = Clock::now();
    return wire::makeReply(ResultCode::Ok, wire::encodeU32(s.formatId));
}

/// Reads a format id; true when it names the device's format job.
bool isFormatJob(const Request &r)
{
    const std::uint32_t id = r.reader.u32();
    return r.reader.ok() && r.s.formatActive && id == r.s.formatId;
}

Reply formatProgress(const Request &r)
{
    if (!isFormatJob(r))
        return wire::makeReply(ResultCode::NotFound);
    // The job stays active after it finishes or fails, so the client can keep asking until it
    // closes the job or a new start replaces it.
    return wire::makeReply(ResultCode::Ok, wire::encodeFormatStatus(sdkFormatProgress(r.s, Clock::now())));
}

Reply formatClose(const Request &r)
{
    if (!isFormatJob(r))
        return wire::makeReply(ResultCode::NotFound);
    // Closing works out no progress, so the disk is freed only if an earlier progress call saw the
    // job reach 100 percent.
    r.s.formatActive = false;
    return wire::makeReply(ResultCode::Ok);
}

struct Route {
    MsgType type;
    Handler handler;
};

/// What a logged-in connection's requests do; any other type is answered Unsupported.
constexpr Route kRequests[] = {
    {MsgType::Ping, ping},
    {MsgType::Login, loginAgain},
    {MsgType::Logout, logout},
    {MsgType::GetConfig, getConfig},
    {MsgType::GetTime, getTime},
    {MsgType::SetTime, setTime},
    {MsgType::Restore, restore},
    {MsgType::SetAlarmOut, setAlarmOut},
    {MsgType::SetVoiceEncode, setVoiceEncode},
    {MsgType::TalkStart, talkStart},
    {MsgType::TalkStop, talkStop},
    {MsgType::GetWorkState, getWorkState},
    {MsgType::FormatStart, formatStart},
    {MsgType::FormatProgress, formatProgress},
    {MsgType::FormatClose, formatClose},
};

} // namespace

SimDevice *findSdkDevice(Fleet &fleet, std::uint32_t ip, std::uint16_t port)
{
    for (SimDevice &d : fleet.devices) {
        if (d.family == Family::Sdk && d.ip == ip && d.port == port)
            return &d;
    }
    return nullptr;
}

SimDevice *findSdkDevice(Fleet &fleet, std::uint32_t ip)
{
    for (SimDevice &d : fleet.devices) {
        if (d.family == Family::Sdk && d.ip == ip)
            return &d;
    }
    return nullptr;
}

SdkLogin sdkLogin(SimDevice &device, const wire::Nonce &deviceNonce, const wire::LoginRequest &request)
{
    SdkSimState &s = device.sdk;
    SdkLogin login;
    const wire::Digest expected =
        vardasdk::auth::loginDigest(device.password, deviceNonce, request.clientNonce, request.user);
    // refuseLogin is tested first, so such a device answers Refused even to correct credentials. A
    // wrong user and a wrong password both get Denied.
    if (s.refuseLogin)
        login.code = ResultCode::Refused;
    else if (request.user != device.user || !vardasdk::auth::digestEqual(expected, request.digest))
        login.code = ResultCode::Denied;
    // A turned-down login still carries a LoginReply, all its fields left at their defaults.
    wire::LoginReply info;
    if (login.code != ResultCode::Ok) {
        ++s.loginsDenied;
    } else {
        ++s.loginsTotal;
        // Lowered again by closeConnection() in the server when the logged-in connection ends.
        ++s.loginsActive;
        info = loginInfo(device, deviceNonce, request);
        login.alarm = loginAlarm(s);
    }
    login.reply = wire::makeReply(login.code, wire::encodeLoginReply(info));
    return login;
}

Reply answerSdkRequest(SimDevice &device, std::uint64_t connectionId, std::uint8_t type, const std::uint8_t *payload,
                       std::uint32_t length)
{
    wire::Reader reader(payload, length);
    const Request request{device, device.sdk, connectionId, reader};
    for (const Route &route : kRequests) {
        if (static_cast<std::uint8_t>(route.type) == type)
            return route.handler(request);
    }
    return wire::makeReply(ResultCode::Unsupported);
}

wire::FormatStatus sdkFormatProgress(SdkSimState &s, Clock::time_point now)
{
    wire::FormatStatus status;
    status.disk = s.formatDisk;
    const long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.formatStart).count();
    // formatSpeed is in percent per second: at speed 20, 2500 ms give 2500 * 20 / 1000 = 50. The
    // clamp holds a job that finished long ago at 100.
    long long percent = elapsedMs * s.formatSpeed / 1000;
    percent = std::clamp(percent, 0LL, 100LL);
    // Failure is tested before the stall, and the underlying percent keeps growing during a stall.
    // With formatStallAt 30 and a failure at 60, a computed 50 is reported as 30, while a computed
    // 70 is reported as 60 with the failure status.
    if (s.formatFailStatus >= 2 && percent >= s.formatFailAt) {
        status.percent = static_cast<std::uint32_t>(s.formatFailAt);
        status.status = static_cast<std::uint32_t>(s.formatFailStatus);
    } else if (s.formatStallAt >= 0 && percent >= s.formatStallAt) {
        status.percent = static_cast<std::uint32_t>(s.formatStallAt);
    } else {
        status.percent = static_cast<std::uint32_t>(percent);
        if (percent >= 100) {
            // Completion takes effect here, in a call that sees 100 percent; repeating it on later
            // calls writes the same values.
            status.status = 1;
            if (s.formatDisk < s.disks.size()) {
                s.disks[s.formatDisk].freeMb = s.disks[s.formatDisk].capacityMb;
                s.disks[s.formatDisk].state = 0;
            }
        }
    }
    return status;
}

} // namespace devsim

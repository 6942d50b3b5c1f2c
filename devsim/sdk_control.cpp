// The sdk-* control verbs of SdkServer: a test's window on the first family's devices.
#include "sdk_server.h"

#include "fleet.h"
#include "sdk_connection.h"
#include "sdk_device.h"

#include "vardasdk/src/frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace devsim {

namespace wire = vardasdk::wire;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

namespace {

// Which device a verb means. The ip is in host order, so it compares directly with Connection::ip
// and the fleet's addresses.
struct Selector {
    std::uint32_t ip = 0;
    int port = -1; ///< -1: any port
};

Selector parseSelector(const std::string &text)
{
    Selector sel;
    std::string ipText = text;
    const auto colon = text.find(':');
    if (colon != std::string::npos) {
        ipText = text.substr(0, colon);
        const std::string portText = text.substr(colon + 1);
        char *end = nullptr;
        const long port = std::strtol(portText.c_str(), &end, 10);
        // An empty port text parses as 0 with nothing left over, so it is tested by itself. A
        // number too large for long comes back as its limit, which the range test refuses without
        // a look at errno.
        if (portText.empty() || *end != '\0' || port < 1 || port > 65535)
            throw std::runtime_error("bad device \"" + text + "\" (want <ip> or <ip>:<port>)");
        sel.port = static_cast<int>(port);
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, ipText.c_str(), &addr) != 1)
        throw std::runtime_error("bad device \"" + text + "\" (want <ip> or <ip>:<port>)");
    sel.ip = ntohl(addr.s_addr);
    return sel;
}

/// Caller holds Fleet::mutex.
SimDevice &resolve(Fleet &fleet, const Selector &sel, const std::string &text)
{
    SimDevice *device = nullptr;
    // A port that was given must match exactly; the cast loses nothing because parseSelector lets
    // only 1 to 65535 through. Without one, the lookup goes by address alone.
    if (sel.port >= 0) {
        device = findSdkDevice(fleet, sel.ip, static_cast<std::uint16_t>(sel.port));
    } else {
        device = findSdkDevice(fleet, sel.ip);
    }
    if (!device)
        throw std::runtime_error("no sdk device " + text);
    // The reference points into the fleet, so callers copy out what they need before they let go
    // of the mutex.
    return *device;
}

// Reads a whole decimal text within lo..hi, both included, and throws on anything else: "", "12x",
// or a value out of range.
long long parseInteger(const std::string &text, long long lo, long long hi)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale error would
    // otherwise refuse a good number.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < lo || value > hi)
        throw std::runtime_error("\"" + text + "\" is not a number from " + std::to_string(lo) + " to " +
                                 std::to_string(hi));
    return value;
}

// Turns a comma list into a set, so order and duplicates do not matter: "3,1,3" becomes {1, 3}.
// "none" gives the empty set, and a gap as in "1,,2" throws in parseInteger.
std::set<int> parseList(const std::string &text, int lo, int hi)
{
    std::set<int> values;
    if (text == "none")
        return values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        values.insert(static_cast<int>(parseInteger(item, lo, hi)));
    // Reached only for an empty text; an empty set has to be asked for with "none".
    if (values.empty())
        throw std::runtime_error("empty list");
    return values;
}

// ---- sdk-get fields ----------------------------------------------------------------------------

std::string timeField(SdkSimState &s)
{
    if (!s.timeSet)
        return "none";
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u count=%d", s.time[0], s.time[1], s.time[2],
                  s.time[3], s.time[4], s.time[5], s.timeSetCount);
    return text;
}

// Lists the outputs from 0 up to the configured count, then the switch counter. With two outputs,
// the second on after three switches, it gives "0=0 1=1 switches=3"; with no outputs just
// "switches=3".
std::string alarmOutField(SdkSimState &s)
{
    std::string text;
    for (int i = 0; i < s.alarmOutputs; ++i) {
        // An output without an entry reads as 0. Using find rather than operator[] keeps a query
        // from adding entries.
        const auto it = s.alarmOut.find(i);
        text += (text.empty() ? "" : " ") + std::to_string(i) + "=" + std::to_string(it == s.alarmOut.end() ? 0 : it->second);
    }
    return text + (text.empty() ? "" : " ") + "switches=" + std::to_string(s.alarmOutSwitches);
}

std::string talkField(SdkSimState &s)
{
    return "active=" + std::to_string(s.talkActive ? 1 : 0) + " starts=" + std::to_string(s.talkStarts) +
           " stops=" + std::to_string(s.talkStops);
}

std::string restoreField(SdkSimState &s)
{
    return "count=" + std::to_string(s.restoreCount);
}

std::string loginsField(SdkSimState &s)
{
    return "active=" + std::to_string(s.loginsActive) + " total=" + std::to_string(s.loginsTotal) +
           " denied=" + std::to_string(s.loginsDenied) + " logouts=" + std::to_string(s.logouts);
}

// Works out the job's progress at the moment of the query. The activity test comes first, so the
// reply that follows it says active=1 whatever status the job has reached.
std::string formatField(SdkSimState &s)
{
    if (!s.formatActive)
        return "active=0";
    const wire::FormatStatus st = sdkFormatProgress(s, Clock::now());
    return "active=1 disk=" + std::to_string(st.disk) + " percent=" + std::to_string(st.percent) +
           " status=" + std::to_string(st.status);
}

std::string encodeField(SdkSimState &s)
{
    return std::to_string(s.voiceEncode);
}

// One capacity/free/state group for each disk, in index order, such as "1000/400/1 500/0/2"; the
// position in the list is the index that sdk-set disk takes.
std::string disksField(SdkSimState &s)
{
    std::string text;
    for (const SdkDisk &d : s.disks)
        text += (text.empty() ? "" : " ") + std::to_string(d.capacityMb) + "/" + std::to_string(d.freeMb) + "/" +
                std::to_string(d.state);
    return text.empty() ? "none" : text;
}

std::string faultField(SdkSimState &s)
{
    return sdkFaultName(s.fault);
}

// Ties a field word of sdk-get to the function that formats it. Fleet::mutex must be held around
// read, as getCommand does.
struct GetField {
    const char *name;
    std::string (*read)(SdkSimState &); ///< may move the format job on, as a client's query does
};

// The usage text in getCommand spells these names out separately, so a new entry has to be added
// there too.
constexpr GetField kGetFields[] = {
    {"time", timeField},       {"alarmout", alarmOutField}, {"talk", talkField},
    {"restore", restoreField}, {"logins", loginsField},     {"format", formatField},
    {"encode", encodeField},   {"disks", disksField},       {"fault", faultField},
};

// ---- sdk-set fields ----------------------------------------------------------------------------

/// args as sdk-set got them: device, field, then the value words.
void takesOneValue(const Args &args)
{
    // Counts the device and field words as well, hence 3. setCommand has already refused fewer, so
    // args[2] exists in each setter.
    if (args.size() != 3)
        throw std::runtime_error("\"" + args[1] + "\" takes one value");
}

void setFault(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    if (!parseSdkFault(args[2], s.fault))
        throw std::runtime_error("fault must be none, garbage, close-mid-frame, no-answer, reset-mid-frame or oversized");
}

void setRefuseLogin(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    s.refuseLogin = parseInteger(args[2], 0, 1) == 1;
}

void setLoginDelay(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    s.loginDelayMs = static_cast<int>(parseInteger(args[2], 0, 600000));
}

void setReplyDelay(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    s.replyDelayMs = static_cast<int>(parseInteger(args[2], 0, 600000));
}

void setRefuseOutput(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    // Replaces the whole set instead of adding to it. Outputs count from 0, as in sdk-get
    // alarmout. If parseList throws, the old set stays.
    s.refusedOutputs = parseList(args[2], 0, 255);
}

void setRestoreFails(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    s.restoreFails = parseInteger(args[2], 0, 1) == 1;
}

void setFormatSpeed(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    s.formatSpeed = static_cast<int>(parseInteger(args[2], 0, 100000));
}

void setFormatStall(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    // -1 stands for no stall because 0 is itself a percentage that can be chosen.
    s.formatStallAt = args[2] == "none" ? -1 : static_cast<int>(parseInteger(args[2], 0, 100));
}

void setFormatFail(SdkSimState &s, const Args &args)
{
    if (args[2] == "none") {
        takesOneValue(args);
        // 0 lies outside the accepted statuses 2 to 5, so it can mark that no failure is set.
        // formatFailAt keeps its old value.
        s.formatFailStatus = 0;
        return;
    }
    if (args.size() != 4)
        throw std::runtime_error("usage: sdk-set <device> format-fail <status 2..5> <at percent> | none");
    // Both values are checked before either is kept: a bad one changes nothing.
    const auto status = static_cast<int>(parseInteger(args[2], 2, 5));
    const auto atPercent = static_cast<int>(parseInteger(args[3], 0, 100));
    s.formatFailStatus = status;
    s.formatFailAt = atPercent;
}

// Replaces one disk or appends the next one. All four numbers are parsed before the list is
// touched, so a bad word leaves the disks as they were.
void setDisk(SdkSimState &s, const Args &args)
{
    if (args.size() != 6)
        throw std::runtime_error("usage: sdk-set <device> disk <index 0..15> <capacity MB> <free MB> <state 0..3>");
    const auto index = static_cast<std::size_t>(parseInteger(args[2], 0, 15));
    const auto capacity = static_cast<std::uint32_t>(parseInteger(args[3], 0, 0x7FFFFFFF));
    // The upper bound is the capacity just read: with a capacity of 1000, free space of 1001 is
    // refused.
    const auto freeMb = static_cast<std::uint32_t>(parseInteger(args[4], 0, capacity));
    const auto state = static_cast<std::uint32_t>(parseInteger(args[5], 0, 3));
    // With two disks, indexes 0 and 1 replace, 2 appends and 3 is refused. Growing by one at a
    // time keeps the assignment below inside the vector.
    if (index > s.disks.size())
        throw std::runtime_error("disks are numbered without gaps: next is " + std::to_string(s.disks.size()));
    if (index == s.disks.size())
        s.disks.push_back({});
    s.disks[index] = SdkDisk{capacity, freeMb, state};
}

void setAlarmOnLogin(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    // Inputs count from 1 here, unlike outputs. The bound is a fixed 255 rather than the device's
    // alarmInputs, so the two fields can be set in either order.
    s.alarmOnLogin = parseList(args[2], 1, 255);
}

void setAlarmInputs(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    // At 0, sdk-alarm refuses this device any list but "none".
    s.alarmInputs = static_cast<int>(parseInteger(args[2], 0, 255));
}

void setAlarmOutputs(SdkSimState &s, const Args &args)
{
    takesOneValue(args);
    // Changes only the count; states already held in alarmOut stay, and sdk-get shows those below
    // the new count.
    s.alarmOutputs = static_cast<int>(parseInteger(args[2], 0, 255));
}

// The sdk-set counterpart of GetField. write gets the full argument list, since format-fail and
// disk take several values, and each setter checks its own count.
struct SetField {
    const char *name;
    void (*write)(SdkSimState &, const Args &);
};

constexpr SetField kSetFields[] = {
    {"fault", setFault},
    {"refuse-login", setRefuseLogin},
    {"login-delay-ms", setLoginDelay},
    {"reply-delay-ms", setReplyDelay},
    {"refuse-output", setRefuseOutput},
    {"restore-fails", setRestoreFails},
    {"format-speed", setFormatSpeed},
    {"format-stall", setFormatStall},
    {"format-fail", setFormatFail},
    {"disk", setDisk},
    {"alarm-on-login", setAlarmOnLogin},
    {"alarm-inputs", setAlarmInputs},
    {"alarm-outputs", setAlarmOutputs},
};

// Finds a table entry by its exact name and throws if there is none. It takes the array by
// reference so that N is deduced, and the returned entry lives as long as the static table.
template <typename Entry, std::size_t N>
const Entry &fieldNamed(const Entry (&table)[N], const std::string &field)
{
    const auto it = std::find_if(std::begin(table), std::end(table), [&](const Entry &e) { return field == e.name; });
    if (it == std::end(table))
        throw std::runtime_error("unknown field \"" + field + "\"");
    return *it;
}

} // namespace

// Closes the open connections of one device and replies with how many there were. The device
// itself stays up, so clients may connect again at once.
std::string SdkServer::dropCommand(const std::vector<std::string> &args)
{
    if (args.size() != 1)
        throw std::runtime_error("usage: sdk-drop <ip>[:<port>]");
    const Selector sel = parseSelector(args[0]);
    std::uint16_t port = 0;
    {
        std::lock_guard lock(m_fleet.mutex);
        // The selector may carry no port, while connections are matched on both address and port,
        // so the device's own port is looked up first. An unknown device throws here, before any
        // connection is touched.
        port = resolve(m_fleet, sel, args[0]).port;
    }
    int dropped = 0;
    // Connections belong to the server thread, so the work is handed to it, after the fleet mutex
    // is released. The count is captured by reference and read afterwards, which relies on
    // runOnLoop returning only once the task has run.
    runOnLoop([&] {
        for (auto &entry : m_connections) {
            Connection &c = *entry.second;
            // A closed connection stays in the map until the poll round is over; without the dead
            // test it would be closed and counted again.
            if (!c.dead && c.ip == sel.ip && c.port == port) {
                closeConnection(c, true);
                ++dropped;
            }
        }
    });
    return "dropped " + std::to_string(dropped);
}

// Shared by the restart verbs. With all set, ip and port are ignored; otherwise both must match.
// Callers must not hold Fleet::mutex, as the work waits on the server thread.
int SdkServer::resetConnections(bool all, std::uint32_t ip, std::uint16_t port)
{
    int reset = 0;
    runOnLoop([&] {
        for (auto &entry : m_connections) {
            Connection &c = *entry.second;
            if (!c.dead && (all || (c.ip == ip && c.port == port))) {
                closeConnection(c, true);
                ++reset;
            }
        }
    });
    return reset;
}

std::string SdkServer::restartCommand(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        throw std::runtime_error("usage: sdk-restart <ip>[:<port>] <seconds 0..3600>");
    const Selector sel = parseSelector(args[0]);
    std::chrono::milliseconds down{};
    if (!parseDownTime(args[1], down))
        throw std::runtime_error("\"" + args[1] + "\" is not a number of seconds from 0 to 3600");
    std::uint16_t port = 0;
    {
        std::lock_guard lock(m_fleet.mutex);
        SimDevice &device = resolve(m_fleet, sel, args[0]);
        port = device.port;
        // The device goes down before its connections are reset; the other way round, a client
        // could reconnect in between and keep its session through the restart.
        powerCycle(device, Clock::now() + down);
    }
    // The number is of connections reset, so a device without clients answers "restarted 0"
    // although it was power cycled.
    return "restarted " + std::to_string(resetConnections(false, sel.ip, port));
}

// Builds one alarm event from the device's settings and pushes it to each logged-in connection of
// that device. The sdk state is only read, so the event is not remembered for later logins.
std::string SdkServer::alarmCommand(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        throw std::runtime_error("usage: sdk-alarm <ip>[:<port>] <input>[,<input>...] (inputs from 1, or none)");
    const Selector sel = parseSelector(args[0]);
    std::uint16_t port = 0;
    SdkWire how;
    wire::AlarmEvent event;
    {
        std::lock_guard lock(m_fleet.mutex);
        const SimDevice &device = resolve(m_fleet, sel, args[0]);
        port = device.port;
        // Fault and reply delay are copied under the lock because the frames go out on the server
        // thread after it is released.
        how = {device.sdk.fault, device.sdk.replyDelayMs};
        if (device.sdk.alarmInputs < 1 && args[1] != "none")
            throw std::runtime_error("the device has no alarm inputs");
        // One flag for each input, in order: with four inputs, "1,3" becomes 1, 0, 1, 0, and
        // "none" sends all zeros.
        event.flags.assign(static_cast<std::size_t>(device.sdk.alarmInputs), 0);
        // The bound keeps input - 1 inside flags. For a device without inputs only "none" gets
        // this far, and parseList returns before it looks at the range.
        for (int input : parseList(args[1], 1, std::max(1, device.sdk.alarmInputs)))
            event.flags[static_cast<std::size_t>(input - 1)] = 1;
    }
    const std::vector<std::uint8_t> payload = wire::encodeAlarmEvent(event);
    int sent = 0;
    runOnLoop([&] {
        for (auto &entry : m_connections) {
            Connection &c = *entry.second;
            if (!c.dead && c.loggedIn && c.ip == sel.ip && c.port == port) {
                sendFrame(c, static_cast<std::uint8_t>(wire::MsgType::AlarmEvent), 0, payload, how);
                // Counts the connections the frame was handed to, whatever the fault or delay in
                // how then does to it.
                ++sent;
            }
        }
    });
    return "sent " + std::to_string(sent);
}

std::string SdkServer::getCommand(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        throw std::runtime_error(
            "usage: sdk-get <ip>[:<port>] time|alarmout|talk|restore|logins|format|encode|disks|fault|restarts|down");
    const Selector sel = parseSelector(args[0]);
    // Held until the text is complete, since a reader may change the format job as well as read
    // it.
    std::lock_guard lock(m_fleet.mutex);
    SimDevice &device = resolve(m_fleet, sel, args[0]);
    // restarts and down belong to the SimDevice, not to its sdk state, which is all the table's
    // readers are given.
    if (args[1] == "restarts")
        return std::to_string(device.restarts);
    if (args[1] == "down")
        return device.isDown(Clock::now()) ? "1" : "0";
    return fieldNamed(kGetFields, args[1]).read(device.sdk);
}

std::string SdkServer::setCommand(const std::vector<std::string> &args)
{
    if (args.size() < 3)
        throw std::runtime_error("usage: sdk-set <ip>[:<port>] <field> <value>...");
    const Selector sel = parseSelector(args[0]);
    {
        std::lock_guard lock(m_fleet.mutex);
        SdkSimState &s = resolve(m_fleet, sel, args[0]).sdk;
        // An unknown field or a bad value throws out of this block; the guard releases the mutex
        // on the way and no reply is built.
        fieldNamed(kSetFields, args[1]).write(s, args);
    }
    // Echoes the words as they were typed, for example "disk 0 1000 400 1", rather than reading
    // the state back.
    std::string reply = args[1];
    for (std::size_t i = 2; i < args.size(); ++i)
        reply += " " + args[i];
    return reply;
}

} // namespace devsim

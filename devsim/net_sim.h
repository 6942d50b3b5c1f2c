#pragma once
// Second-family device state inside the simulated fleet (owned by the net-protocol server,
// net_server.h). Guarded by Fleet::mutex like every other device field.
//
// Each field has one name, used both as the key under a device's "net" object in the config
// file and as the field of the control verbs `net-set` / `net-get`:
//
//   description values  devType jcpVer config update channels mode webPort deviceId
//                       verKernel verServer verWeb dns
//   discovery oddities  rawDescription (replaces the whole text; "" = none), omitKeys (list of
//                       key names such as "DEVICE-TIME" or "time"), noTime, trailingBlanks,
//                       keysOutOfOrder (keys in reverse order), lowerCaseMac, replyCopies,
//                       garbageDiscovery (a junk datagram before each answer)
//   session faults      offline (no answers, no sessions), silent (sessions stay open but
//                       nothing is answered, keep-alive included), garbageSession (answers are
//                       junk bytes), resetMidFrame (half an answer, then a reset),
//                       oversizedSession (a header claiming 64 MiB, filler, then nothing more),
//                       loginDelayMs, replyDelayMs (every answer held back this long),
//                       refuseLogin refuseGet refuseSet refuseTime refuseTalk refuseRestore
//   session limits      loginTimeoutMs (a connection not logged in by then is closed),
//                       idleTimeoutMs (a logged-in connection with nothing received for that
//                       long is closed); read when a connection is accepted and on each request
//   recorded (read-only) timeSet (last time set, seconds UTC), talk, talkWindow, restores,
//                       logins, failedLogins, configChanges

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class QJsonObject;

namespace devsim {

struct NetSimState {
    // Description values the fleet's common fields do not supply.
    std::string devType = "IPC-N200";
    std::string jcpVer = "JCP-1.0";
    std::string config = "1";
    std::string update = "0";
    std::string channels = "1";
    std::string mode = "0";
    std::string webPort = "80";
    std::string deviceId;                 ///< empty: the MAC's twelve hex digits
    std::string verKernel = "3.10.14";
    std::string verServer = "V5.2.0";
    std::string verWeb = "W1.4.3";
    std::uint32_t dns = 0x08080808u;      ///< first octet most significant

    // Discovery oddities.
    std::string rawDescription;
    std::vector<std::string> omitKeys;    ///< full key texts, "DEVICE-TIME:"
    bool noTime = false;
    bool trailingBlanks = false;
    bool keysOutOfOrder = false;
    bool lowerCaseMac = false;
    int replyCopies = 1;
    bool garbageDiscovery = false;

    // Session faults.
    bool offline = false;
    bool silent = false;
    bool garbageSession = false;
    bool resetMidFrame = false;
    bool oversizedSession = false;
    int loginDelayMs = 0;
    int replyDelayMs = 0;
    bool refuseLogin = false;
    bool refuseGet = false;
    bool refuseSet = false;
    bool refuseTime = false;
    bool refuseTalk = false;
    bool refuseRestore = false;

    // Session limits, as a device has them; tests shorten them.
    int loginTimeoutMs = 10000;
    int idleTimeoutMs = 60000;

    // Recorded by the server.
    bool timeWasSet = false;
    std::uint32_t timeSet = 0;            ///< last time set, seconds since 1970 UTC
    std::int64_t clockOffset = 0;         ///< device clock minus host clock, seconds
    bool talk = false;
    bool talkWindow = false;
    int restores = 0;
    int logins = 0;
    int failedLogins = 0;
    int configChanges = 0;
};

/// The 19 description keys in their normal order.
extern const std::array<const char *, 19> kNetDescriptionKeys;

/// Reads the object found under a device's "net" key; absent keys keep their value. Keys are the
/// field names, values a bool for a switch, a number, a text or a list of texts (omitKeys). An
/// unknown key, a read-only field or a bad value: false, a message starting "net: ", and the
/// state unchanged.
bool parseNetSim(const QJsonObject &obj, NetSimState &state, std::string &error);

/// Sets one field from its control text ("on"/"off", numbers, comma lists); recorded fields are
/// read-only. false and a message for an unknown field or a bad value; the state is then
/// unchanged.
bool setNetField(NetSimState &state, const std::string &field, const std::string &value, std::string &error);
/// One field as text; false and a message for an unknown field.
bool getNetField(const NetSimState &state, const std::string &field, std::string &value, std::string &error);

} // namespace devsim

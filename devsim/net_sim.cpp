/*
 * Gives each setting, fault switch and counter of a simulated device a text name, and reads or
 * changes it through one table of setters and getters. JSON goes the same way: each value is first
 * turned into control text and then passed to setNetField(), so a file and a control verb meet the
 * same checks. Changes are made on a copy of the state and moved back only on success, so a
 * refused value leaves the caller's state as it was and explains itself in `error`.
 */
#include "net_sim.h"

#include "fleet.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

namespace devsim {

// normaliseKey() compares whole strings against this list, so an entry must be upper case, start
// with "DEVICE-" and end with a colon, or no omitKeys value can ever match it.
const std::array<const char *, 19> kNetDescriptionKeys = {
    "DEVICE-NAME:",      "DEVICE-CONFIG:",    "DEVICE-DEVTYPE:", "DEVICE-UPDATE:",  "DEVICE-JCPVER:",
    "DEVICE-CHANNELS:",  "DEVICE-MODE:",      "DEVICE-RTSPPORT:", "DEVICE-WEBPORT:", "DEVICE-ID:",
    "DEVICE-VERKERNEL:", "DEVICE-VERSERVER:", "DEVICE-VERWEB:",  "DEVICE-NETTYPE:", "DEVICE-IP:",
    "DEVICE-SUBMASK:",   "DEVICE-GATEWAY:",   "DEVICE-MAC:",     "DEVICE-TIME:",
};

namespace {

// Both limits count bytes of the stored std::string, not characters, so text outside ASCII reaches
// them sooner.
constexpr std::size_t kMaxValueBytes = 256;
constexpr std::size_t kMaxRawBytes = 2048;

// Accepts plain decimal digits only: a sign, a blank, a decimal point or empty text is refused.
// Both limits are inclusive, and `out` is written only on success.
bool parseInt(const std::string &text, int min, int max, int &out)
{
    // Nine digits at most keeps the value within 999999999, which fits a 32-bit int, so std::stoi
    // below cannot throw out_of_range.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int v = std::stoi(text);
    if (v < min || v > max)
        return false;
    out = v;
    return true;
}

/// "time", "DEVICE-TIME", "device-time:" all name the key "DEVICE-TIME:".
bool normaliseKey(std::string name, std::string &out)
{
    // The upper-casing comes before the prefix test, otherwise "device-time" would gain a second
    // prefix. Taking unsigned char matters because std::toupper is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!name.empty() && name.back() == ':')
        name.pop_back();
    if (name.rfind("DEVICE-", 0) != 0)
        name = "DEVICE-" + name;
    // One trailing colon was removed above, so adding it here gives the same result for both
    // spellings. An empty name ends up as "DEVICE-:", which matches no key.
    name += ':';
    for (const char *key : kNetDescriptionKeys) {
        if (name == key) {
            out = name;
            return true;
        }
    }
    return false;
}

// Empty pieces are dropped, so "a,,b," gives "a" and "b". Blanks are kept: in "time, mac" the
// second piece is " mac", which normaliseKey() then refuses.
std::vector<std::string> splitCommas(const std::string &text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

// A setter returns false for a value it refuses. `get` must be present in every entry, since
// getNetField() calls it without a check.
struct Field {
    std::function<bool(NetSimState &, const std::string &)> set; ///< null: read-only
    std::function<std::string(const NetSimState &)> get;
};

// A lone "-" clears the field, because control text spells "none" that way; the text "-" itself
// therefore cannot be stored. A cleared field reads back as empty text.
Field textField(std::string NetSimState::*member, std::size_t maxBytes = kMaxValueBytes)
{
    return {[member, maxBytes](NetSimState &s, const std::string &v) {
                if (v.size() > maxBytes)
                    return false;
                s.*member = v == "-" ? std::string() : v;
                return true;
            },
            [member](const NetSimState &s) { return s.*member; }};
}

// The getter answers with the same words jsonText() makes from a JSON boolean.
Field switchField(bool NetSimState::*member)
{
    return {[member](NetSimState &s, const std::string &v) { return parseSwitch(v, s.*member); },
            [member](const NetSimState &s) { return std::string(s.*member ? "on" : "off"); }};
}

Field intField(int NetSimState::*member, int min, int max)
{
    return {[member, min, max](NetSimState &s, const std::string &v) { return parseInt(v, min, max, s.*member); },
            [member](const NetSimState &s) { return std::to_string(s.*member); }};
}

// The null setter is what makes setNetField() report the field as read-only.
Field recordedInt(int NetSimState::*member)
{
    return {nullptr, [member](const NetSimState &s) { return std::to_string(s.*member); }};
}

// Built once, on the first call, and constant afterwards. The names here are the ones control text
// and JSON accept, so a new field needs just an entry in this table to be reachable from both.
const std::map<std::string, Field> &fields()
{
    static const std::map<std::string, Field> table = {
        {"devType", textField(&NetSimState::devType)},
        {"jcpVer", textField(&NetSimState::jcpVer)},
        {"config", textField(&NetSimState::config)},
        {"update", textField(&NetSimState::update)},
        {"channels", textField(&NetSimState::channels)},
        {"mode", textField(&NetSimState::mode)},
        {"webPort", textField(&NetSimState::webPort)},
        {"deviceId", textField(&NetSimState::deviceId)},
        {"verKernel", textField(&NetSimState::verKernel)},
        {"verServer", textField(&NetSimState::verServer)},
        {"verWeb", textField(&NetSimState::verWeb)},
        {"dns",
         {[](NetSimState &s, const std::string &v) { return parseIp(v, s.dns); },
          [](const NetSimState &s) { return ipText(s.dns); }}},
        {"rawDescription", textField(&NetSimState::rawDescription, kMaxRawBytes)},
        {"omitKeys",
         {[](NetSimState &s, const std::string &v) {
              // Keys are gathered in a separate list that replaces the old one as a whole, so the
              // setting is never merged with earlier keys. A single unknown key refuses the entire
              // value.
              std::vector<std::string> keys;
              if (v != "-") {
                  for (const std::string &part : splitCommas(v)) {
                      std::string key;
                      if (!normaliseKey(part, key))
                          return false;
                      keys.push_back(key);
                  }
              }
              s.omitKeys = std::move(keys);
              return true;
          },
          [](const NetSimState &s) {
              // The result, such as "DEVICE-TIME:,DEVICE-MAC:" or "-", can be given back to the
              // setter unchanged.
              std::string out;
              for (const std::string &key : s.omitKeys)
                  out += (out.empty() ? "" : ",") + key;
              return out.empty() ? std::string("-") : out;
          }}},
        {"noTime", switchField(&NetSimState::noTime)},
        {"trailingBlanks", switchField(&NetSimState::trailingBlanks)},
        {"keysOutOfOrder", switchField(&NetSimState::keysOutOfOrder)},
        {"lowerCaseMac", switchField(&NetSimState::lowerCaseMac)},
        {"replyCopies", intField(&NetSimState::replyCopies, 0, 100)},
        {"garbageDiscovery", switchField(&NetSimState::garbageDiscovery)},
        {"offline", switchField(&NetSimState::offline)},
        {"silent", switchField(&NetSimState::silent)},
        {"garbageSession", switchField(&NetSimState::garbageSession)},
        {"resetMidFrame", switchField(&NetSimState::resetMidFrame)},
        {"oversizedSession", switchField(&NetSimState::oversizedSession)},
        {"loginDelayMs", intField(&NetSimState::loginDelayMs, 0, 600000)},
        {"replyDelayMs", intField(&NetSimState::replyDelayMs, 0, 600000)},
        {"refuseLogin", switchField(&NetSimState::refuseLogin)},
        {"refuseGet", switchField(&NetSimState::refuseGet)},
        {"refuseSet", switchField(&NetSimState::refuseSet)},
        {"refuseTime", switchField(&NetSimState::refuseTime)},
        {"refuseTalk", switchField(&NetSimState::refuseTalk)},
        {"refuseRestore", switchField(&NetSimState::refuseRestore)},
        {"loginTimeoutMs", intField(&NetSimState::loginTimeoutMs, 100, 3600000)},
        {"idleTimeoutMs", intField(&NetSimState::idleTimeoutMs, 100, 3600000)},
        {"timeSet",
         {nullptr,
          [](const NetSimState &s) { return s.timeWasSet ? std::to_string(s.timeSet) : std::string("none"); }}},
        {"talk", {nullptr, [](const NetSimState &s) { return std::string(s.talk ? "on" : "off"); }}},
        {"talkWindow", {nullptr, [](const NetSimState &s) { return std::string(s.talkWindow ? "on" : "off"); }}},
        {"restores", recordedInt(&NetSimState::restores)},
        {"logins", recordedInt(&NetSimState::logins)},
        {"failedLogins", recordedInt(&NetSimState::failedLogins)},
        {"configChanges", recordedInt(&NetSimState::configChanges)},
    };
    return table;
}

/// A JSON value as the text its control field takes.
bool jsonText(const QJsonValue &value, std::string &out)
{
    if (value.isBool()) {
        out = value.toBool() ? "on" : "off";
        return true;
    }
    // 5000 becomes "5000", which parseInt() takes; 1.5 becomes "1.5", which it refuses for the
    // point.
    if (value.isDouble()) {
        // As written; the field's own parser judges the range and refuses fractions.
        out = QString::number(value.toDouble(), 'g', 17).toStdString();
        return true;
    }
    if (value.isString()) {
        out = value.toString().toStdString();
        // An empty string in a file means "none", which the control text spells "-".
        if (out.empty())
            out = "-";
        return true;
    }
    // A list of texts takes the comma form that splitCommas() undoes: ["time", "mac"] becomes
    // "time,mac". One item of another type refuses the list, and `out` may then hold a partial
    // result.
    if (value.isArray()) {
        out.clear();
        for (const QJsonValue &item : value.toArray()) {
            if (!item.isString())
                return false;
            out += (out.empty() ? "" : ",") + item.toString().toStdString();
        }
        if (out.empty())
            out = "-";
        return true;
    }
    // Null and nested objects have no control text.
    return false;
}

} // namespace

bool parseNetSim(const QJsonObject &obj, NetSimState &state, std::string &error)
{
    // Starting from the current state means keys absent from the object keep their values, while
    // one bad key discards every change made before it.
    NetSimState parsed = state;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        std::string key = it.key().toStdString();
        // When an object holds both spellings, the one visited later wins.
        if (key == "version") // older spelling of jcpVer
            key = "jcpVer";
        std::string text;
        if (!jsonText(it.value(), text)) {
            error = "net: \"" + key + "\" must be true or false, a number, a text or a list of texts";
            return false;
        }
        std::string fieldError;
        // Read-only names fail here too, so an object that lists "logins", for example, is refused
        // as a whole.
        if (!setNetField(parsed, key, text, fieldError)) {
            error = "net: " + fieldError;
            return false;
        }
    }
    state = std::move(parsed);
    return true;
}

bool setNetField(NetSimState &state, const std::string &field, const std::string &value, std::string &error)
{
    const auto it = fields().find(field);
    if (it == fields().end()) {
        error = "unknown net field \"" + field + "\"";
        return false;
    }
    // This must come before the call below, since calling an empty std::function throws.
    if (!it->second.set) {
        error = "net field \"" + field + "\" is read-only";
        return false;
    }
    // The setter works on a copy, so it may write before it fails without the caller seeing a
    // half-made change.
    NetSimState changed = state;
    if (!it->second.set(changed, value)) {
        error = "bad value for " + field;
        return false;
    }
    state = std::move(changed);
    return true;
}

// Works for read-only fields as well. For an unknown name `value` is left untouched.
bool getNetField(const NetSimState &state, const std::string &field, std::string &value, std::string &error)
{
    const auto it = fields().find(field);
    if (it == fields().end()) {
        error = "unknown net field \"" + field + "\"";
        return false;
    }
    value = it->second.get(state);
    return true;
}

} // namespace devsim

/*
 * Reads a fleet description in JSON into a FleetConfig and then installs it in the running Fleet.
 * Loading reads the file and hands its text to parseFleetConfig, which takes the top-level
 * settings, the listed devices and the generated ranges, in that order, and finally checks the
 * MACs. All steps share one Reader, which keeps the first error; once it has failed, the partly
 * filled configuration is thrown away. Nothing touches the live fleet until applyFleetConfig, so a
 * bad file leaves it as it was.
 */
#include "fleet_config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>
#include <set>
#include <utility>

namespace devsim {
namespace {

// Keys a device entry may carry; a generate entry adds kGenerateKeys and drops ip/mac.
const std::set<QString> kDeviceKeys = {
    "family", "mac",         "ip",        "mask",         "gateway",     "dhcp",   "port",
    "user",   "password",    "name",      "nameHex",      "modelNumber", "suffix", "modelName",
    "replyCopies", "silent", "refuseConfig", "sdk",       "net",
};
// Accepted in addition to the device keys, and just in "generate" entries; in "devices" they are
// reported as unknown fields.
const std::set<QString> kGenerateKeys = {"count", "ipStart", "macStart"};
const std::set<QString> kTopKeys = {"devices", "generate", "replyIntervalUs", "searchDropPercent",
                                    "replyDropPercent"};

// Collects the first error with the place it happened; later checks see failed() and stop.
class Reader {
public:
    // Keeps a reference to the caller's string, which must outlive the Reader and is written on
    // failure only.
    explicit Reader(std::string &error) : m_error(error) {}

    bool failed() const { return m_failed; }

    void fail(const std::string &where, const std::string &what)
    {
        // The first message wins, and callers rely on it: after a malformed "mac" they still call
        // fail with "is required", which must not replace the more exact text.
        if (m_failed)
            return;
        m_failed = true;
        m_error = where + ": " + what;
    }

    bool string(const QJsonObject &obj, const char *key, const std::string &where, std::string &out,
                std::size_t maxBytes)
    {
        // The readers in this class return true just when a value was stored. False means either
        // absent, with no error noted, or wrong, with one; in both cases out keeps its default.
        if (!obj.contains(key))
            return false;
        const QJsonValue v = obj.value(key);
        if (!v.isString()) {
            fail(where, std::string("\"") + key + "\" must be a string");
            return false;
        }
        // The limit applies to the UTF-8 bytes, not to the characters: 32 letters "é" take 64
        // bytes and do not fit the 32-byte name.
        const QByteArray bytes = v.toString().toUtf8();
        if (static_cast<std::size_t>(bytes.size()) > maxBytes) {
            fail(where, std::string("\"") + key + "\" is longer than " + std::to_string(maxBytes) + " bytes");
            return false;
        }
        out = bytes.toStdString();
        return true;
    }

    bool boolean(const QJsonObject &obj, const char *key, const std::string &where, bool &out)
    {
        if (!obj.contains(key))
            return false;
        const QJsonValue v = obj.value(key);
        // Strict about the type: 1, 0 or "on" is refused here, although the control channel takes
        // such texts for switches.
        if (!v.isBool()) {
            fail(where, std::string("\"") + key + "\" must be true or false");
            return false;
        }
        out = v.toBool();
        return true;
    }

    bool integer(const QJsonObject &obj, const char *key, const std::string &where, std::int64_t min,
                 std::int64_t max, std::int64_t &out)
    {
        if (!obj.contains(key))
            return false;
        const QJsonValue v = obj.value(key);
        const double d = v.toDouble();
        // JSON numbers arrive as double. Comparing with floor refuses 80.5 but lets 80.0 pass as
        // 80. A value of another type reads as 0 and is caught by isDouble. Checking the range
        // before the cast keeps the conversion to int64 defined.
        if (!v.isDouble() || std::floor(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max)) {
            fail(where, std::string("\"") + key + "\" must be an integer from " + std::to_string(min) + " to "
                            + std::to_string(max));
            return false;
        }
        out = static_cast<std::int64_t>(d);
        return true;
    }

    bool address(const QJsonObject &obj, const char *key, const std::string &where, std::uint32_t &out)
    {
        std::string text;
        // The longest address has 15 characters. One more is let through so that a slightly long
        // text gets the clearer message below; anything longer is refused for its length.
        if (!string(obj, key, where, text, 15 + 1))
            return false;
        if (!parseIp(text, out)) {
            fail(where, std::string("\"") + key + "\" is not a dotted IPv4 address: \"" + text + "\"");
            return false;
        }
        return true;
    }

    bool mac(const QJsonObject &obj, const char *key, const std::string &where, std::array<std::uint8_t, 6> &out)
    {
        std::string text;
        // Same margin of one over the 17 characters of a MAC; parseMac then insists on exactly 17.
        if (!string(obj, key, where, text, 17 + 1))
            return false;
        if (!parseMac(text, out)) {
            fail(where, std::string("\"") + key + "\" is not a MAC address like 02:4B:00:00:00:01: \"" + text + "\"");
            return false;
        }
        return true;
    }

    bool object(const QJsonObject &obj, const char *key, const std::string &where, QJsonObject &out)
    {
        if (!obj.contains(key))
            return false;
        const QJsonValue v = obj.value(key);
        if (!v.isObject()) {
            fail(where, std::string("\"") + key + "\" must be an object");
            return false;
        }
        out = v.toObject();
        return true;
    }

    // Turns a misspelt key into an error instead of a silently kept default. It looks at this one
    // level only; the contents of "sdk" and "net" go to their own parsers.
    void onlyKeys(const QJsonObject &obj, const std::string &where, const std::set<QString> &allowed,
                  const std::set<QString> *alsoAllowed = nullptr)
    {
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (allowed.count(it.key()) || (alsoAllowed && alsoAllowed->count(it.key())))
                continue;
            fail(where, "unknown field \"" + it.key().toStdString() + "\"");
            return;
        }
    }

private:
    std::string &m_error;
    bool m_failed = false;
};

bool parseHexBytes(const std::string &text, std::string &out)
{
    // An odd count would leave half a byte at the end, and text[i + 1] below depends on pairs. An
    // empty text is valid and gives no bytes.
    if (text.size() % 2 != 0)
        return false;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto digit = [](char c) {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // "4B31" yields the bytes 0x4B and 0x31. A byte such as 0xFF can also be given this way,
        // which UTF-8 text from the "name" key could never contain.
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    out = bytes;
    return true;
}

// Reads every device field present in `obj` over the values already in `dev`. The family is
// read by the caller (it decides the default port before the fields apply).
void readDeviceFields(Reader &r, const QJsonObject &obj, const std::string &where, SimDevice &dev)
{
    // The results are ignored on purpose: an absent key keeps the value already in dev, and an
    // error is remembered by the Reader.
    r.address(obj, "mask", where, dev.mask);
    r.address(obj, "gateway", where, dev.gateway);
    r.boolean(obj, "dhcp", where, dev.dhcp);
    // Integers go through this 64-bit local and are narrowed after their range check, so the casts
    // below lose nothing.
    std::int64_t n = 0;
    if (r.integer(obj, "port", where, 1, 65535, n))
        dev.port = static_cast<std::uint16_t>(n);
    r.string(obj, "user", where, dev.user, kMaxUserBytes);
    r.string(obj, "password", where, dev.password, kMaxPasswordBytes);
    r.string(obj, "name", where, dev.name, kNameFieldSize);
    std::string hex;
    // Two digits per byte, so 64 digits fill the 32-byte name field.
    if (r.string(obj, "nameHex", where, hex, kNameFieldSize * 2)) {
        // Tested here because dev.name may already hold the text of "name", which the hex bytes
        // would otherwise replace without notice.
        if (obj.contains("name"))
            r.fail(where, "give either \"name\" or \"nameHex\", not both");
        else if (!parseHexBytes(hex, dev.name))
            r.fail(where, "\"nameHex\" must be an even number of hex digits");
    }
    if (r.integer(obj, "modelNumber", where, 0, 65535, n))
        dev.modelNumber = static_cast<std::uint16_t>(n);
    std::string suffix;
    // The limit of 16 is wider than the single character allowed, so that a short wrong text
    // reaches the more exact message below.
    if (r.string(obj, "suffix", where, suffix, 16)) {
        if (suffix.size() > 1 || (suffix.size() == 1 && (suffix[0] < 0x21 || suffix[0] > 0x7E)))
            r.fail(where, "\"suffix\" must be one printable ASCII character or empty");
        else
            dev.suffix = suffix.empty() ? 0 : static_cast<std::uint8_t>(suffix[0]);
    }
    r.string(obj, "modelName", where, dev.modelName, kModelNameFieldSize);
    if (r.integer(obj, "replyCopies", where, 0, kMaxReplyCopies, n))
        dev.replyCopies = static_cast<int>(n);
    r.boolean(obj, "silent", where, dev.silent);
    r.boolean(obj, "refuseConfig", where, dev.refuseConfig);
    QJsonObject family;
    if (r.object(obj, "sdk", where, family)) {
        std::string familyError;
        // The family parser words its own error; the place of the entry is put in front here.
        if (!parseSdkSim(family, dev.sdk, familyError))
            r.fail(where, familyError);
    }
    // Both blocks are read whatever the device's family is, so an "sdk" block in a net device is
    // still parsed and its errors still count.
    if (r.object(obj, "net", where, family)) {
        std::string familyError;
        if (!parseNetSim(family, dev.net, familyError))
            r.fail(where, familyError);
    }
}

// A new device of the entry's family, with that family's default port.
bool startDevice(Reader &r, const QJsonObject &obj, const std::string &where, SimDevice &dev)
{
    std::string familyName;
    if (!r.string(obj, "family", where, familyName, 16)) {
        r.fail(where, "\"family\" (\"sdk\" or \"net\") is required");
        return false;
    }
    Family family = Family::Sdk;
    if (!parseFamily(familyName, family)) {
        r.fail(where, "\"family\" must be \"sdk\" or \"net\"");
        return false;
    }
    dev.family = family;
    // Has to come before readDeviceFields, which replaces this default when the entry has a
    // "port". In the reverse order the configured port would be lost.
    dev.port = family == Family::Sdk ? kDefaultSdkPort : kDefaultNetPort;
    return true;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not expanded again. The pattern must not be empty, since an empty one matches at every
    // position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool usableHostAddress(std::uint32_t ip)
{
    // Looks at the last octet alone and ignores the device's mask, so x.x.x.0 and x.x.x.255 are
    // left out even in networks wider than /24.
    const std::uint32_t last = ip & 0xFFu;
    return last != 0 && last != 255;
}

void readDevices(Reader &r, const QJsonObject &root, FleetConfig &config)
{
    if (!root.contains("devices"))
        return;
    if (!root.value("devices").isArray()) {
        r.fail("devices", "must be an array");
        return;
    }
    const QJsonArray list = root.value("devices").toArray();
    // Stops at the first entry with an error, since the result is discarded then.
    for (qsizetype i = 0; i < list.size() && !r.failed(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        if (!list.at(i).isObject()) {
            r.fail(where, "must be an object");
            return;
        }
        const QJsonObject obj = list.at(i).toObject();
        r.onlyKeys(obj, where, kDeviceKeys);
        SimDevice dev;
        if (!startDevice(r, obj, where, dev))
            return;
        // Also reached after a malformed "mac"; the earlier, more exact error stays.
        if (!r.mac(obj, "mac", where, dev.mac))
            r.fail(where, "\"mac\" is required");
        if (!r.address(obj, "ip", where, dev.ip))
            r.fail(where, "\"ip\" is required");
        readDeviceFields(r, obj, where, dev);
        // Moves the device in just when the whole entry was read without error.
        if (!r.failed())
            config.devices.push_back(std::move(dev));
    }
}

void readGenerate(Reader &r, const QJsonObject &root, FleetConfig &config)
{
    if (!root.contains("generate"))
        return;
    if (!root.value("generate").isArray()) {
        r.fail("generate", "must be an array");
        return;
    }
    const QJsonArray list = root.value("generate").toArray();
    for (qsizetype i = 0; i < list.size() && !r.failed(); ++i) {
        const std::string where = "generate[" + std::to_string(i) + "]";
        if (!list.at(i).isObject()) {
            r.fail(where, "must be an object");
            return;
        }
        QJsonObject obj = list.at(i).toObject();
        // Needs its own test because kDeviceKeys contains both names, so onlyKeys would let them
        // pass.
        if (obj.contains("ip") || obj.contains("mac")) {
            r.fail(where, "use \"ipStart\" and \"macStart\" here, not \"ip\" and \"mac\"");
            return;
        }
        r.onlyKeys(obj, where, kDeviceKeys, &kGenerateKeys);
        // The fields are parsed once into this template, which is then copied for each device of
        // the range.
        SimDevice templ;
        if (!startDevice(r, obj, where, templ))
            return;
        std::int64_t count = 0;
        if (!r.integer(obj, "count", where, 1, static_cast<std::int64_t>(kMaxDevices), count))
            r.fail(where, "\"count\" is required");
        std::uint32_t ip = 0;
        if (!r.address(obj, "ipStart", where, ip))
            r.fail(where, "\"ipStart\" is required");
        std::array<std::uint8_t, 6> macStart{};
        if (!r.mac(obj, "macStart", where, macStart))
            r.fail(where, "\"macStart\" is required");
        readDeviceFields(r, obj, where, templ);
        // From here on count is in 1..kMaxDevices and both start values are set, which the
        // arithmetic below depends on.
        if (r.failed())
            return;
        // Counts the listed devices and earlier ranges too, and runs before the loop, so an
        // oversized request creates nothing.
        if (config.devices.size() + static_cast<std::size_t>(count) > kMaxDevices) {
            r.fail(where, "more than " + std::to_string(kMaxDevices) + " devices in all");
            return;
        }

        // The six bytes become one 48-bit number, first byte highest, so adding 1 carries over:
        // 02:4B:00:00:00:FF is followed by 02:4B:00:00:01:00.
        std::uint64_t mac = 0;
        for (std::uint8_t b : macStart)
            mac = (mac << 8) | b;
        const std::string nameTemplate = templ.name;
        std::uint64_t nextIp = ip;
        for (std::int64_t n = 1; n <= count; ++n) {
            while (nextIp <= 0xFFFFFFFFu && !usableHostAddress(static_cast<std::uint32_t>(nextIp)))
                ++nextIp;
            // Tested before use and not after the increment, so a range may end exactly on the
            // last address or MAC.
            if (nextIp > 0xFFFFFFFFu || mac > 0xFFFFFFFFFFFFull) {
                r.fail(where, "addresses or MACs run out before " + std::to_string(count) + " devices");
                return;
            }
            SimDevice dev = templ;
            dev.ip = static_cast<std::uint32_t>(nextIp);
            // Unpacks the number again: index 5 takes the lowest byte with a shift of 0, index 0
            // the highest with a shift of 40.
            for (int b = 5; b >= 0; --b)
                dev.mac[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>((mac >> (8 * (5 - b))) & 0xFFu);
            // Numbering starts at 1 in each entry, so "cam-{n}" gives cam-1, cam-2 and so on, and
            // two entries with the same template repeat names. A name without the mark is shared
            // by the whole range.
            dev.name = replaceAll(nameTemplate, "{n}", std::to_string(n));
            // The template passed the limit before expansion, but a number of four or more digits
            // is longer than the three bytes of "{n}" and can push the name over it.
            if (dev.name.size() > kNameFieldSize) {
                r.fail(where, "\"name\" of device " + std::to_string(n) + " is longer than 32 bytes");
                return;
            }
            config.devices.push_back(std::move(dev));
            ++nextIp;
            ++mac;
        }
    }
}

// A MAC names the device that a broadcast command is for, so it must be unique per family.
void checkUniqueMacs(Reader &r, const FleetConfig &config)
{
    // The family is part of the key, so one MAC may appear once in each family. Repeated IP
    // addresses are not looked for.
    std::set<std::pair<int, std::array<std::uint8_t, 6>>> seen;
    for (const SimDevice &dev : config.devices) {
        if (!seen.insert({static_cast<int>(dev.family), dev.mac}).second) {
            r.fail("fleet", std::string("two ") + familyText(dev.family) + " devices have MAC " + macText(dev.mac));
            return;
        }
    }
}

std::string positionText(const std::string &json, int offset)
{
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < static_cast<int>(json.size()); ++i) {
        if (json[static_cast<std::size_t>(i)] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

} // namespace

std::optional<FleetConfig> parseFleetConfig(const std::string &json, std::string &error)
{
    QJsonParseError parseError;
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = "not valid JSON at " + positionText(json, parseError.offset) + ": "
            + parseError.errorString().toStdString();
        return std::nullopt;
    }
    if (!doc.isObject()) {
        error = "the top level must be an object";
        return std::nullopt;
    }
    const QJsonObject root = doc.object();
    FleetConfig config;
    Reader r(error);
    // An error here does not return at once: the steps below may still run, but the Reader keeps
    // this first message and the result is dropped at the end.
    r.onlyKeys(root, "top level", kTopKeys);
    std::int64_t interval = 0;
    // An absent setting leaves the default of FleetConfig.
    if (r.integer(root, "replyIntervalUs", "top level", 0, kMaxReplyIntervalUs, interval))
        config.replyIntervalUs = static_cast<std::uint32_t>(interval);
    std::int64_t percent = 0;
    if (r.integer(root, "searchDropPercent", "top level", 0, 100, percent))
        config.searchDropPercent = static_cast<int>(percent);
    if (r.integer(root, "replyDropPercent", "top level", 0, 100, percent))
        config.replyDropPercent = static_cast<int>(percent);
    readDevices(r, root, config);
    // Listed devices are counted before the ranges, and each range then checks its own total.
    if (!r.failed() && config.devices.size() > kMaxDevices)
        r.fail("devices", "more than " + std::to_string(kMaxDevices) + " devices");
    // Generated devices follow the listed ones, and findByIp returns the first match, so a listed
    // device wins if a range covers its address.
    readGenerate(r, root, config);
    // Done after both lists are complete, so that a listed MAC falling inside a generated range is
    // found too.
    if (!r.failed())
        checkUniqueMacs(r, config);
    if (r.failed())
        return std::nullopt;
    return config;
}

std::optional<FleetConfig> loadFleetConfig(const std::string &path, std::string &error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        error = path + ": " + file.errorString().toStdString();
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    std::optional<FleetConfig> config = parseFleetConfig(bytes.toStdString(), error);
    // Puts the path in front of the parse error, giving the same form as the message for a file
    // that cannot be opened.
    if (!config)
        error = path + ": " + error;
    return config;
}

void applyFleetConfig(FleetConfig config, Fleet &fleet)
{
    // Taken by value and moved in, so the lock is not held while devices are copied. The device
    // list and the settings change in one step for threads that use the mutex.
    std::lock_guard<std::mutex> lock(fleet.mutex);
    // Replaces every device along with its live state, so indexes and references obtained earlier
    // are no longer valid. The signature, the drop counters and the random generators of the fleet
    // stay as they are.
    fleet.devices = std::move(config.devices);
    fleet.replyIntervalUs = config.replyIntervalUs;
    fleet.searchDropPercent = config.searchDropPercent;
    fleet.replyDropPercent = config.replyDropPercent;
}

} // namespace devsim

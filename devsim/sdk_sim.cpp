/*
 * Turns a device's "sdk" JSON object into SdkSimState and converts fault names to and from
 * SdkFault. parseSdkSim refuses unknown keys before it writes anything, then reads the known ones
 * in a fixed order through Fields. Fields keeps the first error and makes later reads do nothing,
 * so settings read before a bad one stay applied and those after it don't. Lists are built aside
 * and replace the old list only when every element is valid.
 */
#include "sdk_sim.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <cstdio>

namespace devsim {

namespace {

// The error text for "disks" spells this number out, so the two have to change together.
constexpr std::size_t kMaxDisks = 16;
// Counted in UTF-8 bytes, not characters: 64 two-byte letters already fill it.
constexpr std::size_t kMaxText = 128; // the protocol's text cap

// Collects the first error; later checks see it and stop.
class Fields {
public:
    // Keeps references to both arguments, so they must outlive this object. The error string is
    // written only on the first failure.
    Fields(const QJsonObject &obj, std::string &error) : m_obj(obj), m_error(error) {}

    bool failed() const { return m_failed; }
    void fail(const std::string &what)
    {
        if (!m_failed)
            m_error = "sdk: " + what;
        m_failed = true;
    }

    // True only if the key is present and valid. An absent key is not an error: it returns false
    // with failed() unchanged and leaves the caller's default in out.
    bool integer(const char *key, long long lo, long long hi, int &out)
    {
        if (m_failed || !m_obj.contains(key))
            return false;
        const QJsonValue v = m_obj.value(key);
        // A value that isn't a number becomes NaN here and is refused by isDouble(), so the string
        // "5" does not pass as 5.
        const double d = v.toDouble(std::nan(""));
        // 2.0 passes as 2, while 2.5 fails because its floor is 2. The range test comes before the
        // cast to int, so lo and hi must themselves fit in an int.
        if (!v.isDouble() || std::floor(d) != d || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
            fail(std::string("\"") + key + "\" must be an integer from " + std::to_string(lo) + " to " +
                 std::to_string(hi));
            return false;
        }
        out = static_cast<int>(d);
        return true;
    }

    bool boolean(const char *key, bool &out)
    {
        if (m_failed || !m_obj.contains(key))
            return false;
        const QJsonValue v = m_obj.value(key);
        // Strict on type: 0 and 1 are refused rather than read as false and true.
        if (!v.isBool()) {
            fail(std::string("\"") + key + "\" must be true or false");
            return false;
        }
        out = v.toBool();
        return true;
    }

    bool text(const char *key, std::string &out)
    {
        if (m_failed || !m_obj.contains(key))
            return false;
        const QJsonValue v = m_obj.value(key);
        const QByteArray bytes = v.toString().toUtf8();
        // toString() gives an empty string for other types, which would pass the length test, so
        // the type is tested as well.
        if (!v.isString() || static_cast<std::size_t>(bytes.size()) > kMaxText) {
            fail(std::string("\"") + key + "\" must be a string of at most " + std::to_string(kMaxText) + " bytes");
            return false;
        }
        out = bytes.toStdString();
        return true;
    }

private:
    const QJsonObject &m_obj;
    std::string &m_error;
    bool m_failed = false;
};

// Every key parseSdkSim reads has to be listed here. One that is read below but missing from this
// table is refused as unknown before the read is reached.
const char *const kKeys[] = {"version1",     "version2",     "serial",        "alarmInputs",      "alarmOutputs",
                             "channels",     "refuseOutputs", "loginDelayMs", "refuseLogin",      "restoreFails",
                             "disks",        "formatSpeed",  "formatStallAt", "formatFailStatus", "formatFailAt",
                             "fault",        "alarmOnLogin", "replyDelayMs"};

} // namespace

// Matches the exact lower-case spelling and leaves out alone when the name is unknown. The names
// must stay the same as in sdkFaultName, so that a printed fault can be parsed again.
bool parseSdkFault(const std::string &text, SdkFault &out)
{
    if (text == "none")
        out = SdkFault::None;
    else if (text == "garbage")
        out = SdkFault::Garbage;
    else if (text == "close-mid-frame")
        out = SdkFault::CloseMidFrame;
    else if (text == "no-answer")
        out = SdkFault::NoAnswer;
    else if (text == "reset-mid-frame")
        out = SdkFault::ResetMidFrame;
    else if (text == "oversized")
        out = SdkFault::Oversized;
    else
        return false;
    return true;
}

std::string sdkFaultName(SdkFault fault)
{
    switch (fault) {
    case SdkFault::None:
        return "none";
    case SdkFault::Garbage:
        return "garbage";
    case SdkFault::CloseMidFrame:
        return "close-mid-frame";
    case SdkFault::NoAnswer:
        return "no-answer";
    case SdkFault::ResetMidFrame:
        return "reset-mid-frame";
    case SdkFault::Oversized:
        return "oversized";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new fault is left out of the switch.
    return "none";
}

bool parseSdkSim(const QJsonObject &obj, SdkSimState &state, std::string &error)
{
    // Runs before any field is read, so a misspelled key leaves state wholly unchanged.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        for (const char *key : kKeys)
            known = known || it.key() == QLatin1String(key);
        if (!known) {
            error = "sdk: unknown key \"" + it.key().toStdString() + "\"";
            return false;
        }
    }
    // The order below decides which error is reported and what sticks. With a valid "serial" and
    // "channels" of 300, the serial is stored, channels fails and nothing after it is read.
    Fields f(obj, error);
    f.text("version1", state.version1);
    f.text("version2", state.version2);
    f.text("serial", state.serial);
    f.integer("alarmInputs", 0, 255, state.alarmInputs);
    f.integer("alarmOutputs", 0, 255, state.alarmOutputs);
    f.integer("channels", 0, 255, state.channels);
    f.integer("loginDelayMs", 0, 600000, state.loginDelayMs);
    f.integer("replyDelayMs", 0, 600000, state.replyDelayMs);
    f.boolean("refuseLogin", state.refuseLogin);
    f.boolean("restoreFails", state.restoreFails);
    f.integer("formatSpeed", 0, 100000, state.formatSpeed);
    f.integer("formatStallAt", -1, 100, state.formatStallAt);
    f.integer("formatFailAt", 0, 100, state.formatFailAt);
    // Read into a copy because the range 0..5 lets 1 through; the extra test refuses 1 before it
    // can reach state.
    int failStatus = state.formatFailStatus;
    if (f.integer("formatFailStatus", 0, 5, failStatus)) {
        if (failStatus == 1)
            f.fail("\"formatFailStatus\" must be 0 (never fails) or 2..5");
        else
            state.formatFailStatus = failStatus;
    }
    // Keys read without a Fields helper have to test failed() themselves, or they would still be
    // applied after an earlier error.
    if (!f.failed() && obj.contains("fault")) {
        const QJsonValue v = obj.value("fault");
        if (!v.isString() || !parseSdkFault(v.toString().toStdString(), state.fault))
            f.fail("\"fault\" must be \"none\", \"garbage\", \"close-mid-frame\", \"no-answer\", "
                   "\"reset-mid-frame\" or \"oversized\"");
    }
    if (!f.failed() && obj.contains("refuseOutputs")) {
        const QJsonValue v = obj.value("refuseOutputs");
        // Replaces the old set instead of adding to it: an empty array clears it, and repeated
        // numbers collapse into one.
        std::set<int> outputs;
        bool ok = v.isArray();
        // For a value that is not an array toArray() is empty, so the loop is skipped and ok stays
        // false.
        for (const QJsonValue item : v.toArray()) {
            const double d = item.toDouble(-1);
            // Once false, ok stays false: [0, 2, 2.5] fails at 2.5 and the whole list is dropped,
            // including 0 and 2.
            ok = ok && item.isDouble() && std::floor(d) == d && d >= 0 && d <= 255;
            if (ok)
                outputs.insert(static_cast<int>(d));
        }
        if (ok)
            state.refusedOutputs = outputs;
        else
            f.fail("\"refuseOutputs\" must be an array of output numbers 0..255");
    }
    if (!f.failed() && obj.contains("alarmOnLogin")) {
        const QJsonValue v = obj.value("alarmOnLogin");
        std::set<int> inputs;
        bool ok = v.isArray();
        for (const QJsonValue item : v.toArray()) {
            const double d = item.toDouble(-1);
            // Same checks as for outputs, except that inputs count from 1, so 0 is refused here.
            ok = ok && item.isDouble() && std::floor(d) == d && d >= 1 && d <= 255;
            if (ok)
                inputs.insert(static_cast<int>(d));
        }
        if (ok)
            state.alarmOnLogin = inputs;
        else
            f.fail("\"alarmOnLogin\" must be an array of alarm inputs 1..255");
    }
    if (!f.failed() && obj.contains("disks")) {
        const QJsonValue v = obj.value("disks");
        if (!v.isArray() || static_cast<std::size_t>(v.toArray().size()) > kMaxDisks) {
            f.fail("\"disks\" must be an array of at most 16 disks");
        } else {
            std::vector<SdkDisk> disks;
            for (const QJsonValue item : v.toArray()) {
                const QJsonObject d = item.toObject();
                std::string diskError;
                // Each disk has its own Fields, so its errors don't mix with the outer ones.
                // diskError is not passed on; the caller gets the general message below.
                Fields df(d, diskError);
                // The allowed range starts at 0, so a remaining -1 means that capacityMb or freeMb
                // was absent. Both are required, while state may be left out and is then 0.
                int capacity = -1, freeMb = -1, diskState = 0;
                bool objectOk = item.isObject();
                for (auto key = d.begin(); key != d.end(); ++key)
                    objectOk = objectOk && (key.key() == QLatin1String("capacityMb") ||
                                            key.key() == QLatin1String("freeMb") || key.key() == QLatin1String("state"));
                df.integer("capacityMb", 0, 0x7FFFFFFF, capacity);
                df.integer("freeMb", 0, 0x7FFFFFFF, freeMb);
                df.integer("state", 0, 3, diskState);
                // Also refuses a disk with more free than total space, such as freeMb 500 with
                // capacityMb 400.
                if (!objectOk || df.failed() || capacity < 0 || freeMb < 0 || freeMb > capacity) {
                    f.fail("each disk must be {\"capacityMb\", \"freeMb\" <= capacityMb, \"state\" 0..3}");
                    break;
                }
                disks.push_back(SdkDisk{static_cast<std::uint32_t>(capacity), static_cast<std::uint32_t>(freeMb),
                                        static_cast<std::uint32_t>(diskState)});
            }
            // After the break above, disks holds only the entries before the bad one, so the old
            // list is kept.
            if (!f.failed())
                state.disks = disks;
        }
    }
    return !f.failed();
}

// The caller isn't told about a failure, and settings read before the error remain in state.
void parseSdkSim(const QJsonObject &obj, SdkSimState &state)
{
    std::string error;
    if (!parseSdkSim(obj, state, error))
        std::fprintf(stderr, "kestrel-devsim: %s\n", error.c_str());
}

} // namespace devsim

/*
 * Turns control-channel text into changes and readings of the simulated devices, and supplies the
 * lookups, simulated packet loss and power cycle that work on the same state. The text parsers
 * here build their result in locals and assign the output at the end, so a rejected text leaves
 * the old value in place. The verbs registered at the bottom check their arguments first, then
 * take fleet.mutex, find the device and call setDeviceField or getDeviceField. The helpers they
 * call under that lock do not lock again, because std::mutex is not recursive. A verb reports
 * failure by throwing std::runtime_error with the message.
 */
#include "fleet.h"

#include "control_server.h"

#include "codec/packet_codec.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace devsim {

namespace {

/// True for `percent` out of 100 draws of `random`.
bool draw(std::mt19937_64 &random, int percent)
{
    // The two ends return without touching the generator, so 0 and 100 are exact and use up no
    // random number. A seeded sequence therefore stays where it was while the share is 0 or 100.
    if (percent <= 0)
        return false;
    if (percent >= 100)
        return true;
    // The remainder lies in 0..99, so a percent of 30 is true for the thirty values 0 to 29.
    return static_cast<int>(random() % 100) < percent;
}

} // namespace

bool Fleet::dropSearchRequest()
{
    // Requests and replies draw from separate generators, so a seeded run of request drops does
    // not depend on how many replies were sent in between.
    const bool drop = draw(searchDropRandom, searchDropPercent);
    droppedRequests += drop ? 1 : 0;
    return drop;
}

bool Fleet::dropSearchReply()
{
    // One draw per call: a reply that goes out in several copies needs a call for each copy that
    // may be lost on its own.
    const bool drop = draw(replyDropRandom, replyDropPercent);
    droppedReplies += drop ? 1 : 0;
    return drop;
}

bool parseDownTime(const std::string &text, std::chrono::milliseconds &out)
{
    // Plain decimal only: no sign, exponent, hex or blanks.
    if (text.empty() || text.size() > 16 || text.front() == '.' || text.back() == '.')
        return false;
    // Checking the characters before the conversion matters because strtod by itself would also
    // take "1e3", "0x10", "inf" and leading blanks.
    int dots = 0;
    for (char ch : text) {
        if (ch == '.')
            ++dots;
        else if (ch < '0' || ch > '9')
            return false;
    }
    if (dots > 1)
        return false;
    errno = 0;
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Written as a negated comparison so that a NaN would be refused as well. The upper bound is
    // inclusive: "3600" passes and "3600.5" does not.
    if (errno != 0 || *end != '\0' || !(seconds >= 0.0) || seconds > 3600.0)
        return false;
    // Rounds to the nearest millisecond: "0.5" gives 500 and "1.2346" gives 1235, while "0.0004"
    // becomes 0, which means no down time at all.
    out = std::chrono::milliseconds(std::llround(seconds * 1000.0));
    return true;
}

void powerCycle(SimDevice &device, std::chrono::steady_clock::time_point until)
{
    // Overwrites an earlier end time instead of adding to it, so a second cycle during the first
    // can also shorten the outage.
    device.downUntil = until;
    ++device.restarts;
    SdkSimState &s = device.sdk;
    s.formatActive = false;
    // The stop is counted just when a talk was running, so cycling an idle device leaves talkStops
    // alone.
    if (s.talkActive) {
        s.talkActive = false;
        ++s.talkStops;
    }
    device.net.talk = false;
    device.net.talkWindow = false;
}

int Fleet::findByIp(std::uint32_t ip, Family family) const
{
    // Linear scan in vector order. The index stays meaningful only while the caller keeps the
    // mutex, since the device list can be replaced under it.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].ip == ip && devices[i].family == family)
            return static_cast<int>(i);
    }
    return -1;
}

int Fleet::findByMac(const std::array<std::uint8_t, 6> &mac, Family family) const
{
    // Matching includes the family, so an SDK device and a net device may carry the same MAC
    // without hiding each other.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].mac == mac && devices[i].family == family)
            return static_cast<int>(i);
    }
    return -1;
}

const char *familyText(Family family)
{
    return family == Family::Sdk ? "sdk" : "net";
}

bool parseFamily(const std::string &text, Family &out)
{
    // Exact, case-sensitive match: "SDK" is refused and out keeps its value.
    if (text == "sdk") {
        out = Family::Sdk;
        return true;
    }
    if (text == "net") {
        out = Family::Net;
        return true;
    }
    return false;
}

std::string ipText(std::uint32_t ip)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu,
                  ip & 0xFFu);
    return buf;
}

bool parseIp(const std::string &text, std::uint32_t &out)
{
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        unsigned octet = 0;
        std::size_t digits = 0;
        // Stopping after three digits keeps octet at 999 or less, so it cannot overflow. A fourth
        // digit is then met where a dot or the end is required and fails there. Leading zeros are
        // read as decimal, so "010" is 10.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
            octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || octet > 255)
            return false;
        value = (value << 8) | octet;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
    }
    if (i != text.size())
        return false;
    out = value;
    return true;
}

std::string macText(const std::array<std::uint8_t, 6> &mac)
{
    // Six pairs and five colons make 17 characters, plus the NUL.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool parseMac(const std::string &text, std::array<std::uint8_t, 6> &out)
{
    // The fixed length is what makes the unchecked indexing below valid; the last part reads
    // text[15] and text[16].
    if (text.size() != 17)
        return false;
    // The first separator sets the rule for the rest, so "02-4B:00:00:00:01" is refused for mixing
    // the two.
    const char separator = text[2];
    if (separator != ':' && separator != '-')
        return false;
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t part = 0; part < 6; ++part) {
        const std::size_t at = part * 3;
        const int hi = hexDigit(text[at]);
        const int lo = hexDigit(text[at + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The last part has no separator after it, and the part < 5 test keeps index 17 from being
        // examined.
        if (part < 5 && text[at + 2] != separator)
            return false;
        mac[part] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    out = mac;
    return true;
}

bool parseSwitch(const std::string &text, bool &out)
{
    // Case-sensitive, so "On" or "TRUE" matches neither list and is refused.
    if (text == "1" || text == "on" || text == "true") {
        out = true;
        return true;
    }
    if (text == "0" || text == "off" || text == "false") {
        out = false;
        return true;
    }
    return false;
}

namespace {

bool parseNumber(const std::string &text, long min, long max, long &out)
{
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the loop needs no
    // overflow check. Signs are refused by the digit test, which means that negative numbers
    // cannot be entered.
    if (text.empty() || text.size() > 9)
        return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max)
        return false;
    out = value;
    return true;
}

std::string escaped(const std::string &bytes)
{
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Backslash is escaped too, so that a literal "\x0A" in a name can be told from a real
        // line feed: the first comes out as "\x5Cx0A", the second as "\x0A". Bytes from 0x80 up
        // pass unchanged, since names may hold code-page text.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

bool setText(std::string &field, const std::string &value, std::size_t maxBytes, const std::string &name,
             std::string &error)
{
    // The limit is inclusive and counts bytes: a name of exactly 32 bytes is accepted and fills
    // its field. Too long a value is refused, not cut.
    if (value.size() > maxBytes) {
        error = name + " is longer than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    field = value;
    return true;
}

} // namespace

bool setDeviceField(SimDevice &d, const std::string &field, const std::string &value, std::string &error)
{
    // Shared by the numeric fields, which are range-checked as long before they are narrowed to
    // the device's smaller types.
    long n = 0;
    // Returns false after setting the message, which lets the checks below read "parse or bad":
    // the message is written just when the parser refused the text.
    auto bad = [&](const char *what) {
        error = "bad value for " + field + ": " + what;
        return false;
    };
    // The three addresses share one parser, and the nested conditional picks the member to assign.
    // An ip that another device already has is accepted; findByIp then returns the first of them.
    if (field == "ip" || field == "mask" || field == "gateway") {
        std::uint32_t ip = 0;
        if (!parseIp(value, ip))
            return bad("expected a dotted IPv4 address");
        (field == "ip" ? d.ip : field == "mask" ? d.mask : d.gateway) = ip;
        return true;
    }
    // Uniqueness is not checked here because this function sees a single device. The "set" verb
    // does that check before calling.
    if (field == "mac")
        return parseMac(value, d.mac) || bad("expected a MAC like 02:4B:00:00:00:01");
    if (field == "dhcp")
        return parseSwitch(value, d.dhcp) || bad("expected on or off");
    if (field == "silent")
        return parseSwitch(value, d.silent) || bad("expected on or off");
    if (field == "refuseConfig")
        return parseSwitch(value, d.refuseConfig) || bad("expected on or off");
    if (field == "port") {
        if (!parseNumber(value, 1, 65535, n))
            return bad("expected 1..65535");
        d.port = static_cast<std::uint16_t>(n);
        return true;
    }
    if (field == "modelNumber") {
        if (!parseNumber(value, 0, 65535, n))
            return bad("expected 0..65535");
        d.modelNumber = static_cast<std::uint16_t>(n);
        return true;
    }
    if (field == "replyCopies") {
        if (!parseNumber(value, 0, kMaxReplyCopies, n))
            return bad("expected 0..100");
        d.replyCopies = static_cast<int>(n);
        return true;
    }
    if (field == "suffix") {
        // Space, control characters and bytes above 0x7E are refused. A byte from 0x80 up is
        // caught whether char is signed, where it is negative, or unsigned.
        if (value.size() > 1 || (value.size() == 1 && (value[0] < 0x21 || value[0] > 0x7E)))
            return bad("expected one printable character or nothing");
        // An empty value clears the suffix to 0, and getDeviceField turns 0 back into an empty
        // text.
        d.suffix = value.empty() ? 0 : static_cast<std::uint8_t>(value[0]);
        return true;
    }
    if (field == "user")
        return setText(d.user, value, kMaxUserBytes, field, error);
    if (field == "password")
        return setText(d.password, value, kMaxPasswordBytes, field, error);
    if (field == "name")
        return setText(d.name, value, kNameFieldSize, field, error);
    if (field == "modelName")
        return setText(d.modelName, value, kModelNameFieldSize, field, error);
    // "family" also ends here: it can be read with getDeviceField but not changed.
    error = "unknown field \"" + field + "\"";
    return false;
}

bool getDeviceField(const SimDevice &d, const std::string &field, std::string &value, std::string &error)
{
    if (field == "family")
        value = familyText(d.family);
    else if (field == "ip")
        value = ipText(d.ip);
    else if (field == "mask")
        value = ipText(d.mask);
    else if (field == "gateway")
        value = ipText(d.gateway);
    else if (field == "mac")
        value = macText(d.mac);
    else if (field == "dhcp")
        value = d.dhcp ? "1" : "0";
    else if (field == "silent")
        value = d.silent ? "1" : "0";
    else if (field == "refuseConfig")
        value = d.refuseConfig ? "1" : "0";
    else if (field == "port")
        value = std::to_string(d.port);
    else if (field == "modelNumber")
        value = std::to_string(d.modelNumber);
    else if (field == "replyCopies")
        value = std::to_string(d.replyCopies);
    else if (field == "suffix")
        value = d.suffix ? std::string(1, static_cast<char>(d.suffix)) : std::string();
    else if (field == "user")
        value = escaped(d.user);
    else if (field == "name")
        value = escaped(d.name);
    else if (field == "modelName")
        value = escaped(d.modelName);
    else if (field == "password") {
        // The digest is computed from the current password at each reading, so it follows a
        // password change at once.
        const kestrel::PasswordDigest digest =
            kestrel::passwordDigest(QByteArray(d.password.data(), static_cast<qsizetype>(d.password.size())));
        value.clear();
        for (std::uint8_t b : digest) {
            char buf[3];
            // Two digits per byte with leading zeros, so a byte of 5 becomes "05" and the text has
            // a fixed length.
            std::snprintf(buf, sizeof buf, "%02x", b);
            value += buf;
        }
    } else {
        error = "unknown field \"" + field + "\"";
        return false;
    }
    return true;
}

namespace {

Family familyArg(const std::string &text)
{
    // The initial value is a placeholder; a text that parseFamily refuses leaves through the
    // throw.
    Family family = Family::Sdk;
    if (!parseFamily(text, family))
        throw std::runtime_error("family must be sdk or net, not \"" + text + "\"");
    return family;
}

std::uint32_t ipArg(const std::string &text)
{
    std::uint32_t ip = 0;
    if (!parseIp(text, ip))
        throw std::runtime_error("not an IPv4 address: \"" + text + "\"");
    return ip;
}

/// "search-drop" / "reply-drop": <percent 0..100> [seed]. Both are checked before either is kept.
std::string dropVerb(Fleet &fleet, const std::vector<std::string> &args, const char *verb, bool replies)
{
    if (args.empty() || args.size() > 2)
        throw std::runtime_error(std::string("usage: ") + verb + " <percent 0..100> [seed]");
    const auto number = [](const std::string &text, unsigned long long max, unsigned long long &out) {
        // 2^64-1 has 20 digits, so longer texts are refused up front. The digit test is needed
        // because strtoull would accept "-1" and wrap it round.
        if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // Some 20-digit numbers still exceed 64 bits; strtoull reports those through errno, which
        // has to be cleared first because success does not reset it.
        errno = 0;
        out = std::strtoull(text.c_str(), nullptr, 10);
        return errno == 0 && out <= max;
    };
    unsigned long long percent = 0;
    unsigned long long seed = 0;
    if (!number(args[0], 100, percent))
        throw std::runtime_error("percent must be a whole number from 0 to 100, not \"" + args[0] + "\"");
    if (args.size() == 2 && !number(args[1], UINT64_MAX, seed))
        throw std::runtime_error("seed must be a whole number from 0 to 2^64-1, not \"" + args[1] + "\"");
    // Locked after all parsing, so that percent and seed change together for the threads that draw
    // under the same mutex.
    std::lock_guard<std::mutex> lock(fleet.mutex);
    (replies ? fleet.replyDropPercent : fleet.searchDropPercent) = static_cast<int>(percent);
    // Without a seed the generator continues from its present state. Giving the same seed again
    // repeats the same sequence of drops. The drop counters are not reset either way.
    if (args.size() == 2)
        (replies ? fleet.replyDropRandom : fleet.searchDropRandom).seed(seed);
    return std::string(verb) + " " + std::to_string(percent);
}

int deviceArg(const Fleet &fleet, Family family, std::uint32_t ip)
{
    // Expects the caller to hold fleet.mutex and to keep it for as long as the index is used.
    const int index = fleet.findByIp(ip, family);
    if (index < 0)
        throw std::runtime_error(std::string("no ") + familyText(family) + " device at " + ipText(ip));
    return index;
}

} // namespace

void addFleetCommands(ControlServer &control, Fleet &fleet)
{
    // The handlers capture fleet by reference, so it must outlive their use by the control server.
    control.addCommand("list", [&fleet](const std::vector<std::string> &) {
        std::lock_guard<std::mutex> lock(fleet.mutex);
        std::string out = std::to_string(fleet.devices.size());
        for (const SimDevice &d : fleet.devices)
            out += std::string("\n") + familyText(d.family) + " " + ipText(d.ip) + " " + macText(d.mac);
        return out;
    });
    control.addCommand("count", [&fleet](const std::vector<std::string> &args) {
        if (args.size() > 1)
            throw std::runtime_error("usage: count [sdk|net]");
        const bool all = args.empty();
        // With no argument the family is a mere placeholder, since "all" decides the count below.
        const Family family = all ? Family::Sdk : familyArg(args[0]);
        std::lock_guard<std::mutex> lock(fleet.mutex);
        std::size_t n = 0;
        for (const SimDevice &d : fleet.devices)
            n += (all || d.family == family) ? 1 : 0;
        return std::to_string(n);
    });
    control.addCommand("set", [&fleet](const std::vector<std::string> &args) {
        // Three arguments are enough: the value is then empty, which is how "suffix" or "name" is
        // cleared.
        if (args.size() < 3)
            throw std::runtime_error("usage: set <sdk|net> <ip> <field> <value>");
        const Family family = familyArg(args[0]);
        const std::uint32_t ip = ipArg(args[1]);
        std::string value;
        for (std::size_t i = 3; i < args.size(); ++i)
            value += (i > 3 ? " " : "") + args[i];
        std::lock_guard<std::mutex> lock(fleet.mutex);
        // The reference points into the vector and is valid under the lock taken above, which is
        // held until the handler returns or throws.
        SimDevice &device = fleet.devices[static_cast<std::size_t>(deviceArg(fleet, family, ip))];
        std::string error;
        if (args[2] == "mac") {
            std::array<std::uint8_t, 6> mac{};
            // A device may be given the MAC it already has. An unreadable MAC skips this test, and
            // setDeviceField below reports it.
            if (parseMac(value, mac) && fleet.findByMac(mac, family) >= 0 && device.mac != mac)
                throw std::runtime_error("another " + std::string(familyText(family)) + " device has MAC " + value);
        }
        if (!setDeviceField(device, args[2], value, error))
            throw std::runtime_error(error);
        return std::string();
    });
    control.addCommand("get", [&fleet](const std::vector<std::string> &args) {
        if (args.size() != 3)
            throw std::runtime_error("usage: get <sdk|net> <ip> <field>");
        const Family family = familyArg(args[0]);
        const std::uint32_t ip = ipArg(args[1]);
        std::lock_guard<std::mutex> lock(fleet.mutex);
        const SimDevice &device = fleet.devices[static_cast<std::size_t>(deviceArg(fleet, family, ip))];
        std::string value;
        std::string error;
        if (!getDeviceField(device, args[2], value, error))
            throw std::runtime_error(error);
        return value;
    });
    control.addCommand("search-drop",
                       [&fleet](const std::vector<std::string> &args) { return dropVerb(fleet, args, "search-drop", false); });
    control.addCommand("reply-drop",
                       [&fleet](const std::vector<std::string> &args) { return dropVerb(fleet, args, "reply-drop", true); });
}

} // namespace devsim

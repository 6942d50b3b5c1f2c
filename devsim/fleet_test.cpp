/*
 * Checks the parts of the fleet that work on single devices and on text: address and MAC
 * conversion, reading and setting fields by name, the control verbs, random drops and restarts.
 * Most tests run a table of inputs, with SCOPED_TRACE naming the row that fails. Refused input is
 * tested as closely as accepted input, often with a check that nothing was changed. The verb tests
 * send request lines to a ControlServer and then look at the Fleet that its commands were
 * registered with.
 */
#include "fleet.h"

#include "control_server.h"

#include <gtest/gtest.h>

namespace devsim {
namespace {

// Each part is one to three decimal digits and nothing else. A leading zero does not mean octal:
// "010" is 10, not 8, while "0004" is refused for its fourth digit.
TEST(FleetText, ParseIpAcceptsOnlyStrictDottedQuads)
{
    struct Row {
        const char *name;
        const char *text;
        bool ok;
        std::uint32_t value;
    };
    const Row rows[] = {
        {"plain", "198.18.1.2", true, 0xC6120102u},
        {"zeros", "0.0.0.0", true, 0},
        {"all_ones", "255.255.255.255", true, 0xFFFFFFFFu},
        {"leading_zero_part", "010.1.1.1", true, 0x0A010101u},
        {"octet_too_big", "256.1.1.1", false, 0},
        {"three_parts", "1.2.3", false, 0},
        {"five_parts", "1.2.3.4.5", false, 0},
        {"empty_part", "1..3.4", false, 0},
        {"trailing_dot", "1.2.3.4.", false, 0},
        {"blank", "1.2.3. 4", false, 0},
        {"sign", "1.2.3.-4", false, 0},
        {"four_digits", "1.2.3.0004", false, 0},
        {"empty", "", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::uint32_t value = 0;
        EXPECT_EQ(parseIp(row.text, value), row.ok);
        if (row.ok) {
            EXPECT_EQ(value, row.value);
            // Text and number must convert back to the same text, except where the input had a
            // leading zero, which the output drops. The std::string makes this a comparison of
            // contents; two char pointers would be compared by address.
            EXPECT_EQ(ipText(value), row.name == std::string("leading_zero_part") ? "10.1.1.1" : row.text);
        }
    }
}

// The separators must all be the same, so a dash after a colon is refused. Whatever form came in,
// macText writes upper case with colons.
TEST(FleetText, ParseMacAcceptsColonsOrDashesInEitherCase)
{
    struct Row {
        const char *name;
        const char *text;
        bool ok;
    };
    const Row rows[] = {
        {"upper_colons", "02:4B:00:0A:FF:01", true},
        {"lower_dashes", "02-4b-00-0a-ff-01", true},
        {"mixed_separators", "02:4B-00:0A:FF:01", false},
        {"short", "02:4B:00:0A:FF", false},
        {"bad_digit", "02:4B:00:0A:FG:01", false},
        {"no_separators", "024B000AFF01", false},
        {"trailing", "02:4B:00:0A:FF:01:", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::array<std::uint8_t, 6> mac{};
        ASSERT_EQ(parseMac(row.text, mac), row.ok);
        if (row.ok) {
            const std::array<std::uint8_t, 6> expected = {0x02, 0x4B, 0x00, 0x0A, 0xFF, 0x01};
            EXPECT_EQ(mac, expected);
            EXPECT_EQ(macText(mac), "02:4B:00:0A:FF:01");
        }
    }
}

// What is read back is the normal form, not the text that was set: "on" and "true" become 1, "off"
// becomes 0. In a name, a newline becomes \x0A, which keeps the reply on one line, and a backslash
// becomes \x5C, so that real backslashes cannot be mistaken for escapes.
TEST(FleetDeviceFields, SetThenGetGivesTheCanonicalText)
{
    struct Row {
        const char *field;
        const char *value;
        const char *shown;
    };
    const Row rows[] = {
        {"ip", "198.18.7.9", "198.18.7.9"},
        {"mask", "255.255.0.0", "255.255.0.0"},
        {"gateway", "198.18.0.1", "198.18.0.1"},
        {"mac", "02-4b-00-00-00-09", "02:4B:00:00:00:09"},
        {"dhcp", "on", "1"},
        {"silent", "true", "1"},
        {"refuseConfig", "off", "0"},
        {"port", "65535", "65535"},
        {"modelNumber", "0", "0"},
        {"replyCopies", "3", "3"},
        {"suffix", "T", "T"},
        {"suffix", "", ""},
        {"user", "operator", "operator"},
        {"name", "Gate\ncam\\1", "Gate\\x0Acam\\x5C1"},
        {"modelName", "IPC-Box 4MP", "IPC-Box 4MP"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.field) + "=" + row.value);
        SimDevice device;
        std::string error;
        ASSERT_TRUE(setDeviceField(device, row.field, row.value, error)) << error;
        std::string shown;
        ASSERT_TRUE(getDeviceField(device, row.field, shown, error)) << error;
        EXPECT_EQ(shown, row.shown);
    }
}

// Values just past a limit (port 0 and 65536, 101 copies, a name of 33 bytes), malformed text and
// an unknown field name must all fail with a message. The known values set first would reveal a
// setter that stores before it has finished checking.
TEST(FleetDeviceFields, BadValuesAreRefusedAndLeaveTheDeviceUnchanged)
{
    struct Row {
        const char *field;
        const char *value;
    };
    const Row rows[] = {
        {"ip", "198.18.1"},       {"mac", "02:4B"},       {"dhcp", "maybe"},
        {"port", "0"},            {"port", "65536"},      {"modelNumber", "-1"},
        {"replyCopies", "101"},   {"suffix", "TU"},       {"name", "123456789012345678901234567890123"},
        {"colour", "red"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.field) + "=" + row.value);
        SimDevice device;
        device.ip = 0xC6120101u;
        device.port = 8000;
        device.name = "cam";
        std::string error;
        EXPECT_FALSE(setDeviceField(device, row.field, row.value, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(device.ip, 0xC6120101u);
        EXPECT_EQ(device.port, 8000);
        EXPECT_EQ(device.name, "cam");
    }
}

TEST(FleetDeviceFields, PasswordIsShownOnlyAsItsDigest)
{
    SimDevice device;
    device.password = "135790";
    std::string shown;
    std::string error;
    ASSERT_TRUE(getDeviceField(device, "password", shown, error)) << error;
    EXPECT_EQ(shown.size(), 32u);
    EXPECT_EQ(shown.find("135790"), std::string::npos);
    // No position is found when every character is in the set, so the 32 characters are all
    // lower-case hex digits.
    EXPECT_EQ(shown.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Devices a and b share an address but not a family, so lookups by address alone would pick the
// wrong one. Device c is a second sdk device, needed to test a MAC clash within a family.
// GoogleTest builds a new fixture for each test, so changes do not carry over.
class FleetCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimDevice a;
        // The family is left at its default, which is sdk: that is why "count sdk" answers 2, for
        // a and c.
        a.ip = 0xC6120101u; // 198.18.1.1
        a.mac = {0x02, 0x4B, 0, 0, 0, 1};
        SimDevice b = a;
        b.family = Family::Net;
        b.mac = {0x02, 0x4B, 0, 0, 0, 2};
        SimDevice c = a;
        c.ip = 0xC6120102u;
        c.mac = {0x02, 0x4B, 0, 0, 0, 3};
        m_fleet.devices = {a, b, c};
        addFleetCommands(m_control, m_fleet);
    }

    // Declared before the control server, so it is destroyed after it and outlives the commands
    // registered on it.
    Fleet m_fleet;
    ControlServer m_control;
};

// A reply starts with "ok" or "error" and ends with an empty line, which marks its end even when a
// list spans several lines. Devices are listed in the order of the vector. The last row has a bad
// address too, but gets the usage error, so the number of words is checked first. The set rows all
// fail, so the rows do not affect each other.
TEST_F(FleetCommandsTest, RepliesToEachVerb)
{
    struct Row {
        const char *request;
        const char *reply;
    };
    const Row rows[] = {
        {"count", "ok 3\n\n"},
        {"count sdk", "ok 2\n\n"},
        {"count net", "ok 1\n\n"},
        {"list", "ok 3\nsdk 198.18.1.1 02:4B:00:00:00:01\nnet 198.18.1.1 02:4B:00:00:00:02\n"
                 "sdk 198.18.1.2 02:4B:00:00:00:03\n\n"},
        {"get net 198.18.1.1 mac", "ok 02:4B:00:00:00:02\n\n"},
        {"get sdk 198.18.1.9 mac", "error no sdk device at 198.18.1.9\n\n"},
        {"get sdk 198.18.1 mac", "error not an IPv4 address: \"198.18.1\"\n\n"},
        {"get cam 198.18.1.1 mac", "error family must be sdk or net, not \"cam\"\n\n"},
        {"set sdk 198.18.1.2 mac 02:4B:00:00:00:01", "error another sdk device has MAC 02:4B:00:00:00:01\n\n"},
        {"set sdk 198.18.1.2 port 70000", "error bad value for port: expected 1..65535\n\n"},
        {"set sdk 198.18.1", "error usage: set <sdk|net> <ip> <field> <value>\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(m_control.handleLine(row.request), row.reply);
    }
}

TEST_F(FleetCommandsTest, SetChangesOnlyTheAddressedDevice)
{
    EXPECT_EQ(m_control.handleLine("set sdk 198.18.1.1 name Front  door"), "ok\n\n");
    EXPECT_EQ(m_control.handleLine("set sdk 198.18.1.1 ip 198.18.1.77"), "ok\n\n");
    EXPECT_EQ(m_fleet.devices[0].name, "Front door");
    EXPECT_EQ(m_fleet.devices[0].ip, 0xC612014Du);
    EXPECT_EQ(m_fleet.devices[1].ip, 0xC6120101u) << "the net device at the old address is another device";
    EXPECT_EQ(m_fleet.devices[1].name, "");
    EXPECT_EQ(m_control.handleLine("get sdk 198.18.1.77 name"), "ok Front door\n\n");
}

// The verbs take a whole percentage and an optional second number, which must fit in 64 unsigned
// bits: 18446744073709551615 is the largest accepted, and one more is refused. In "search-drop 10
// -3" the percentage is good but must still not be stored, so the whole line is checked before
// anything changes.
TEST_F(FleetCommandsTest, DropVerbsRefuseBadValuesAndChangeNothing)
{
    m_fleet.searchDropPercent = 30;
    m_fleet.replyDropPercent = 40;
    const char *rows[] = {
        "search-drop",        "search-drop 101",  "search-drop -1",     "search-drop 5.5",
        "search-drop x",      "search-drop 10 -3", "search-drop 10 1 2", "search-drop 10 seed",
        "reply-drop",         "reply-drop 1000",  "reply-drop 50 18446744073709551616",
    };
    for (const char *request : rows) {
        SCOPED_TRACE(request);
        const std::string reply = m_control.handleLine(request);
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
        EXPECT_EQ(m_fleet.searchDropPercent, 30);
        EXPECT_EQ(m_fleet.replyDropPercent, 40);
    }
    EXPECT_EQ(m_control.handleLine("search-drop 0"), "ok search-drop 0\n\n");
    EXPECT_EQ(m_control.handleLine("reply-drop 100 18446744073709551615"), "ok reply-drop 100\n\n");
    EXPECT_EQ(m_fleet.searchDropPercent, 0);
    EXPECT_EQ(m_fleet.replyDropPercent, 100);
}

TEST(FleetDrops, NoneAllOrASeededShare)
{
    Fleet fleet;
    // Sets the percentage for one direction, asks 1000 times and returns how many were dropped.
    // Both members are plain lvalues of one type, so the conditional can be assigned to.
    const auto count = [&](int percent, bool replies) {
        (replies ? fleet.replyDropPercent : fleet.searchDropPercent) = percent;
        int dropped = 0;
        for (int i = 0; i < 1000; ++i)
            dropped += (replies ? fleet.dropSearchReply() : fleet.dropSearchRequest()) ? 1 : 0;
        return dropped;
    };
    EXPECT_EQ(count(0, false), 0);
    EXPECT_EQ(count(100, false), 1000);
    EXPECT_EQ(count(0, true), 0);
    EXPECT_EQ(count(100, true), 1000);
    const int quarter = count(25, true);
    // A share of 25 percent should drop about 250 of 1000. With independent draws the standard
    // deviation is about 14, so a margin of 100 each way leaves chance almost no room to fail the
    // test.
    EXPECT_GT(quarter, 150);
    EXPECT_LT(quarter, 350);
    // The totals run on across changes of the percentage: 0 + 1000 requests, and 0 + 1000 +
    // quarter replies.
    EXPECT_EQ(fleet.droppedRequests, 1000u);
    EXPECT_EQ(fleet.droppedReplies, 1000u + static_cast<unsigned>(quarter));
}

// Digits are required on both sides of a decimal point, and signs, blanks, exponents, hex, "inf"
// and "nan" are refused, though strtod would take many of these. 0.0004 s is under a millisecond
// and becomes 0. 3600.0001 s is refused although it would also shorten to 3600000 ms, so the limit
// applies to the value before it is cut to whole milliseconds.
TEST(FleetRestart, DownTimeIsDecimalSecondsUpToAnHour)
{
    struct Row {
        const char *text;
        bool ok;
        long long ms;
    } rows[] = {
        {"0", true, 0},        {"5", true, 5000},      {"0.5", true, 500},     {"2.25", true, 2250},
        {"3600", true, 3600000}, {"0.0004", true, 0},  {"3600.0001", false, 0}, {"3601", false, 0},
        {"-1", false, 0},      {"", false, 0},         {".5", false, 0},       {"5.", false, 0},
        {"1e3", false, 0},     {"0x10", false, 0},     {"1.2.3", false, 0},    {" 1", false, 0},
        {"inf", false, 0},     {"nan", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // No accepted text gives a negative time, so finding -7 afterwards proves that a failed
        // parse left the output alone.
        std::chrono::milliseconds out{-7};
        EXPECT_EQ(parseDownTime(row.text, out), row.ok);
        EXPECT_EQ(out.count(), row.ok ? row.ms : -7);
    }
}

// Activities in progress stop with the power, while settings and injected faults stay, so a test
// scenario survives the restart.
TEST(FleetRestart, PowerCycleEndsFormatAndTalkButKeepsSettings)
{
    SimDevice d;
    d.sdk.formatActive = true;
    d.sdk.talkActive = true;
    d.sdk.timeSet = true;
    d.sdk.alarmOut[1] = 1;
    d.sdk.fault = SdkFault::Garbage;
    d.net.talk = d.net.talkWindow = true;
    d.net.refuseSet = true;
    // Taken once and reused, so the checks depend on the given times and not on how long the test
    // takes.
    const auto now = std::chrono::steady_clock::now();
    powerCycle(d, now + std::chrono::seconds(2));
    // The device is down before the given time and up again from exactly that time on.
    EXPECT_TRUE(d.isDown(now + std::chrono::seconds(1)));
    EXPECT_FALSE(d.isDown(now + std::chrono::seconds(2)));
    EXPECT_EQ(d.restarts, 1);
    EXPECT_FALSE(d.sdk.formatActive);
    EXPECT_FALSE(d.sdk.talkActive);
    // Cutting the power during a talk counts as a stop of that talk.
    EXPECT_EQ(d.sdk.talkStops, 1);
    EXPECT_FALSE(d.net.talk);
    EXPECT_FALSE(d.net.talkWindow);
    EXPECT_TRUE(d.sdk.timeSet);
    EXPECT_EQ(d.sdk.alarmOut[1], 1);
    EXPECT_EQ(d.sdk.fault, SdkFault::Garbage);
    EXPECT_TRUE(d.net.refuseSet);
}

} // namespace
} // namespace devsim

// The simulated device's side of this family: its configuration fields and the description it
// answers a search with (devsim/net_sim.h, devsim/net_server.h).

#include "fleet.h"
#include "net_server.h"
#include "net_sim.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace devsim {
namespace {

// The device shared by the tests below. Addresses have the first octet on top, so 0xC6120107 reads
// 198.18.1.7.
SimDevice sampleDevice()
{
    SimDevice d;
    d.family = Family::Net;
    d.name = "cam-7";
    d.ip = 0xC6120107u;
    d.mask = 0xFFFF0000u;
    d.gateway = 0xC6120001u;
    d.port = 9000;
    // Shows up twice in a description: bare as DEVICE-ID (024B000001AB) and with colons as
    // DEVICE-MAC.
    d.mac = {0x02, 0x4B, 0x00, 0x00, 0x01, 0xAB};
    return d;
}

constexpr std::int64_t kNoon = 1718020800; // 2024-06-10 12:00:00 UTC

TEST(NetSimTest, DescriptionHasTheNineteenKeysInOrder)
{
    // Nothing separates one value from the next key, so a reader can tell where a value ends only
    // by knowing the keys. The text is compared whole because order and spelling both matter.
    EXPECT_EQ(describeNetDevice(sampleDevice(), kNoon),
              "DEVICE-NAME:cam-7DEVICE-CONFIG:1DEVICE-DEVTYPE:IPC-N200DEVICE-UPDATE:0DEVICE-JCPVER:JCP-1.0"
              "DEVICE-CHANNELS:1DEVICE-MODE:0DEVICE-RTSPPORT:9000DEVICE-WEBPORT:80DEVICE-ID:024B000001AB"
              "DEVICE-VERKERNEL:3.10.14DEVICE-VERSERVER:V5.2.0DEVICE-VERWEB:W1.4.3DEVICE-NETTYPE:STATIC"
              "DEVICE-IP:198.18.1.7DEVICE-SUBMASK:255.255.0.0DEVICE-GATEWAY:198.18.0.1"
              "DEVICE-MAC:02:4B:00:00:01:ABDEVICE-TIME:2024-06-10 12:00:00");
}

// The table tries one oddity at a time; the block after it turns several on together to see that
// they combine.
TEST(NetSimTest, OdditiesShapeTheDescription)
{
    struct Row {
        const char *name;
        const char *field;
        const char *value;
        // Null means the text is checked by its parts in the loop, not as a whole. The "omitted"
        // row drops 17 of the 19 keys, mixing short names with a full "DEVICE-CONFIG:", so only
        // the address and the hardware address remain.
        const char *expected;
    } rows[] = {
        {"no_time", "noTime", "on", nullptr},
        {"omitted", "omitKeys", "name,DEVICE-CONFIG:,devtype,update,jcpver,channels,mode,rtspport,webport,id,"
                                "verkernel,verserver,verweb,nettype,submask,gateway,time",
         "DEVICE-IP:198.18.1.7DEVICE-MAC:02:4B:00:00:01:AB"},
        {"raw", "rawDescription", "DEVICE-NAME:x", "DEVICE-NAME:x"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new device for each row, so that no oddity carries over into the next.
        SimDevice d = sampleDevice();
        std::string error;
        ASSERT_TRUE(setNetField(d.net, row.field, row.value, error)) << error;
        const std::string text = describeNetDevice(d, kNoon);
        if (row.expected != nullptr) {
            EXPECT_EQ(text, row.expected);
        } else {
            EXPECT_EQ(text.find("DEVICE-TIME:"), std::string::npos);
            // The time is the last key, so without it the text must end with the hardware address.
            EXPECT_TRUE(text.ends_with("DEVICE-MAC:02:4B:00:00:01:AB"));
        }
    }

    SimDevice d = sampleDevice();
    std::string error;
    ASSERT_TRUE(setNetField(d.net, "trailingBlanks", "on", error));
    ASSERT_TRUE(setNetField(d.net, "lowerCaseMac", "on", error));
    ASSERT_TRUE(setNetField(d.net, "keysOutOfOrder", "on", error));
    // Changes the DEVICE-NETTYPE value from STATIC to DHCP.
    d.dhcp = true;
    const std::string text = describeNetDevice(d, kNoon);
    // rfind with position 0 is a prefix test. The time and hardware address now lead, each value
    // followed by two blanks, and the address is in lower case.
    EXPECT_EQ(text.rfind("DEVICE-TIME:2024-06-10 12:00:00  DEVICE-MAC:02:4b:00:00:01:ab  ", 0), 0u);
    EXPECT_NE(text.find("DEVICE-NETTYPE:DHCP  "), std::string::npos);
    // The name, normally first, has moved to the end and has its blanks too.
    EXPECT_TRUE(text.ends_with("DEVICE-NAME:cam-7  "));
}

// The values are unreadable, out of range or of the wrong form, such as "1e3" for a whole number
// or three octets for an address. logins and timeSet can't be set even with a plain number.
TEST(NetSimTest, FieldsRejectBadValuesAndReadOnlyOnes)
{
    struct Row {
        const char *field;
        const char *value;
    } rows[] = {
        {"noTime", "maybe"},        {"replyCopies", "101"},   {"replyCopies", "-1"}, {"loginDelayMs", "1e3"},
        {"omitKeys", "DEVICE-FOO"}, {"dns", "8.8.8"},         {"logins", "5"},       {"timeSet", "0"},
        {"noSuchField", "1"},       {"loginTimeoutMs", "99"}, {"idleTimeoutMs", "0"},
        {"idleTimeoutMs", "3600001"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.field) + "=" + row.value);
        NetSimState state;
        std::string error;
        EXPECT_FALSE(setNetField(state, row.field, row.value, error));
        EXPECT_FALSE(error.empty());
        // A refused value must not leave a trace: these are still the defaults of a new state.
        EXPECT_EQ(state.replyCopies, 1);
        EXPECT_TRUE(state.omitKeys.empty());
    }
}

// The JSON form takes typed values, and its "version" key sets jcpVer.
TEST(NetSimTest, ConfigObjectSetsFields)
{
    const auto json = QJsonDocument::fromJson(R"({"devType": "IPC-N300", "version": "JCP-2.0", "noTime": true,
        "omitKeys": ["DEVICE-ID", "webport"], "replyCopies": 2, "loginDelayMs": 150, "dns": "198.18.0.53",
        "rawDescription": "", "loginTimeoutMs": 2500, "idleTimeoutMs": 4000})");
    NetSimState state;
    std::string error;
    ASSERT_TRUE(parseNetSim(json.object(), state, error)) << error;
    EXPECT_EQ(state.devType, "IPC-N300");
    EXPECT_EQ(state.jcpVer, "JCP-2.0");
    EXPECT_TRUE(state.noTime);
    // Short and full names are both stored as the full key with its colon, "webport" as
    // "DEVICE-WEBPORT:".
    EXPECT_EQ(state.omitKeys, (std::vector<std::string>{"DEVICE-ID:", "DEVICE-WEBPORT:"}));
    EXPECT_EQ(state.replyCopies, 2);
    EXPECT_EQ(state.loginDelayMs, 150);
    EXPECT_EQ(state.dns, 0xC6120035u);
    EXPECT_TRUE(state.rawDescription.empty());
    EXPECT_EQ(state.loginTimeoutMs, 2500);
    EXPECT_EQ(state.idleTimeoutMs, 4000);

    // One bad key refuses the whole object and leaves the state as it was.
    const auto bad = QJsonDocument::fromJson(R"({"devType": "IPC-N900", "replyCopies": 1.5})");
    // devType is fine in this object and only 1.5 copies is not, so finding the old devType below
    // proves that nothing was applied halfway.
    EXPECT_FALSE(parseNetSim(bad.object(), state, error));
    EXPECT_EQ(error, "net: bad value for replyCopies");
    EXPECT_EQ(state.devType, "IPC-N300");
}

// Read back as field texts, in milliseconds: 10 seconds to log in and 60 seconds idle.
TEST(NetSimTest, SessionLimitsDefaultToTheDevicesOwn)
{
    const NetSimState state;
    struct Row {
        const char *field;
        const char *value;
    } rows[] = {{"loginTimeoutMs", "10000"}, {"idleTimeoutMs", "60000"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.field);
        std::string value;
        std::string error;
        ASSERT_TRUE(getNetField(state, row.field, value, error)) << error;
        EXPECT_EQ(value, row.value);
    }
}

} // namespace
} // namespace devsim

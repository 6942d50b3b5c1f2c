/*
 * Feeds JSON fleet descriptions to parseFleetConfig and loadFleetConfig and checks either the
 * devices and settings that come out or the wording of the error. The good cases go from single
 * fields and defaults to generated ranges, while one table holds the bad configs, each with the
 * start of its message. Every test builds its own JSON and error string and shares no state with
 * the others, so they can run in any order. The last test carries a parsed config on into a Fleet
 * through applyFleetConfig.
 */
#include "fleet_config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>

namespace devsim {
namespace {

// The call's parentheses keep the six bytes together as one macro argument. A bare braced list
// inside EXPECT_EQ would be split at its commas by the preprocessor.
std::array<std::uint8_t, 6> mac(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t e,
                                std::uint8_t f)
{
    return {a, b, c, d, e, f};
}

// Several values differ on purpose from the defaults (port 8100 instead of 8000, user root instead
// of admin, two reply copies instead of one), so a field that is accepted but not stored is
// noticed. The sdk device also carries an empty "net" object, which must parse: the family objects
// are not tied to the device's own family.
TEST(FleetConfig, ReadsEveryCommonFieldOfADevice)
{
    const std::string json = R"({
        "replyIntervalUs": 250,
        "devices": [{
            "family": "sdk", "mac": "02:4b:00:00:00:10", "ip": "198.18.1.10",
            "mask": "255.255.0.0", "gateway": "198.18.0.1", "dhcp": true, "port": 8100,
            "user": "root", "password": "pw", "name": "Gate", "modelNumber": 5120,
            "suffix": "U", "modelName": "IPC-Dome", "replyCopies": 2, "silent": true,
            "refuseConfig": true, "sdk": {"alarmInputs": 8}, "net": {}
        }]
    })";
    std::string error;
    const std::optional<FleetConfig> config = parseFleetConfig(json, error);
    // A failed parse gives nullopt, so this must end the test before config is dereferenced. The
    // streamed error then tells which entry and field were refused.
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->replyIntervalUs, 250u);
    ASSERT_EQ(config->devices.size(), 1u);
    const SimDevice &d = config->devices[0];
    EXPECT_EQ(d.family, Family::Sdk);
    // The JSON spells this byte "4b" in lower case; the case of the digits is lost once the MAC is
    // stored as bytes.
    EXPECT_EQ(d.mac, mac(0x02, 0x4B, 0, 0, 0, 0x10));
    EXPECT_EQ(d.ip, 0xC612010Au);
    EXPECT_EQ(d.mask, 0xFFFF0000u);
    EXPECT_EQ(d.gateway, 0xC6120001u);
    EXPECT_TRUE(d.dhcp);
    EXPECT_EQ(d.port, 8100);
    EXPECT_EQ(d.user, "root");
    EXPECT_EQ(d.password, "pw");
    EXPECT_EQ(d.name, "Gate");
    EXPECT_EQ(d.modelNumber, 5120);
    EXPECT_EQ(d.suffix, 'U');
    EXPECT_EQ(d.modelName, "IPC-Dome");
    EXPECT_EQ(d.replyCopies, 2);
    EXPECT_TRUE(d.silent);
    EXPECT_TRUE(d.refuseConfig);
    EXPECT_EQ(d.sdk.alarmInputs, 8);
}

// Only the required fields are given, so everything checked here comes from defaults. The port is
// the one that depends on the family, 8000 for sdk and 9000 for net. Both devices have the same
// MAC, which is accepted because their families differ.
TEST(FleetConfig, DefaultsFollowTheFamily)
{
    const std::string json = R"({"devices": [
        {"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1"},
        {"family": "net", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.2"}]})";
    std::string error;
    const std::optional<FleetConfig> config = parseFleetConfig(json, error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->devices.size(), 2u);
    EXPECT_EQ(config->devices[0].port, kDefaultSdkPort);
    EXPECT_EQ(config->devices[1].port, kDefaultNetPort);
    EXPECT_EQ(config->devices[0].user, "admin");
    EXPECT_EQ(config->devices[0].replyCopies, 1);
    EXPECT_EQ(config->replyIntervalUs, 0u);
}

TEST(FleetConfig, NameHexGivesRawNameBytes)
{
    const std::string json = R"({"devices": [
        {"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "nameHex": "c7b0c3c5ff00"}]})";
    std::string error;
    const std::optional<FleetConfig> config = parseFleetConfig(json, error);
    ASSERT_TRUE(config) << error;
    // The length 6 is needed because the last byte is a NUL: built from the pointer alone, the
    // expected string would end after \xFF with 5 bytes. The bytes are not valid UTF-8 either, so
    // the name must reach the device without passing through a text conversion.
    EXPECT_EQ(config->devices[0].name, std::string("\xC7\xB0\xC3\xC5\xFF\0", 6));
}

// The start values sit just below a boundary for both counters, so four devices are enough to
// cross each of them. It also checks that the number put in for "{n}" starts at 1 and that a plain
// template field, modelNumber, is copied to every device.
TEST(FleetConfig, GenerateCountsAddressesAndMacsSkippingNetworkAndBroadcastOctets)
{
    const std::string json = R"({"generate": [{
        "family": "sdk", "count": 4, "ipStart": "198.18.1.253", "macStart": "02:4B:00:00:00:FE",
        "name": "cam-{n}", "modelNumber": 7}]})";
    std::string error;
    const std::optional<FleetConfig> config = parseFleetConfig(json, error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->devices.size(), 4u);
    struct Expected {
        const char *ip;
        std::array<std::uint8_t, 6> mac;
        const char *name;
    };
    const Expected expected[] = {
        {"198.18.1.253", mac(0x02, 0x4B, 0, 0, 0, 0xFE), "cam-1"},
        {"198.18.1.254", mac(0x02, 0x4B, 0, 0, 0, 0xFF), "cam-2"},
        {"198.18.2.1", mac(0x02, 0x4B, 0, 0, 1, 0x00), "cam-3"},
        {"198.18.2.2", mac(0x02, 0x4B, 0, 0, 1, 0x01), "cam-4"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        // Names the device in any failure below, since the loop index is not part of the message.
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(ipText(config->devices[i].ip), expected[i].ip);
        EXPECT_EQ(config->devices[i].mac, expected[i].mac);
        EXPECT_EQ(config->devices[i].name, expected[i].name);
        EXPECT_EQ(config->devices[i].modelNumber, 7);
    }
}

// Large enough that addresses cross many /24 blocks and MACs carry into a higher byte, with two
// entries in one config.
TEST(FleetConfig, GeneratesTenThousandDevicesOfBothFamilies)
{
    const std::string json = R"({"generate": [
        {"family": "sdk", "count": 6000, "ipStart": "198.18.1.1", "macStart": "02:4B:00:00:00:01"},
        {"family": "net", "count": 4000, "ipStart": "198.18.128.1", "macStart": "02:4B:80:00:00:01"}]})";
    std::string error;
    const std::optional<FleetConfig> config = parseFleetConfig(json, error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->devices.size(), 10000u);
    // 6000 addresses at 254 per /24 end in the 24th block: 198.18.24.158.
    EXPECT_EQ(ipText(config->devices[5999].ip), "198.18.24.158");
    // Entries are expanded in file order, so the 6000 sdk devices fill indexes 0 to 5999 and the
    // first net device follows at 6000.
    EXPECT_EQ(config->devices[6000].family, Family::Net);
    // Index 9999 is the 4000th device of the net entry. Its MAC is the start plus 3999, so the low
    // bytes are 1 + 3999 = 4000 = 0x0FA0.
    EXPECT_EQ(macText(config->devices[9999].mac), "02:4B:80:00:0F:A0");
}

// The error texts are part of the contract: each begins with where the fault lies ("top level",
// "devices[0]", "generate[0]", "fleet") and then names the field. The exception is JSON that has
// no usable top-level object. Changing a message in the parser means changing its row here.
TEST(FleetConfig, BadConfigsNameTheirFault)
{
    struct Row {
        const char *name;
        const char *json;
        const char *error;
    };
    const Row rows[] = {
        {"not_json", "{\"devices\": [}", "not valid JSON at line 1, column 15: "},
        {"top_not_object", "[]", "the top level must be an object"},
        {"unknown_top_key", R"({"device": []})", "top level: unknown field \"device\""},
        {"devices_not_array", R"({"devices": {}})", "devices: must be an array"},
        {"missing_family", R"({"devices": [{"mac": "02:4B:00:00:00:01", "ip": "198.18.1.1"}]})",
         "devices[0]: \"family\" (\"sdk\" or \"net\") is required"},
        {"bad_family", R"({"devices": [{"family": "onvif", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1"}]})",
         "devices[0]: \"family\" must be \"sdk\" or \"net\""},
        {"missing_ip", R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01"}]})",
         "devices[0]: \"ip\" is required"},
        {"bad_ip", R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.300"}]})",
         "devices[0]: \"ip\" is not a dotted IPv4 address: \"198.18.1.300\""},
        {"bad_mac", R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00", "ip": "198.18.1.1"}]})",
         "devices[0]: \"mac\" is not a MAC address like 02:4B:00:00:00:01: \"02:4B:00:00:00\""},
        {"typo_field",
         R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "nmae": "x"}]})",
         "devices[0]: unknown field \"nmae\""},
        {"port_zero", R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "port": 0}]})",
         "devices[0]: \"port\" must be an integer from 1 to 65535"},
        {"port_fraction",
         R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "port": 80.5}]})",
         "devices[0]: \"port\" must be an integer from 1 to 65535"},
        {"dhcp_not_bool",
         R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "dhcp": 1}]})",
         "devices[0]: \"dhcp\" must be true or false"},
        {"name_too_long",
         R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1",
            "name": "123456789012345678901234567890123"}]})",
         "devices[0]: \"name\" is longer than 32 bytes"},
        {"name_and_hex",
         R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1",
            "name": "a", "nameHex": "61"}]})",
         "devices[0]: give either \"name\" or \"nameHex\", not both"},
        {"suffix_two_chars",
         R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "suffix": "TU"}]})",
         "devices[0]: \"suffix\" must be one printable ASCII character or empty"},
        {"sdk_not_object",
         R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "sdk": 3}]})",
         "devices[0]: \"sdk\" must be an object"},
        {"sdk_field_refused",
         R"({"devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "sdk": {"noSuchField": 1}}]})",
         "devices[0]: sdk"},
        {"net_not_object",
         R"({"devices": [{"family": "net", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1", "net": []}]})",
         "devices[0]: \"net\" must be an object"},
        {"net_field_typo",
         R"({"devices": [{"family": "net", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1",
            "net": {"trailingBlank": true}}]})",
         "devices[0]: net: unknown net field \"trailingBlank\""},
        {"net_value_out_of_range",
         R"({"devices": [{"family": "net", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1",
            "net": {"loginTimeoutMs": 50}}]})",
         "devices[0]: net: bad value for loginTimeoutMs"},
        {"net_value_of_the_wrong_kind",
         R"({"devices": [{"family": "net", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1",
            "net": {"replyCopies": "two"}}]})",
         "devices[0]: net: bad value for replyCopies"},
        {"net_value_not_a_scalar",
         R"({"devices": [{"family": "net", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1",
            "net": {"noTime": {}}}]})",
         "devices[0]: net: \"noTime\" must be"},
        {"net_field_read_only",
         R"({"generate": [{"family": "net", "count": 2, "ipStart": "198.18.1.1", "macStart": "02:4B:00:00:00:01",
            "net": {"logins": 3}}]})",
         "generate[0]: net: net field \"logins\" is read-only"},
        {"duplicate_mac", R"({"devices": [
            {"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1"},
            {"family": "sdk", "mac": "02:4b:00:00:00:01", "ip": "198.18.1.2"}]})",
         "fleet: two sdk devices have MAC 02:4B:00:00:00:01"},
        {"generate_without_count",
         R"({"generate": [{"family": "sdk", "ipStart": "198.18.1.1", "macStart": "02:4B:00:00:00:01"}]})",
         "generate[0]: \"count\" is required"},
        {"generate_with_ip",
         R"({"generate": [{"family": "sdk", "count": 2, "ip": "198.18.1.1", "macStart": "02:4B:00:00:00:01"}]})",
         "generate[0]: use \"ipStart\" and \"macStart\" here, not \"ip\" and \"mac\""},
        {"generate_too_many",
         R"({"generate": [{"family": "sdk", "count": 100001, "ipStart": "198.18.1.1", "macStart": "02:4B:00:00:00:01"}]})",
         "generate[0]: \"count\" must be an integer from 1 to 100000"},
        {"generate_runs_out_of_addresses",
         R"({"generate": [{"family": "sdk", "count": 3, "ipStart": "255.255.255.253", "macStart": "02:4B:00:00:00:01"}]})",
         "generate[0]: addresses or MACs run out before 3 devices"},
        {"generate_runs_out_of_macs",
         R"({"generate": [{"family": "sdk", "count": 2, "ipStart": "198.18.1.1", "macStart": "FF:FF:FF:FF:FF:FF"}]})",
         "generate[0]: addresses or MACs run out before 2 devices"},
        {"generate_name_grows_too_long",
         R"({"generate": [{"family": "sdk", "count": 1000, "ipStart": "198.18.1.1", "macStart": "02:4B:00:00:00:01",
            "name": "12345678901234567890123456789{n}"}]})",
         "generate[0]: \"name\" of device 1000 is longer than 32 bytes"},
        {"generate_overlaps_devices", R"({
            "devices": [{"family": "net", "mac": "02:4B:00:00:00:02", "ip": "198.18.9.9"}],
            "generate": [{"family": "net", "count": 3, "ipStart": "198.18.1.1", "macStart": "02:4B:00:00:00:01"}]})",
         "fleet: two net devices have MAC 02:4B:00:00:00:02"},
        {"interval_too_long", R"({"replyIntervalUs": 10000001})",
         "top level: \"replyIntervalUs\" must be an integer from 0 to 10000000"},
        {"search_drop_over_100", R"({"searchDropPercent": 101})",
         "top level: \"searchDropPercent\" must be an integer from 0 to 100"},
        {"search_drop_fraction", R"({"searchDropPercent": 2.5})",
         "top level: \"searchDropPercent\" must be an integer from 0 to 100"},
        {"reply_drop_negative", R"({"replyDropPercent": -1})",
         "top level: \"replyDropPercent\" must be an integer from 0 to 100"},
        {"reply_drop_text", R"({"replyDropPercent": "10"})",
         "top level: \"replyDropPercent\" must be an integer from 0 to 100"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh string for each row, so that a message left by the row before cannot make this
        // one pass.
        std::string error;
        EXPECT_FALSE(parseFleetConfig(row.json, error));
        // Rows end where our text ends; the JSON parser's own wording may follow.
        EXPECT_EQ(error.substr(0, std::strlen(row.error)), row.error) << error;
    }
}

// A MAC must be unique only within its family. The two devices share their IP address as well, so
// a device is told apart by family and address together.
TEST(FleetConfig, SameMacInTwoFamiliesIsAllowed)
{
    const std::string json = R"({"devices": [
        {"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1"},
        {"family": "net", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1"}]})";
    std::string error;
    EXPECT_TRUE(parseFleetConfig(json, error)) << error;
}

// Covers both ways loading can fail, a file that cannot be opened and one whose content is
// refused. In both the path comes first, followed by a colon and a blank.
TEST(FleetConfig, LoadReportsTheFileInItsErrors)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string missing = dir.filePath("missing.json").toStdString();
    std::string error;
    EXPECT_FALSE(loadFleetConfig(missing, error));
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test. The rest of the message is left open.
    EXPECT_EQ(error.rfind(missing + ": ", 0), 0u) << error;

    const QString path = dir.filePath("fleet.json");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"replyIntervalUs": -1})");
    // Closing flushes the buffered text to disk. Without it loadFleetConfig could read an empty
    // file and report a different error.
    file.close();
    EXPECT_FALSE(loadFleetConfig(path.toStdString(), error));
    // The same string already holds the first failure's text, so full equality also shows that a
    // new error replaces the old one and is not appended to it.
    EXPECT_EQ(error, path.toStdString() + ": top level: \"replyIntervalUs\" must be an integer from 0 to 10000000");
}

TEST(FleetConfig, ApplyReplacesTheFleet)
{
    std::string error;
    std::optional<FleetConfig> config = parseFleetConfig(
        R"({"replyIntervalUs": 5, "searchDropPercent": 100, "replyDropPercent": 35,
            "devices": [{"family": "sdk", "mac": "02:4B:00:00:00:01", "ip": "198.18.1.1"}]})",
        error);
    ASSERT_TRUE(config) << error;
    Fleet fleet;
    // Three devices beforehand make the difference visible: replacing leaves one device, while
    // appending would leave four.
    fleet.devices.resize(3);
    // The config is passed by value, so moving hands over the device list without copying it. The
    // local config must not be relied on afterwards.
    applyFleetConfig(std::move(*config), fleet);
    ASSERT_EQ(fleet.devices.size(), 1u);
    EXPECT_EQ(fleet.replyIntervalUs, 5u);
    EXPECT_EQ(fleet.searchDropPercent, 100);
    EXPECT_EQ(fleet.replyDropPercent, 35);
    EXPECT_EQ(fleet.findByIp(0xC6120101u, Family::Sdk), 0);
    EXPECT_EQ(fleet.findByIp(0xC6120101u, Family::Net), -1);
}

} // namespace
} // namespace devsim

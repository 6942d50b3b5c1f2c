// First-family pieces of the simulator that need no client library: the fleet file's "sdk"
// object and the server's start-up checks. The protocol itself is tested through the library
// in libs/vardasdk/src/vardasdk_test.cpp.
#include "sdk_server.h"
#include "sdk_sim.h"

#include "control_server.h"
#include "fleet.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devsim {
namespace {

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(SdkSimTest, ReadsEveryField)
{
    SdkSimState s;
    std::string error;
    ASSERT_TRUE(parseSdkSim(object(R"({"version1": "V9", "version2": " b1", "serial": "S-1", "alarmInputs": 8,
        "alarmOutputs": 1, "channels": 4, "refuseOutputs": [0, 3], "loginDelayMs": 250, "refuseLogin": true,
        "restoreFails": true, "disks": [{"capacityMb": 100, "freeMb": 5, "state": 2}, {"capacityMb": 0, "freeMb": 0,
        "state": 3}], "formatSpeed": 7, "formatStallAt": 60, "formatFailStatus": 4, "formatFailAt": 10,
        "fault": "close-mid-frame"})"),
                            s, error))
        << error;
    EXPECT_EQ(s.version1, "V9");
    EXPECT_EQ(s.version2, " b1");
    EXPECT_EQ(s.serial, "S-1");
    EXPECT_EQ(s.alarmInputs, 8);
    EXPECT_EQ(s.alarmOutputs, 1);
    EXPECT_EQ(s.channels, 4);
    EXPECT_EQ(s.refusedOutputs, (std::set<int>{0, 3}));
    EXPECT_EQ(s.loginDelayMs, 250);
    EXPECT_TRUE(s.refuseLogin);
    EXPECT_TRUE(s.restoreFails);
    ASSERT_EQ(s.disks.size(), 2u);
    EXPECT_EQ(s.disks[0].capacityMb, 100u);
    EXPECT_EQ(s.disks[0].freeMb, 5u);
    EXPECT_EQ(s.disks[0].state, 2u);
    EXPECT_EQ(s.disks[1].state, 3u);
    EXPECT_EQ(s.formatSpeed, 7);
    EXPECT_EQ(s.formatStallAt, 60);
    EXPECT_EQ(s.formatFailStatus, 4);
    EXPECT_EQ(s.formatFailAt, 10);
    EXPECT_EQ(s.fault, SdkFault::CloseMidFrame);
}

TEST(SdkSimTest, AbsentKeysKeepDefaults)
{
    SdkSimState s;
    std::string error;
    ASSERT_TRUE(parseSdkSim(QJsonObject(), s, error));
    EXPECT_EQ(s.version1, "V2.1.0");
    EXPECT_EQ(s.alarmInputs, 4);
    EXPECT_EQ(s.disks.size(), 1u);
    EXPECT_EQ(s.fault, SdkFault::None);
}

TEST(SdkSimTest, RejectsBadInput)
{
    const struct {
        const char *name;
        const char *json;
    } rows[] = {
        {"unknown_key", R"({"alarmInput": 4})"},
        {"inputs_not_a_number", R"({"alarmInputs": "4"})"},
        {"inputs_fraction", R"({"alarmInputs": 1.5})"},
        {"inputs_over_255", R"({"alarmInputs": 256})"},
        {"negative_delay", R"({"loginDelayMs": -1})"},
        {"refuse_login_not_bool", R"({"refuseLogin": 1})"},
        {"fail_status_1", R"({"formatFailStatus": 1})"},
        {"stall_over_100", R"({"formatStallAt": 101})"},
        {"unknown_fault", R"({"fault": "sometimes"})"},
        {"refuse_outputs_not_array", R"({"refuseOutputs": 1})"},
        {"refuse_output_negative", R"({"refuseOutputs": [-1]})"},
        {"seventeen_disks", R"({"disks": [{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]})"},
        {"disk_free_over_capacity", R"({"disks": [{"capacityMb": 10, "freeMb": 11, "state": 0}]})"},
        {"disk_state_4", R"({"disks": [{"capacityMb": 10, "freeMb": 1, "state": 4}]})"},
        {"disk_unknown_key", R"({"disks": [{"capacityMb": 10, "freeMb": 1, "size": 4}]})"},
        {"version_too_long", R"({"version1": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SdkSimState s;
        std::string error;
        EXPECT_FALSE(parseSdkSim(object(row.json), s, error));
        EXPECT_EQ(error.rfind("sdk: ", 0), 0u) << error;
    }
}

TEST(SdkServerTest, StartFailsOnABadBindAddressOrAPortInUse)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &length);

    Fleet fleet;
    SimDevice device;
    device.family = Family::Sdk;
    device.ip = INADDR_LOOPBACK;
    device.port = ntohs(addr.sin_port);
    fleet.devices.push_back(device);
    ControlServer control;
    SdkServer server(fleet, control);
    std::string error;
    EXPECT_FALSE(server.start("127.0.0.300", error));
    EXPECT_NE(error.find("bind address"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(server.start("127.0.0.1", error));
    EXPECT_NE(error.find("bind 127.0.0.1:" + std::to_string(device.port)), std::string::npos) << error;
    ::close(holder);
    EXPECT_TRUE(server.start("127.0.0.1", error)) << error;
    server.stop();
}

} // namespace
} // namespace devsim

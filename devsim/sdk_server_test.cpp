// First-family pieces of the simulator that need no client library: the fleet file's "sdk"
// object, the server's start-up checks and the answers a bare client sees where the protocol
// leaves the client no choice to make. The rest of the protocol is tested through the library
// in libs/vardasdk/src/vardasdk_test.cpp.
#include "sdk_server.h"
#include "sdk_sim.h"

#include "control_server.h"
#include "fleet.h"
#include "test_sockets.h"

#include "vardasdk/src/auth.h"
#include "vardasdk/src/frame.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

namespace devsim {
namespace {

// Text that is not valid JSON gives an empty object here, and parseSdkSim accepts an empty object.
// A typo in a row of RejectsBadInput therefore makes that row fail instead of passing unnoticed.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The values are picked to differ from the defaults wherever this file shows one (alarmInputs 8
// against 4, formatStallAt 60 against -1), so a key that is accepted but not stored shows up.
TEST(SdkSimTest, ReadsEveryField)
{
    SdkSimState s;
    std::string error;
    ASSERT_TRUE(parseSdkSim(object(R"({"version1": "V9", "version2": " b1", "serial": "S-1", "alarmInputs": 8,
        "alarmOutputs": 1, "channels": 4, "refuseOutputs": [0, 3], "loginDelayMs": 250, "refuseLogin": true,
        "restoreFails": true, "disks": [{"capacityMb": 100, "freeMb": 5, "state": 2}, {"capacityMb": 0, "freeMb": 0,
        "state": 3}], "formatSpeed": 7, "formatStallAt": 60, "formatFailStatus": 4, "formatFailAt": 10,
        "fault": "close-mid-frame", "alarmOnLogin": [2, 4], "replyDelayMs": 1500})"),
                            s, error))
        << error;
    EXPECT_EQ(s.version1, "V9");
    // The leading space must survive: the version text is kept as written, not trimmed.
    EXPECT_EQ(s.version2, " b1");
    EXPECT_EQ(s.serial, "S-1");
    EXPECT_EQ(s.alarmInputs, 8);
    EXPECT_EQ(s.alarmOutputs, 1);
    EXPECT_EQ(s.channels, 4);
    // Outputs count from 0, so 0 is a valid entry here, while alarmOnLogin counts inputs from 1
    // and refuses 0.
    EXPECT_EQ(s.refusedOutputs, (std::set<int>{0, 3}));
    EXPECT_EQ(s.loginDelayMs, 250);
    EXPECT_TRUE(s.refuseLogin);
    EXPECT_TRUE(s.restoreFails);
    // Fatal on purpose, because the lines below index both entries.
    ASSERT_EQ(s.disks.size(), 2u);
    EXPECT_EQ(s.disks[0].capacityMb, 100u);
    EXPECT_EQ(s.disks[0].freeMb, 5u);
    EXPECT_EQ(s.disks[0].state, 2u);
    // 3 is the highest state accepted; RejectsBadInput has the row for 4. This disk also shows
    // that free space equal to the capacity is allowed, even at 0.
    EXPECT_EQ(s.disks[1].state, 3u);
    EXPECT_EQ(s.formatSpeed, 7);
    EXPECT_EQ(s.formatStallAt, 60);
    EXPECT_EQ(s.formatFailStatus, 4);
    EXPECT_EQ(s.formatFailAt, 10);
    EXPECT_EQ(s.fault, SdkFault::CloseMidFrame);
    EXPECT_EQ(s.alarmOnLogin, (std::set<int>{2, 4}));
    EXPECT_EQ(s.replyDelayMs, 1500);
}

// Checks the names in both directions, text to enum and back. The table is written by hand, so a
// new SdkFault value is covered only once it has a row here.
TEST(SdkSimTest, ReadsEveryFault)
{
    const struct {
        const char *name;
        SdkFault fault;
    } rows[] = {
        {"none", SdkFault::None},
        {"garbage", SdkFault::Garbage},
        {"close-mid-frame", SdkFault::CloseMidFrame},
        {"no-answer", SdkFault::NoAnswer},
        {"reset-mid-frame", SdkFault::ResetMidFrame},
        {"oversized", SdkFault::Oversized},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SdkSimState s;
        std::string error;
        // The name is pasted into the JSON without escaping, which works as long as fault names
        // hold no quotes or backslashes.
        ASSERT_TRUE(parseSdkSim(object(("{\"fault\": \"" + std::string(row.name) + "\"}").c_str()), s, error)) << error;
        EXPECT_EQ(s.fault, row.fault);
        EXPECT_EQ(sdkFaultName(row.fault), row.name);
    }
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

// The numeric rows sit just past a limit where there is one: 256 for 255 inputs, 101 for 100
// percent, 600001 for a delay of 600000 ms. Moving a limit means moving its row.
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
        {"reply_delay_over_limit", R"({"replyDelayMs": 600001})"},
        {"reply_delay_fraction", R"({"replyDelayMs": 0.5})"},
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
        {"alarm_on_login_input_0", R"({"alarmOnLogin": [0]})"},
        {"alarm_on_login_not_array", R"({"alarmOnLogin": 2})"},
        {"version_too_long", R"({"version1": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SdkSimState s;
        std::string error;
        EXPECT_FALSE(parseSdkSim(object(row.json), s, error));
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // The prefix tells the reader of the message which object of the fleet file is wrong.
        EXPECT_EQ(error.rfind("sdk: ", 0), 0u) << error;
    }
}

// Makes one server object fail twice and then start, so a failed start() must leave nothing behind
// that blocks the next try.
TEST(SdkServerTest, StartFailsOnABadBindAddressOrAPortInUse)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0, so the kernel picks a free one at bind; getsockname below reads back
    // which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening, not just binding, keeps the port taken on Linux even for a socket that sets
    // SO_REUSEADDR.
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &length);

    Fleet fleet;
    SimDevice device;
    device.family = Family::Sdk;
    // SimDevice keeps address and port in host byte order: INADDR_LOOPBACK goes in unchanged and
    // the port through ntohs, whereas sockaddr_in needs network order.
    device.ip = INADDR_LOOPBACK;
    device.port = ntohs(addr.sin_port);
    fleet.devices.push_back(device);
    ControlServer control;
    SdkServer server(fleet, control);
    std::string error;
    // 300 does not fit in an octet. The port is taken at this point too, so getting the "bind
    // address" message shows that the address is checked before any port is bound.
    EXPECT_FALSE(server.start("127.0.0.300", error));
    EXPECT_NE(error.find("bind address"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(server.start("127.0.0.1", error));
    EXPECT_NE(error.find("bind 127.0.0.1:" + std::to_string(device.port)), std::string::npos) << error;
    ::close(holder);
    // Same object, same port, now released by the holder.
    EXPECT_TRUE(server.start("127.0.0.1", error)) << error;
    server.stop();
}

// The server is never started: its constructor registers the verbs, so handleLine reaches them
// with no listener open.
TEST(SdkServerTest, SetWithABadValueAnswersAnErrorAndChangesNothing)
{
    Fleet fleet;
    SimDevice device;
    device.family = Family::Sdk;
    device.ip = INADDR_LOOPBACK;
    device.port = 37777;
    // Known starting values make a half-done update visible. With "format-fail 3 101" the status
    // is valid and the percentage is not; storing the status before checking the percentage would
    // turn fail=0@50 into fail=3@50.
    device.sdk.formatFailStatus = 0;
    device.sdk.formatFailAt = 50;
    fleet.devices.push_back(device);
    ControlServer control;
    SdkServer server(fleet, control);
    // Takes the fleet lock and flattens the settings into one string, so a single comparison
    // covers them all. Only what is listed here is watched: a new sdk-set field has to be added,
    // or a wrong change to it goes unseen.
    const auto settings = [&] {
        std::lock_guard lock(fleet.mutex);
        const SdkSimState &s = fleet.devices[0].sdk;
        std::string text = sdkFaultName(s.fault) + " delay=" + std::to_string(s.loginDelayMs) +
                           " reply=" + std::to_string(s.replyDelayMs) +
                           " fail=" + std::to_string(s.formatFailStatus) + "@" + std::to_string(s.formatFailAt) +
                           " stall=" + std::to_string(s.formatStallAt) + " inputs=" + std::to_string(s.alarmInputs) +
                           " refused=" + std::to_string(s.refusedOutputs.size()) + " disks=";
        for (const SdkDisk &d : s.disks)
            text += std::to_string(d.capacityMb) + "/" + std::to_string(d.freeMb) + "/" + std::to_string(d.state) + ",";
        return text;
    };
    // Pins the state the rows are built against. There is one disk, at index 0, so the next free
    // index is 1 and "disk 2" would leave a gap.
    ASSERT_EQ(settings(), "none delay=0 reply=0 fail=0@50 stall=-1 inputs=4 refused=0 disks=30436/12280/0,");
    const struct {
        const char *name;
        const char *request;
    } rows[] = {
        {"format_fail_percent_out_of_range", "sdk-set 127.0.0.1 format-fail 3 101"},
        {"format_fail_percent_not_a_number", "sdk-set 127.0.0.1 format-fail 4 half"},
        {"format_fail_status_out_of_range", "sdk-set 127.0.0.1 format-fail 6 10"},
        {"format_fail_without_percent", "sdk-set 127.0.0.1 format-fail 3"},
        {"format_stall_out_of_range", "sdk-set 127.0.0.1 format-stall 101"},
        {"disk_free_above_capacity", "sdk-set 127.0.0.1 disk 0 100 200 0"},
        {"disk_leaving_a_gap", "sdk-set 127.0.0.1 disk 2 100 50 0"},
        {"unknown_fault", "sdk-set 127.0.0.1 fault sometimes"},
        {"negative_login_delay", "sdk-set 127.0.0.1 login-delay-ms -1"},
        {"reply_delay_over_limit", "sdk-set 127.0.0.1 reply-delay-ms 600001"},
        {"reply_delay_not_a_number", "sdk-set 127.0.0.1 reply-delay-ms soon"},
        {"reply_delay_two_values", "sdk-set 127.0.0.1 reply-delay-ms 5 6"},
        {"refused_output_list_with_junk", "sdk-set 127.0.0.1 refuse-output 1,x"},
        {"too_many_alarm_inputs", "sdk-set 127.0.0.1 alarm-inputs 256"},
        {"unknown_field", "sdk-set 127.0.0.1 colour blue"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Taken again for each row, so a change let through by one row is not reported for the
        // rows after it as well.
        const std::string before = settings();
        const std::string reply = control.handleLine(row.request);
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
        EXPECT_EQ(settings(), before);
    }
}

namespace wire = vardasdk::wire;

/// One simulated device on 127.0.0.1 and a bare client of it.
class SdkWireTest : public ::testing::Test {
protected:
    // The device goes into the fleet before start(), which opens listeners for the ports it finds
    // there. After the connect the device speaks first: its challenge carries the nonce that every
    // login digest on this connection needs. A fatal failure here keeps the test body from
    // running, but TearDown still runs.
    void SetUp() override
    {
        SimDevice device;
        device.family = Family::Sdk;
        device.ip = INADDR_LOOPBACK;
        device.port = devsim::testing::freeTcpPort();
        device.user = "admin";
        device.password = "wire-pass-3";
        m_fleet.devices.push_back(device);
        m_server = std::make_unique<SdkServer>(m_fleet, m_control);
        std::string error;
        ASSERT_TRUE(m_server->start("127.0.0.1", error)) << error;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(device.port);
        // Success means only that the kernel completed the handshake; the server thread may not
        // have accepted yet. Reading the challenge is what waits for it.
        ASSERT_EQ(::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        Frame challenge;
        ASSERT_TRUE(read(challenge));
        ASSERT_EQ(challenge.type, 0x01);
        // Frames the device sends unasked, this one and alarms, carry sequence number 0.
        EXPECT_EQ(challenge.seq, 0u);
        ASSERT_TRUE(wire::decodeNonce(challenge.payload.data(), challenge.payload.size(), m_nonce));
    }
    void TearDown() override
    {
        // Still -1 when SetUp failed before it opened the socket.
        if (m_fd >= 0)
            ::close(m_fd);
        m_server.reset();
    }

    struct Frame {
        std::uint8_t type = 0;
        std::uint32_t seq = 0;
        std::vector<std::uint8_t> payload;
        // The result code is the first two payload bytes, low byte first: 01 00 gives 1. A payload
        // too short to hold one gives 0xFFFF, so a missing code cannot pass for success, which is
        // 0.
        std::uint16_t code() const { return payload.size() >= 2 ? static_cast<std::uint16_t>(payload[0] | payload[1] << 8) : 0xFFFF; }
    };

    // A failed assertion leaves only this helper, not the calling test, which goes on to its next
    // read.
    void send(std::uint8_t type, std::uint32_t seq, const std::vector<std::uint8_t> &payload)
    {
        std::vector<std::uint8_t> out;
        wire::appendFrame(out, type, seq, payload);
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the whole test program.
        ASSERT_EQ(::send(m_fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    }

    /// Reads one frame; false when the device closed (m_closedWith tells how) or 5 s passed.
    bool read(Frame &out)
    {
        // Parses before it waits, because one recv may have brought several frames, such as a
        // login reply and the alarm after it. Polling first could then sit out the full 5 s with
        // the wanted frame already in m_in.
        for (;;) {
            wire::FrameView view;
            std::size_t consumed = 0;
            const auto status = wire::parseFrame(m_in.data(), m_in.size(), view, consumed);
            if (status == wire::FrameStatus::Ok) {
                out.type = view.type;
                out.seq = view.seq;
                // The view points into m_in, so the payload has to be copied out before the erase
                // below. Bytes past this frame stay for the next call.
                out.payload.assign(view.payload, view.payload + view.length);
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(consumed));
                return true;
            }
            // More bytes cannot mend any other status, such as TooLarge. m_closedWith keeps its
            // value, since the device did not close.
            if (status != wire::FrameStatus::NeedMore)
                return false;
            pollfd pfd{m_fd, POLLIN, 0};
            // The 5 s apply to each wait, not to the whole frame. On a timeout m_closedWith stays
            // -1, so a test that expects a close or a reset cannot mistake silence for either.
            if (::poll(&pfd, 1, 5000) <= 0)
                return false;
            std::uint8_t chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                m_closedWith = n == 0 ? 0 : errno;
                return false;
            }
            m_in.insert(m_in.end(), chunk, chunk + n);
        }
    }

    // The digest covers both nonces, so the client nonce must be filled in first. It is new on
    // each call, which makes two logins with the same password differ on the wire.
    std::vector<std::uint8_t> loginPayload(const char *password)
    {
        wire::LoginRequest request;
        request.user = "admin";
        vardasdk::auth::randomNonce(request.clientNonce);
        request.digest = vardasdk::auth::loginDigest(password, m_nonce, request.clientNonce, request.user);
        return wire::encodeLoginRequest(request);
    }

    // Returns a copy made under the lock, because the server thread changes the original while the
    // test runs.
    SdkSimState state()
    {
        std::lock_guard lock(m_fleet.mutex);
        return m_fleet.devices[0].sdk;
    }

    // Declared before m_server, as m_control is, because the server keeps a reference to the fleet
    // and must be destroyed first.
    Fleet m_fleet;
    ControlServer m_control;
    std::unique_ptr<SdkServer> m_server;
    int m_fd = -1;
    wire::Nonce m_nonce{};
    // Bytes received but not yet parsed. Tests that call receiveFor on m_fd bypass this buffer, so
    // they count on earlier read() calls having emptied it.
    std::vector<std::uint8_t> m_in;
    int m_closedWith = -1; ///< 0 orderly close, else the recv error
};

TEST_F(SdkWireTest, MalformedLoginIsABadRequestThenAnOrderlyClose)
{
    // Three bytes cannot hold a user, a nonce and a digest, so decoding fails before any password
    // is looked at.
    send(0x02, 1, {0x05, 0x00, 'a'});
    Frame reply;
    ASSERT_TRUE(read(reply));
    EXPECT_EQ(reply.type, 0x82);
    EXPECT_EQ(reply.seq, 1u);
    EXPECT_EQ(reply.code(), 1) << "BadRequest";
    // The reply must arrive before the close. A reset could discard it unread, which is why the
    // kind of close is checked as well.
    EXPECT_FALSE(read(reply));
    EXPECT_EQ(m_closedWith, 0) << "closed, not reset";
}

TEST_F(SdkWireTest, SecondLoginOnALoggedInConnectionChangesNothing)
{
    send(0x02, 1, loginPayload("wire-pass-3"));
    Frame reply;
    ASSERT_TRUE(read(reply));
    ASSERT_EQ(reply.code(), 0);
    // The credentials are right, so the refusal can only come from the connection being logged in
    // already.
    send(0x02, 2, loginPayload("wire-pass-3"));
    ASSERT_TRUE(read(reply));
    EXPECT_EQ(reply.type, 0x82);
    EXPECT_EQ(reply.seq, 2u);
    EXPECT_EQ(reply.code(), 1) << "BadRequest";
    // Sequence number 0 is valid in a request and is echoed. The reply is told from an unasked
    // frame by its type, the request's type with the top bit set: 0x03 becomes 0x83.
    send(0x03, 0, {});
    ASSERT_TRUE(read(reply)) << "the connection stays logged in";
    EXPECT_EQ(reply.type, 0x83);
    EXPECT_EQ(reply.seq, 0u);
    EXPECT_EQ(reply.code(), 0);
    const SdkSimState s = state();
    // The refused login neither counts as a second one nor ends the first.
    EXPECT_EQ(s.loginsTotal, 1);
    EXPECT_EQ(s.loginsActive, 1);
}

TEST_F(SdkWireTest, AlarmOnLoginFollowsTheLoginReply)
{
    {
        // The server thread is already running, so the setting is changed under the lock.
        std::lock_guard lock(m_fleet.mutex);
        m_fleet.devices[0].sdk.alarmOnLogin = {2};
    }
    send(0x02, 1, loginPayload("wire-pass-3"));
    Frame frame;
    ASSERT_TRUE(read(frame));
    ASSERT_EQ(frame.type, 0x82);
    ASSERT_EQ(frame.code(), 0);
    ASSERT_TRUE(read(frame));
    EXPECT_EQ(frame.type, 0x41);
    EXPECT_EQ(frame.seq, 0u);
    wire::Reader reader(frame.payload.data(), frame.payload.size());
    wire::AlarmEvent alarm;
    ASSERT_TRUE(wire::decodeAlarmEvent(reader, alarm));
    // One flag per input, for the default of four inputs. Inputs count from 1, so input 2 is the
    // flag at index 1.
    EXPECT_EQ(alarm.flags, (std::vector<std::uint8_t>{0, 1, 0, 0}));
}

TEST_F(SdkWireTest, AlarmOutputValuesOtherThanZeroAndOneAreBadRequests)
{
    send(0x02, 1, loginPayload("wire-pass-3"));
    Frame reply;
    ASSERT_TRUE(read(reply));
    ASSERT_EQ(reply.code(), 0);
    const struct {
        std::uint8_t value;
        // The bad values come between the two good ones, while the output is on. Only 1 and 0 get
        // through, which gives the 2 switches checked below; counting a refused value would give 3
        // or 4.
        std::uint16_t code;
    } rows[] = {{1, 0}, {2, 1}, {0xFF, 1}, {0, 0}};
    std::uint32_t seq = 2;
    for (const auto &row : rows) {
        SCOPED_TRACE(int(row.value));
        send(0x14, seq, {0x01, 0x00, 0x00, 0x00, row.value});
        ASSERT_TRUE(read(reply));
        EXPECT_EQ(reply.seq, seq);
        EXPECT_EQ(reply.code(), row.code);
        ++seq;
    }
    EXPECT_EQ(state().alarmOutSwitches, 2) << "refused values switch nothing";
    EXPECT_EQ(state().alarmOut[1], 0);
}

TEST_F(SdkWireTest, RequestAfterTheDeviceMovedIsReset)
{
    send(0x02, 1, loginPayload("wire-pass-3"));
    Frame frame;
    ASSERT_TRUE(read(frame));
    ASSERT_EQ(frame.code(), 0);
    {
        // What an address change does to the device while the client stays connected.
        std::lock_guard lock(m_fleet.mutex);
        m_fleet.devices[0].ip = INADDR_LOOPBACK + 1;
    }
    send(0x03, 2, {});
    EXPECT_FALSE(read(frame)) << "no answer from the old address";
    EXPECT_EQ(m_closedWith, ECONNRESET);
}

TEST_F(SdkWireTest, RequestBeforeLoginIsReset)
{
    // Unlike a malformed login, this gets neither a BadRequest nor an orderly close.
    send(0x10, 1, {});
    Frame frame;
    EXPECT_FALSE(read(frame));
    EXPECT_EQ(m_closedWith, ECONNRESET);
}

// ---- faults and restarts ------------------------------------------------------------------------

using devsim::testing::connectTcp;
using devsim::testing::Received;
using devsim::testing::receiveFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST_F(SdkWireTest, ResetMidFrameSendsHalfTheNextFrameThenResets)
{
    send(0x02, 1, loginPayload("wire-pass-3"));
    Frame reply;
    ASSERT_TRUE(read(reply));
    ASSERT_EQ(reply.code(), 0);
    // Set only after the login reply has been read, or the fault would cut that reply instead of
    // the next one.
    ASSERT_EQ(m_control.handleLine("sdk-set 127.0.0.1 fault reset-mid-frame"), "ok fault reset-mid-frame\n\n");
    send(0x03, 9, {});
    const Received r = receiveFor(m_fd, milliseconds(3000));
    // The whole reply would be the 12-byte header and a 2-byte result code.
    ASSERT_EQ(r.bytes.size(), 7u);
    EXPECT_EQ(r.bytes[0], 'V');
    EXPECT_EQ(r.bytes[1], 'K');
    EXPECT_EQ(r.bytes[3], 0x83);
    EXPECT_EQ(r.end, ECONNRESET);
    // A session ended by a reset must be taken off the active count too.
    EXPECT_EQ(state().loginsActive, 0);
}

TEST_F(SdkWireTest, OversizedFrameClaimsFarTooMuchThenTheDeviceFallsSilent)
{
    send(0x02, 1, loginPayload("wire-pass-3"));
    Frame reply;
    ASSERT_TRUE(read(reply));
    ASSERT_EQ(reply.code(), 0);
    ASSERT_EQ(m_control.handleLine("sdk-set 127.0.0.1 fault oversized"), "ok fault oversized\n\n");
    send(0x03, 9, {});
    const Received r = receiveFor(m_fd, milliseconds(500));
    // Only the header and a short filler are sent, never the length that the header claims.
    ASSERT_EQ(r.bytes.size(), wire::kHeaderSize + kOversizedFiller);
    EXPECT_EQ(r.end, Received::kStillOpen);
    // The length is at offset 8, low byte first: 00 00 00 04 is 64 MiB. The top byte is widened
    // before its shift because a value of 0x80 or more would not fit in an int.
    const std::uint32_t claimed = r.bytes[8] | r.bytes[9] << 8 | r.bytes[10] << 16 | std::uint32_t{r.bytes[11]} << 24;
    EXPECT_EQ(claimed, 64u * 1024 * 1024);
    EXPECT_EQ(r.bytes[3], 0x83);
    wire::FrameView view;
    std::size_t consumed = 0;
    // The parser refuses on the claimed length alone and does not ask for more bytes, so a client
    // need not wait for a payload that never comes.
    EXPECT_EQ(wire::parseFrame(r.bytes.data(), r.bytes.size(), view, consumed), wire::FrameStatus::TooLarge);

    // Nothing more comes, even with the fault cleared, and the connection stays open.
    ASSERT_EQ(m_control.handleLine("sdk-set 127.0.0.1 fault none"), "ok fault none\n\n");
    // The silence belongs to this connection, so clearing the device's fault does not bring it
    // back.
    send(0x03, 10, {});
    const Received after = receiveFor(m_fd, milliseconds(300));
    EXPECT_TRUE(after.bytes.empty());
    EXPECT_EQ(after.end, Received::kStillOpen);
}

TEST_F(SdkWireTest, ReplyDelayHoldsEveryFrameBackAndKeepsTheirOrder)
{
    send(0x02, 1, loginPayload("wire-pass-3"));
    Frame reply;
    ASSERT_TRUE(read(reply));
    ASSERT_EQ(reply.code(), 0);
    ASSERT_EQ(m_control.handleLine("sdk-set 127.0.0.1 reply-delay-ms 300"), "ok reply-delay-ms 300\n\n");
    // Read before the first request leaves, so the time measured can only be longer than the hold.
    // The checks are lower bounds for the same reason: a slow machine cannot fail them.
    const auto sent = Clock::now();
    send(0x03, 5, {});
    send(0x11, 6, {});
    send(0x03, 7, {});
    for (std::uint32_t seq : {5u, 6u, 7u}) {
        SCOPED_TRACE(seq);
        ASSERT_TRUE(read(reply));
        EXPECT_EQ(reply.seq, seq);
        EXPECT_EQ(reply.code(), 0);
        EXPECT_GE(Clock::now() - sent, milliseconds(300));
    }
    // An alarm pushed meanwhile waits its turn as well. Its hold starts inside the control verb,
    // so the clock is read before the verb is given.
    const auto pushed = Clock::now();
    ASSERT_EQ(m_control.handleLine("sdk-alarm 127.0.0.1 1"), "ok sent 1\n\n");
    ASSERT_TRUE(read(reply));
    EXPECT_EQ(reply.type, 0x41);
    EXPECT_GE(Clock::now() - pushed, milliseconds(300));
}

TEST_F(SdkWireTest, RestartResetsSessionsRefusesConnectionsThenAnswersAgain)
{
    send(0x02, 1, loginPayload("wire-pass-3"));
    Frame reply;
    ASSERT_TRUE(read(reply));
    ASSERT_EQ(reply.code(), 0);
    {
        std::lock_guard lock(m_fleet.mutex);
        // Set by hand to stand for a format in progress; the sdk-get below shows that the restart
        // ended it.
        m_fleet.devices[0].sdk.formatActive = true;
    }
    const auto restarted = Clock::now();
    // Fractions of a second are accepted, which keeps the test short.
    ASSERT_EQ(m_control.handleLine("sdk-restart 127.0.0.1 1.2"), "ok restarted 1\n\n");
    const Received lost = receiveFor(m_fd, milliseconds(1000));
    EXPECT_TRUE(lost.bytes.empty());
    EXPECT_EQ(lost.end, ECONNRESET);
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 down"), "ok 1\n\n");
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 restarts"), "ok 1\n\n");
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 format"), "ok active=0\n\n");
    // The totals outlive the restart, and the session it cut off is not counted as a logout.
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 logins"), "ok active=0 total=1 denied=0 logouts=0\n\n");

    const std::uint16_t port = m_fleet.devices[0].port;
    const int refused = connectTcp(INADDR_LOOPBACK, port);
    // Both outcomes are right. The connect may fail, or the kernel may complete the handshake on a
    // listener that is still open, and then the server must reset the connection without sending a
    // challenge.
    if (refused >= 0) {
        const Received r = receiveFor(refused, milliseconds(1000));
        EXPECT_TRUE(r.bytes.empty()) << "no challenge while down";
        EXPECT_EQ(r.end, ECONNRESET);
        ::close(refused);
    }
    // The checks above mean something only while the device is down. Past 1.2 s it may be back,
    // and this message then points to the machine, not the server.
    ASSERT_LT(Clock::now() - restarted, milliseconds(1200)) << "the machine was too slow to look in time";

    // Counts from before the verb was given, while the down time starts slightly later, inside it;
    // the extra 50 ms cover that gap.
    std::this_thread::sleep_until(restarted + milliseconds(1250));
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 down"), "ok 0\n\n");
    const int fd = connectTcp(INADDR_LOOPBACK, port);
    ASSERT_GE(fd, 0);
    // The last argument ends the wait once that many bytes are in. Without it the call would run
    // its full time, as the device keeps the connection open waiting for a login.
    const Received back = receiveFor(fd, milliseconds(2000), wire::kHeaderSize + wire::kNonceSize);
    ::close(fd);
    ASSERT_EQ(back.bytes.size(), wire::kHeaderSize + wire::kNonceSize);
    EXPECT_EQ(back.bytes[3], 0x01) << "a challenge, as after any accept";
}

// Covers a missing, negative, too long (over 3600 s), non-numeric and exponent time, an address
// with no device, and an extra argument. The last row asks sdk-get for an unknown field.
TEST_F(SdkWireTest, RestartWithABadDeviceOrTimeChangesNothing)
{
    const char *rows[] = {
        "sdk-restart 127.0.0.1",      "sdk-restart 127.0.0.1 -1",   "sdk-restart 127.0.0.1 3601",
        "sdk-restart 127.0.0.1 soon", "sdk-restart 127.0.0.1 1e2",  "sdk-restart 127.0.0.9 1",
        "sdk-restart 127.0.0.1 1 2",  "sdk-get 127.0.0.1 uptime",
    };
    for (const char *request : rows) {
        SCOPED_TRACE(request);
        const std::string reply = m_control.handleLine(request);
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
    }
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 restarts"), "ok 0\n\n");
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 down"), "ok 0\n\n");
    Frame frame;
    // Uses the connection and nonce from SetUp; a restart would have reset that connection.
    send(0x02, 1, loginPayload("wire-pass-3"));
    ASSERT_TRUE(read(frame)) << "the session is untouched";
    EXPECT_EQ(frame.code(), 0);
}

TEST(SdkServerTest, SlowDeviceDoesNotHoldUpAnotherOnTheSameServer)
{
    Fleet fleet;
    SimDevice slow;
    slow.family = Family::Sdk;
    slow.ip = INADDR_LOOPBACK;
    slow.port = devsim::testing::freeTcpPort();
    slow.sdk.replyDelayMs = 500;
    // Copies everything, then changes what must differ: MAC address, port and delay.
    SimDevice quick = slow;
    quick.mac[5] = 2;
    quick.port = devsim::testing::freeTcpPort();
    quick.sdk.replyDelayMs = 0;
    // A connection is matched to its device by address and port. The address is shared here, so
    // equal ports would leave the two devices impossible to tell apart.
    ASSERT_NE(slow.port, quick.port);
    fleet.devices = {slow, quick};
    ControlServer control;
    SdkServer server(fleet, control);
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", error)) << error;

    const std::size_t challenge = wire::kHeaderSize + wire::kNonceSize;
    const auto start = Clock::now();
    // The slow device is connected first, so that a server sleeping through its delay would keep
    // the quick one waiting.
    const int slowFd = connectTcp(INADDR_LOOPBACK, slow.port);
    const int quickFd = connectTcp(INADDR_LOOPBACK, quick.port);
    ASSERT_GE(slowFd, 0);
    ASSERT_GE(quickFd, 0);
    // The quick device must be read first; waiting for the slow one would add its 500 ms to the
    // quick one's time.
    const Received fast = receiveFor(quickFd, milliseconds(2000), challenge);
    const auto quickTook = Clock::now() - start;
    const Received late = receiveFor(slowFd, milliseconds(3000), challenge);
    const auto slowTook = Clock::now() - start;
    ::close(slowFd);
    ::close(quickFd);
    EXPECT_EQ(fast.bytes.size(), challenge);
    EXPECT_EQ(late.bytes.size(), challenge);
    // 400 ms lies below the slow device's 500 ms. Had that delay blocked the shared server thread,
    // the quick challenge would have come after 500 ms or more.
    EXPECT_LT(quickTook, milliseconds(400)) << "the other device answers at once";
    // The reply delay holds back the challenge as well, not only answers to requests.
    EXPECT_GE(slowTook, milliseconds(500));
}

} // namespace
} // namespace devsim

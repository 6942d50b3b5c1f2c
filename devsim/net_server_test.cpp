// Second-family faults of the simulator, seen by a bare client on loopback: cut and oversized
// frames, slow answers, restarts and lost discovery traffic. The protocol itself is tested
// through the library in libs/peltnetprotocol.
#include "net_server.h"
#include "net_sim.h"

#include "control_server.h"
#include "fleet.h"
#include "sdk_server.h"
#include "test_sockets.h"

#include "peltnetprotocol/src/wire.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <mutex>
#include <thread>

namespace devsim {
namespace {

namespace w = pelt::wire;
using devsim::testing::connectTcp;
using devsim::testing::freeTcpPort;
using devsim::testing::Received;
using devsim::testing::receiveFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint32_t kFirst = 0x7F000001u;  // 127.0.0.1
constexpr std::uint32_t kSecond = 0x7F000002u; // 127.0.0.2
/// The challenge a device answers LoginStart with: header and a 16-byte nonce.
constexpr std::size_t kChallengeSize = w::kFrameHeaderSize + w::kNonceSize;

// Opens a login. The device answers it with a challenge without checking the user, so tests can
// use it as a cheap sign that a session is alive; the fixed nonce keeps the request the same each
// time.
w::Bytes loginStart(std::uint32_t seq)
{
    w::LoginStart start;
    start.user = "admin";
    start.clientNonce.fill(7);
    return w::encodeFrame(w::MessageType::LoginStart, w::Status::Ok, seq, w::encodeLoginStart(start));
}

// Returns void because ASSERT_EQ needs that; a failure leaves this helper but not the calling
// test. MSG_NOSIGNAL makes a write to a reset connection fail here instead of killing the process
// with SIGPIPE.
void sendAll(int fd, const w::Bytes &bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

/// Two net devices (127.0.0.1 and 127.0.0.2, each on its own loopback address) and one sdk
/// device, both family servers and every control verb.
class NetFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimDevice first;
        first.family = Family::Net;
        first.ip = kFirst;
        first.port = freeTcpPort();
        first.mac = {0x02, 0x4B, 0x80, 0, 0, 1};
        // The copy shares the first device's port, so only the address tells the two apart for a
        // client.
        SimDevice second = first;
        second.ip = kSecond;
        // Sessions and commands find their device by hardware address, so it has to be unique.
        second.mac[5] = 2;
        SimDevice sdk;
        sdk.family = Family::Sdk;
        sdk.ip = kFirst;
        sdk.port = freeTcpPort();
        sdk.mac = {0x02, 0x4B, 0, 0, 0, 1};
        m_fleet.devices = {first, second, sdk};
        addFleetCommands(m_control, m_fleet);
        m_sdk = std::make_unique<SdkServer>(m_fleet, m_control);
        m_net = std::make_unique<NetServer>(m_fleet, m_control);
        // A free port avoids clashes with another responder on the machine; discover() reads the
        // real number back. Has to come before start().
        m_net->setDiscoveryPort(0);
        addRestartCommand(m_control, m_fleet, *m_sdk, *m_net);
        std::string error;
        ASSERT_TRUE(m_sdk->start("127.0.0.1", error)) << error;
        ASSERT_TRUE(m_net->start("127.0.0.1", error)) << error;
    }
    void TearDown() override
    {
        // open() and the tests put their client sockets here and leave closing them to this loop,
        // which also runs after a failed assertion.
        for (int fd : m_fds)
            ::close(fd);
        m_net->stop();
        m_sdk->stop();
    }

    std::uint16_t port(std::size_t device)
    {
        std::lock_guard lock(m_fleet.mutex);
        return m_fleet.devices[device].port;
    }

    /// A session to a net device (its listener may take a moment to appear); -1 if none.
    int open(std::uint32_t ip, std::size_t device = 0)
    {
        const int fd = connectTcp(ip, port(device));
        if (fd >= 0)
            m_fds.push_back(fd);
        return fd;
    }

    /// The description texts answering one discovery request, within `wait`.
    std::vector<std::string> discover(milliseconds wait = milliseconds(300))
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // One datagram to the first address is enough to reach both net devices, because on
        // loopback each of them answers whatever arrives.
        to.sin_addr.s_addr = htonl(kFirst);
        to.sin_port = htons(m_net->discoveryPort());
        const w::Bytes request = w::encodeDiscoveryRequest({4242});
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::vector<std::string> found;
        const auto deadline = Clock::now() + wait;
        for (;;) {
            // Collects for the whole wait rather than stopping at an expected count, so a surplus
            // answer shows up too.
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd pfd{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0)
                break;
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            w::DiscoveryReply reply;
            if (n > 0 && w::decodeDiscoveryReply(w::ByteView(buffer, static_cast<std::size_t>(n)), reply) ==
                             w::DecodeError::None)
                found.push_back(reply.description.substr(reply.description.find("DEVICE-IP:") + 10, 9));
        }
        ::close(fd);
        return found;
    }

    // Declared before the servers, which are built on the fleet and the control server, and so
    // destroyed after them.
    Fleet m_fleet;
    ControlServer m_control;
    std::unique_ptr<SdkServer> m_sdk;
    std::unique_ptr<NetServer> m_net;
    std::vector<int> m_fds;
};

TEST(NetSimFaultFields, ReadFromTheFleetFileAndRefusedOutOfRange)
{
    NetSimState s;
    std::string error;
    ASSERT_TRUE(parseNetSim(
        QJsonDocument::fromJson(R"({"resetMidFrame": true, "oversizedSession": true, "replyDelayMs": 250})").object(),
        s, error))
        << error;
    EXPECT_TRUE(s.resetMidFrame);
    EXPECT_TRUE(s.oversizedSession);
    EXPECT_EQ(s.replyDelayMs, 250);
    for (const char *json : {R"({"replyDelayMs": 600001})", R"({"replyDelayMs": 1.5})", R"({"replyDelayMs": -1})",
                             R"({"resetMidFrame": 2})", R"({"oversizedSession": "yes"})"}) {
        SCOPED_TRACE(json);
        NetSimState before;
        EXPECT_FALSE(parseNetSim(QJsonDocument::fromJson(json).object(), before, error));
        EXPECT_EQ(before.replyDelayMs, 0);
        EXPECT_FALSE(before.resetMidFrame);
    }
}

TEST_F(NetFaultTest, BadValuesAreRefusedAndChangeNothing)
{
    // Covers values out of range or of the wrong kind, missing or surplus arguments, an address
    // with no device, and `restarts` and `down`, which net-get reads but net-set doesn't accept.
    const char *rows[] = {
        "net-set 127.0.0.1 replyDelayMs 600001", "net-set 127.0.0.1 replyDelayMs -5",
        "net-set 127.0.0.1 resetMidFrame maybe", "net-set 127.0.0.1 oversizedSession 2",
        "net-restart 127.0.0.1",                 "net-restart 127.0.0.1 3601",
        "net-restart 127.0.0.1 -0.5",            "net-restart 127.0.0.1 soon",
        "net-restart 127.0.0.9 1",               "net-set 127.0.0.1 restarts 3",
        "net-set 127.0.0.1 down on",             "restart",
        "restart 3600.5",                        "restart 1 2",
    };
    for (const char *request : rows) {
        SCOPED_TRACE(request);
        const std::string reply = m_control.handleLine(request);
        // rfind() with position 0 can match only at the start, so 0 means the reply begins with
        // "error ".
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
    }
    // Read after all the refused requests: the restart counters still at 0 show that a bad down
    // time is turned away before any power cycle.
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 replyDelayMs"), "ok 0\n\n");
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 resetMidFrame"), "ok off\n\n");
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 oversizedSession"), "ok off\n\n");
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 restarts"), "ok 0\n\n");
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 down"), "ok off\n\n");
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 restarts"), "ok 0\n\n");
}

TEST_F(NetFaultTest, ResetMidFrameSendsHalfAnAnswerThenResets)
{
    ASSERT_EQ(m_control.handleLine("net-set 127.0.0.1 resetMidFrame on"), "ok set\n\n");
    const int fd = open(kFirst);
    ASSERT_GE(fd, 0);
    sendAll(fd, loginStart(3));
    const Received r = receiveFor(fd, milliseconds(3000));
    // queueNetOutput() keeps the first half of the frame and marks the session for a reset; the
    // type byte at offset 2 still arrives.
    ASSERT_EQ(r.bytes.size(), kChallengeSize / 2);
    EXPECT_EQ(r.bytes[0], 'P');
    EXPECT_EQ(r.bytes[1], 'N');
    EXPECT_EQ(r.bytes[2], w::replyType(w::MessageType::LoginStart));
    // `end` tells how the stream finished: an errno here, 0 for an orderly close, kStillOpen when
    // the time ran out first.
    EXPECT_EQ(r.end, ECONNRESET);
}

TEST_F(NetFaultTest, OversizedSessionClaimsFarTooMuchThenFallsSilent)
{
    ASSERT_EQ(m_control.handleLine("net-set 127.0.0.1 oversizedSession on"), "ok set\n\n");
    const int fd = open(kFirst);
    ASSERT_GE(fd, 0);
    sendAll(fd, loginStart(3));
    const Received r = receiveFor(fd, milliseconds(500));
    ASSERT_EQ(r.bytes.size(), w::kFrameHeaderSize + kOversizedFiller);
    EXPECT_EQ(r.end, Received::kStillOpen);
    // Bytes 8 to 11 hold the length, most significant first: 04 00 00 00 is 67108864, or 64 MiB.
    // The cast keeps the shift by 24 out of signed int.
    const std::uint32_t claimed = std::uint32_t{r.bytes[8]} << 24 | r.bytes[9] << 16 | r.bytes[10] << 8 | r.bytes[11];
    EXPECT_EQ(claimed, 64u * 1024 * 1024);
    w::FrameHeader header;
    w::DecodeError error = w::DecodeError::None;
    EXPECT_EQ(w::scanFrame(w::ByteView(r.bytes.data(), r.bytes.size()), header, error), w::FrameScan::Malformed);
    EXPECT_EQ(error, w::DecodeError::TooLong);

    // Turning the fault off doesn't revive this session: queueNetOutput() marked it muted, and
    // that flag outlasts the setting.
    ASSERT_EQ(m_control.handleLine("net-set 127.0.0.1 oversizedSession off"), "ok set\n\n");
    sendAll(fd, loginStart(4));
    const Received after = receiveFor(fd, milliseconds(300));
    EXPECT_TRUE(after.bytes.empty()) << "nothing more on that session";
    EXPECT_EQ(after.end, Received::kStillOpen);
}

TEST_F(NetFaultTest, ReplyDelayHoldsAnswersBackInOrderWithoutHoldingUpAnotherDevice)
{
    ASSERT_EQ(m_control.handleLine("net-set 127.0.0.1 replyDelayMs 400"), "ok set\n\n");
    const int slow = open(kFirst);
    const int quick = open(kSecond);
    ASSERT_GE(slow, 0);
    ASSERT_GE(quick, 0);
    const auto start = Clock::now();
    sendAll(slow, loginStart(1));
    // A wrong proof: Denied, then the device closes - after the challenge, and after the delay.
    w::Proof wrong{};
    sendAll(slow, w::encodeFrame(w::MessageType::LoginProof, w::Status::Ok, 2, w::encodeProof(wrong)));
    sendAll(quick, loginStart(1));
    // The third argument ends the wait once that many bytes are in; without it the open connection
    // would use up the 2000 ms.
    const Received fast = receiveFor(quick, milliseconds(2000), kChallengeSize);
    const auto quickTook = Clock::now() - start;
    const Received late = receiveFor(slow, milliseconds(3000));
    const auto slowTook = Clock::now() - start;
    EXPECT_EQ(fast.bytes.size(), kChallengeSize);
    EXPECT_LT(quickTook, milliseconds(300)) << "the other device answers at once";
    EXPECT_GE(slowTook, milliseconds(400));
    // The refusal has no body, so its frame is just a header; its type and status sit at offsets 2
    // and 3 after the challenge.
    ASSERT_EQ(late.bytes.size(), kChallengeSize + w::kFrameHeaderSize);
    EXPECT_EQ(late.bytes[2], w::replyType(w::MessageType::LoginStart));
    EXPECT_EQ(late.bytes[kChallengeSize + 2], w::replyType(w::MessageType::LoginProof));
    EXPECT_EQ(late.bytes[kChallengeSize + 3], static_cast<std::uint8_t>(w::Status::Denied));
    EXPECT_EQ(late.end, 0) << "closed once the held-back answers are out";
}

TEST_F(NetFaultTest, RestartResetsSessionsHidesTheDeviceThenBringsItBack)
{
    const int fd = open(kFirst);
    ASSERT_GE(fd, 0);
    sendAll(fd, loginStart(1));
    // Connecting can succeed before the server has accepted the session; a received challenge
    // proves that it has, so the restart below counts 1.
    ASSERT_EQ(receiveFor(fd, milliseconds(2000), kChallengeSize).bytes.size(), kChallengeSize);
    ASSERT_EQ(discover().size(), 2u);
    {
        std::lock_guard lock(m_fleet.mutex);
        m_fleet.devices[0].net.talk = true;
    }

    // Taken before the request, so the down time of 1200 ms can't end earlier than this stamp plus
    // 1200 ms.
    const auto restarted = Clock::now();
    ASSERT_EQ(m_control.handleLine("net-restart 127.0.0.1 1.2"), "ok 1 restarted\n\n");
    const Received lost = receiveFor(fd, milliseconds(1000));
    EXPECT_EQ(lost.end, ECONNRESET);
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 down"), "ok on\n\n");
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 restarts"), "ok 1\n\n");
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 talk"), "ok off\n\n");
    EXPECT_EQ(discover(), std::vector<std::string>{"127.0.0.2"}) << "only the other device answers";
    const int refused = open(kFirst);
    // Either outcome is right: the connection is refused, or the kernel completes it and the
    // server resets it without sending a byte.
    if (refused >= 0) {
        const Received r = receiveFor(refused, milliseconds(500));
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_EQ(r.end, ECONNRESET);
    }
    // Past 1200 ms the device may be back up, and the checks above would say nothing.
    ASSERT_LT(Clock::now() - restarted, milliseconds(1200)) << "the machine was too slow to look in time";

    // The extra 50 ms cover the time between the stamp and the moment the verb set the down time.
    std::this_thread::sleep_until(restarted + milliseconds(1250));
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.1 down"), "ok off\n\n");
    EXPECT_EQ(discover().size(), 2u);
    const int again = open(kFirst);
    ASSERT_GE(again, 0);
    sendAll(again, loginStart(1));
    EXPECT_EQ(receiveFor(again, milliseconds(2000), kChallengeSize).bytes.size(), kChallengeSize);
}

TEST_F(NetFaultTest, FleetRestartTakesDownEveryDeviceOfBothFamilies)
{
    const int net = open(kFirst);
    const int sdk = connectTcp(kFirst, port(2));
    ASSERT_GE(net, 0);
    ASSERT_GE(sdk, 0);
    m_fds.push_back(sdk);
    sendAll(net, loginStart(1));
    ASSERT_EQ(receiveFor(net, milliseconds(2000), kChallengeSize).bytes.size(), kChallengeSize);
    // The sdk server speaks first: 44 bytes arrive with nothing sent.
    ASSERT_EQ(receiveFor(sdk, milliseconds(2000), 44).bytes.size(), 44u) << "the sdk challenge";

    const auto restarted = Clock::now();
    // Counts devices, not sessions: three are restarted, though just two sessions are open here.
    ASSERT_EQ(m_control.handleLine("restart 1.2"), "ok restarted 3\n\n");
    EXPECT_EQ(receiveFor(net, milliseconds(1000)).end, ECONNRESET);
    EXPECT_EQ(receiveFor(sdk, milliseconds(1000)).end, ECONNRESET);
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.2 down"), "ok on\n\n");
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 down"), "ok 1\n\n");
    EXPECT_TRUE(discover().empty());
    ASSERT_LT(Clock::now() - restarted, milliseconds(1200)) << "the machine was too slow to look in time";

    std::this_thread::sleep_until(restarted + milliseconds(1250));
    // Two, not three: the sdk device doesn't answer this family's discovery.
    EXPECT_EQ(discover().size(), 2u);
    const int back = connectTcp(kFirst, port(2));
    ASSERT_GE(back, 0);
    m_fds.push_back(back);
    EXPECT_EQ(receiveFor(back, milliseconds(2000), 44).bytes.size(), 44u);
    EXPECT_EQ(m_control.handleLine("sdk-get 127.0.0.1 restarts"), "ok 1\n\n");
    EXPECT_EQ(m_control.handleLine("net-get 127.0.0.2 restarts"), "ok 1\n\n");
}

TEST_F(NetFaultTest, LostDiscoveryRequestsAndReplies)
{
    // Rows run in order on one fleet, and each drop rate is set back to 0 before the next is
    // tried. Rates of 100 and 0 leave nothing to chance.
    struct Row {
        const char *request;
        std::size_t answers;
    } rows[] = {
        {"search-drop 100", 0}, {"search-drop 0", 2}, {"reply-drop 100 3", 0}, {"reply-drop 0", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.request);
        ASSERT_EQ(m_control.handleLine(row.request).rfind("ok ", 0), 0u);
        EXPECT_EQ(discover().size(), row.answers);
    }
    std::lock_guard lock(m_fleet.mutex);
    // One lost request counts once and produces no replies to lose; the two lost replies are one
    // for each net device.
    EXPECT_EQ(m_fleet.droppedRequests, 1u);
    EXPECT_EQ(m_fleet.droppedReplies, 2u);
}

} // namespace
} // namespace devsim

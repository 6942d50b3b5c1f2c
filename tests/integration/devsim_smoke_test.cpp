// The simulated fleet answers the broadcast protocol as the tool expects: searched from the
// tool side of the test namespaces, configured by address change, and refusing a bad password.
// Requests are built and replies read with the application's own codec.

#include "fleet_process.h"
#include "netns_main.h"

#include "codec/packet_codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace kestrel::test {
namespace {

constexpr MacAddress kSecondMac = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x02};
// Bounds one whole collect() call, not the wait for each packet.
constexpr auto kReplyTimeout = std::chrono::seconds(5);

// The tool's end: UDP 27156 with SO_BROADCAST. Allowed only because this process runs on the
// tool side of the test namespaces, where 255.255.255.255 leads to the fleet side alone.
class ToolSocket {
public:
    // Only the result of bind() is kept. If socket() fails, m_fd is -1, bind() fails on it as
    // well, and bound() returns false, which stops the test in SetUp.
    ToolSocket()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // SO_RCVBUFFORCE may exceed the system's rmem_max limit but needs CAP_NET_ADMIN; without
        // it the call fails and the default buffer size stays.
        const int buffer = 4 * 1024 * 1024;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kBroadcastPort);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    }
    // The object owns the descriptor, and a copy would close it a second time; the fixture
    // therefore builds it in place with emplace().
    ~ToolSocket() { ::close(m_fd); }

    bool bound() const { return m_bound; }

    // True means the kernel took the whole datagram, not that a device received it. The
    // destination port is also the one this socket is bound to, which is why the request comes
    // back to collect().
    bool broadcast(const QByteArray &packet)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kBroadcastPort);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        return ::sendto(m_fd, packet.constData(), static_cast<std::size_t>(packet.size()), 0,
                        reinterpret_cast<const sockaddr *>(&to), sizeof to)
            == packet.size();
    }

    /// Valid replies with packet code `code` until `enough` says so or the timeout passes.
    /// Our own request comes back to us too; it is not a valid reply and is skipped.
    std::vector<ReplyRecord> collect(std::uint8_t code, const std::function<bool(const std::vector<ReplyRecord> &)> &enough)
    {
        std::vector<ReplyRecord> replies;
        const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
        // The predicate is asked before the first wait, so one that accepts an empty list returns
        // at once. Running out of time is no error here: the caller gets what has arrived and must
        // check the count itself.
        while (!enough(replies)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            // The spare byte keeps an oversized datagram from being cut to exactly
            // kReplyRecordSize and passing for a full record; it reads as one byte longer instead.
            std::uint8_t buf[kReplyRecordSize + 1];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0 || !isValidReply(buf, static_cast<std::size_t>(n)))
                continue;
            // The copy below relies on isValidReply() having turned down any length that does not
            // fit the record.
            ReplyRecord record{};
            std::memcpy(record.bytes, buf, static_cast<std::size_t>(n));
            // A valid reply with another code is dropped, not saved for a later call.
            if (replyCode(record) == code)
                replies.push_back(record);
        }
        return replies;
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// A set makes the comparison independent of the order in which devices answer. It also merges
// identical replies, so a test that cares about repeats has to check the vector's size too.
std::set<std::string> addressesByMac(const std::vector<ReplyRecord> &replies)
{
    std::set<std::string> out;
    for (const ReplyRecord &r : replies)
        out.insert(replyMacText(r).toStdString() + " " + replyAddressText(r).toStdString());
    return out;
}

// The count is captured by value because the lambda outlives this call. As collect() adds one
// reply per round, it stops at exactly this many and leaves further ones unread in the socket.
auto atLeast(std::size_t count)
{
    return [count](const std::vector<ReplyRecord> &replies) { return replies.size() >= count; };
}

// GoogleTest builds a new fixture for each test, so every test starts with its own fleet and an
// address changed in one does not show in another.
class DevsimSmokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the socket is opened, since the broadcasts must not leave the test
        // namespaces.
        KESTREL_REQUIRE_NETNS();
        ASSERT_TRUE(m_fleet.start(FleetConfig::sdkDevices(3, QStringLiteral("198.18.1.1"))));
        m_tool.emplace();
        ASSERT_TRUE(m_tool->bound()) << "cannot bind UDP " << kBroadcastPort << " on the tool side";
    }

    std::vector<ReplyRecord> search()
    {
        EXPECT_TRUE(m_tool->broadcast(buildSearchRequest()));
        // Three is the fleet size set in SetUp, and the two must change together: with fewer
        // devices each search would last the full timeout.
        return m_tool->collect(0xA9, atLeast(3));
    }

    // Waits only for the answer code the caller expects. If the fleet accepts where a refusal was
    // expected, or the reverse, that reply is skipped, the result is empty after five seconds, and
    // the caller's size check fails.
    std::vector<ReplyRecord> changeSecondDevice(const char *password, PacketCode answer)
    {
        AddressChangeRequest request;
        request.mac = kSecondMac;
        request.address = 0xC6120132u; // 198.18.1.50
        request.mask = 0xFFFF0000u;
        request.gateway = 0xC6120001u;
        request.user = "admin";
        request.password = password;
        EXPECT_TRUE(m_tool->broadcast(buildAddressChangeCommand(request)));
        return m_tool->collect(static_cast<std::uint8_t>(answer), atLeast(1));
    }

    FleetProcess m_fleet;
    std::optional<ToolSocket> m_tool; ///< opened only once we know we are in the namespaces
};

TEST_F(DevsimSmokeTest, SearchIsAnsweredByEveryDevice)
{
    const std::vector<ReplyRecord> replies = search();
    EXPECT_EQ(addressesByMac(replies), (std::set<std::string>{"02:4B:00:00:00:01 198.18.1.1",
                                                              "02:4B:00:00:00:02 198.18.1.2",
                                                              "02:4B:00:00:00:03 198.18.1.3"}));
    ASSERT_EQ(replies.size(), 3u);
    // Any device may have answered first, so only values that do not depend on which one it was
    // are checked.
    EXPECT_EQ(replyPortText(replies[0]), QStringLiteral("8000"));
    EXPECT_EQ(replyDeviceName(replies[0]).left(4), QStringLiteral("cam-"));
    // The fleet also hears its own three broadcast replies ("other").
    EXPECT_EQ(m_fleet.waitForReply("bcast-stats",
                                   "ok search=1 addressChange=0 dhcpSwitch=0 other=3 malformed=0 replies=3 sendErrors=0 droppedRequests=0 droppedReplies=0"),
              "ok search=1 addressChange=0 dhcpSwitch=0 other=3 malformed=0 replies=3 sendErrors=0 droppedRequests=0 droppedReplies=0");
}

TEST_F(DevsimSmokeTest, AcceptedAddressChangeShowsInTheNextSearch)
{
    const std::vector<ReplyRecord> answer = changeSecondDevice("135790", PacketCode::AddressChangeAccepted);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(replyMacText(answer[0]), QStringLiteral("02:4B:00:00:00:02"));
    EXPECT_EQ(replyAddressText(answer[0]), QStringLiteral("198.18.1.50"));

    // The acceptance already carried the new address; a fresh search shows that the device now
    // answers with it and that the others kept theirs.
    EXPECT_EQ(addressesByMac(search()), (std::set<std::string>{"02:4B:00:00:00:01 198.18.1.1",
                                                               "02:4B:00:00:00:02 198.18.1.50",
                                                               "02:4B:00:00:00:03 198.18.1.3"}));
    EXPECT_EQ(m_fleet.command("get sdk 198.18.1.50 mask"), "ok 255.255.0.0");
    // The device is looked up by its new address, while after a refusal it is still found under
    // 198.18.1.2.
    EXPECT_EQ(m_fleet.command("bcast-last 198.18.1.50"),
              "ok change=accepted address=198.18.1.50 mask=255.255.0.0 gateway=198.18.0.1 dhcpSwitch=none dhcp=-");
}

TEST_F(DevsimSmokeTest, WrongPasswordIsRefusedAndChangesNothing)
{
    const std::vector<ReplyRecord> answer = changeSecondDevice("000000", PacketCode::AddressChangeRefused);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(replyMacText(answer[0]), QStringLiteral("02:4B:00:00:00:02"));
    EXPECT_EQ(replyAddressText(answer[0]), QStringLiteral("198.18.1.2"));

    EXPECT_EQ(m_fleet.command("get sdk 198.18.1.2 mask"), "ok 255.255.255.0");
    EXPECT_EQ(m_fleet.command("bcast-last 198.18.1.2"),
              "ok change=refused address=198.18.1.50 mask=255.255.0.0 gateway=198.18.0.1 dhcpSwitch=none dhcp=-");
    EXPECT_EQ(addressesByMac(search()), (std::set<std::string>{"02:4B:00:00:00:01 198.18.1.1",
                                                               "02:4B:00:00:00:02 198.18.1.2",
                                                               "02:4B:00:00:00:03 198.18.1.3"}));
}

TEST_F(DevsimSmokeTest, ControlChannelListsTheFleet)
{
    EXPECT_EQ(m_fleet.command("count"), "ok 3");
    EXPECT_EQ(m_fleet.command("list"), "ok 3\nsdk 198.18.1.1 02:4B:00:00:00:01\nsdk 198.18.1.2 02:4B:00:00:00:02\n"
                                       "sdk 198.18.1.3 02:4B:00:00:00:03");
    EXPECT_EQ(m_fleet.command("frobnicate"), "error unknown verb \"frobnicate\" (try help)");
    // Comes last because the commands above need the running fleet; the exit code also shows that
    // the unknown verb did not bring it down.
    EXPECT_EQ(m_fleet.stop(), 0) << m_fleet.stderrText();
}

} // namespace
} // namespace kestrel::test

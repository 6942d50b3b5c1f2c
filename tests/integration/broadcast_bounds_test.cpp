// Bounds of the broadcast protocol over real sockets: a cycle that stray datagrams keep alive,
// a flood of replies, and address requests that no camera should get. Stray datagrams come from
// a small sender on the fleet side of the test namespaces.

#include "integration.h"

#include "codec/address_check.h"
#include "protocol_constants.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

// Sends datagrams to 255.255.255.255:27156 from the fleet side. Arguments, after the path of a
// file the sender creates once it is under way (Sender::waitUntilReady):
//   trickle SECONDS INTERVAL   a 4-byte datagram every INTERVAL seconds for SECONDS seconds; under
//                              way after the first
//   flood COUNT HEX...         COUNT replies cycling through the given ones (hex, built by the codec),
//                              once the tool's search request has come in (the tool's socket is
//                              open then); under way once it listens for the request
const char *const kSender = R"PY(
import socket, sys, time
def under_way():
    open(sys.argv[1], 'w').close()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
to = ('255.255.255.255', 27156)
if sys.argv[2] == 'trickle':
    end = time.monotonic() + float(sys.argv[3])
    s.sendto(b'\x01\x02\x03\x04', to)
    under_way()
    while time.monotonic() < end:
        time.sleep(float(sys.argv[4]))
        s.sendto(b'\x01\x02\x03\x04', to)
else:
    count, replies = int(sys.argv[3]), [bytes.fromhex(h) for h in sys.argv[4:]]
    # A flood sent before the tool's socket is bound would be lost, however loaded the machine.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('', 27156))
    s.settimeout(60)
    under_way()
    while True:
        request, _ = s.recvfrom(2048)
        if len(request) > 24 and request[24] == 0xA8:
            break
    for i in range(count):
        d = replies[i % len(replies)]
        while True:
            try:
                s.sendto(d, to)
                break
            except OSError:
                time.sleep(0.001)
)PY";

class Sender {
public:
    explicit Sender(std::vector<std::string> args)
    {
        char dir[] = "/tmp/kestrel-sender-XXXXXX";
        if (::mkdtemp(dir))
            m_readyFile = std::string(dir) + "/under-way";
        const char *ns = std::getenv("KESTREL_FLEET_NS");
        std::vector<std::string> argv = {"ip", "netns", "exec", ns ? ns : "", "python3", "-c", kSender, m_readyFile};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> raw;
        for (std::string &a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        if (m_readyFile.empty() || posix_spawnp(&m_pid, "ip", nullptr, nullptr, raw.data(), environ) != 0)
            m_pid = -1;
    }
    ~Sender()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            wait();
        }
        if (!m_readyFile.empty()) {
            ::unlink(m_readyFile.c_str());
            ::rmdir(m_readyFile.substr(0, m_readyFile.rfind('/')).c_str());
        }
    }
    bool started() const { return m_pid > 0; }
    /// Waits until the sender is under way (see kSender), however long its start takes on a
    /// loaded machine; false when it ended or gave no sign within `timeout`.
    bool waitUntilReady(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (::access(m_readyFile.c_str(), F_OK) == 0)
                return true;
            if (m_pid <= 0 || ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    /// Waits for the sender to finish; its exit status.
    int wait()
    {
        int status = -1;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid)
            m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    std::string m_readyFile;
};

class BroadcastBoundsTest : public IntegrationTest {};

// The replies of `count` devices, hex-encoded for the sender.
std::vector<std::string> floodReplies(int count)
{
    std::vector<std::string> hex;
    for (int m = 0; m < count; ++m) {
        ReplyFields f;
        f.mac = MacAddress{0x02, 0x4B, 0xEE, 0, 0, static_cast<std::uint8_t>(m)};
        f.address = 0xC6120009u + static_cast<std::uint32_t>(m); // 198.18.0.9 on
        hex.push_back(encodeReply(f).toHex().toStdString());
    }
    return hex;
}

} // namespace

// 4-byte datagrams every 0.2 s keep restarting a quiet period of 0.6 s; the overall limit still
// ends the search, with the devices that answered.
TEST_F(BroadcastBoundsTest, TrickleOfStrayDatagramsCannotKeepASearchOpen)
{
    timing().searchLimit = 2s;
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(3, "198.18.1.1")));
    ViewHarness &v = makeView();
    Sender trickle({"trickle", "12", "0.2"});
    ASSERT_TRUE(trickle.started());
    ASSERT_TRUE(trickle.waitUntilReady()) << "the trickle runs before the request goes out";
    const auto start = std::chrono::steady_clock::now();
    v.core.refresh().sdkSearch();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(v.core.refresh().searchDoneFlag.load(), 1);
    EXPECT_TRUE(v.core.cycle().idle());
    EXPECT_LT(elapsed, 8s) << "the trickle ends after 12 s; the limit is 2 s";
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_EQ(v.core.table().count(), 3u);
    EXPECT_GT(v.core.cycle().datagramsReceived.load(), 6u) << "stray datagrams were received meanwhile";
}

// 20 000 replies of 32 bytes from five MACs: one raw entry per MAC, the first of each.
TEST_F(BroadcastBoundsTest, FloodOfRepeatedRepliesKeepsOneEntryPerMac)
{
    ViewHarness &v = makeView();
    std::vector<std::string> args = {"flood", "20000"};
    for (const std::string &reply : floodReplies(5))
        args.push_back(reply);
    Sender flood(args);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(flood.waitUntilReady()) << "the sender listens for the search request";
    // The flood starts once the search request is out, that is once the socket is bound.
    v.core.refresh().sdkSearch();
    EXPECT_EQ(flood.wait(), 0);
    std::set<QString> macs;
    for (const DeviceEntry &e : v.core.table())
        macs.insert(e.sdk()->m_reply.macText());
    EXPECT_EQ(macs.size(), v.core.table().count()) << "one entry per MAC";
    EXPECT_EQ(v.core.table().count(), 5u);
    EXPECT_GT(v.core.cycle().datagramsReceived.load(), v.core.table().count());
}

// The request of the report: a multicast start, a zero mask and a broadcast gateway, for two
// first-family cameras and one second-family camera. Nothing moves and the operator is told.
TEST_F(BroadcastBoundsTest, UnusableAddressRequestMovesNoCamera)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1").addNet(1, "198.18.128.1")));
    ViewHarness &v = makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(v.screen.listRowCount(), 3);
    const auto before = fleetList();
    fleet.command("bcast-stats reset");

    v.screen.listSelectAll();
    v.screen.configIp = 0xE000000Au; // 224.0.0.10
    v.screen.subnetMask = 0;
    v.screen.gateway = 0xFFFFFFFFu;
    v.screen.answers.assign(3, Answer::Ok); // whatever is asked, the operator goes on
    v.screen.boxes.clear();
    command(ID_MODIFY_IP);

    ASSERT_EQ(v.screen.boxes.size(), 1u);
    EXPECT_EQ(v.screen.boxes[0].text, loadString(str::StartAddressNotUnicast));
    EXPECT_FALSE(v.screen.boxes[0].question);
    EXPECT_EQ(fleet.command("bcast-stats"), "ok search=0 addressChange=0 dhcpSwitch=0 other=0 malformed=0 "
                                            "replies=0 sendErrors=0 droppedRequests=0 droppedReplies=0");
    const auto after = fleetList();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i].ip, before[i].ip) << after[i].mac;
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(cell(r, ColStatus).isEmpty()) << r;
}

namespace {

// A screen whose wait is cut short the way the window's close does it.
class ClosingScreen : public HeadlessScreen {
public:
    void waitFor(Completion &completion) override
    {
        if (!completion.waitFor(300ms) && core) {
            stoppedAt = std::chrono::steady_clock::now();
            core->cycle().stop();
        }
        completion.wait();
    }
    ViewCore *core = nullptr;
    std::chrono::steady_clock::time_point stoppedAt{};
};

} // namespace

// Closing the window while a trickle holds the search open ends the cycle at once, long before
// its overall limit, with what was found so far.
TEST_F(BroadcastBoundsTest, StoppingARunningCycleEndsItAtOnce)
{
    timing().searchLimit = 30s;
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1")));
    Sender trickle({"trickle", "20", "0.05"});
    ASSERT_TRUE(trickle.started());
    ASSERT_TRUE(trickle.waitUntilReady());
    ClosingScreen screen;
    ViewCore core(screen);
    screen.attach(&core);
    screen.core = &core;
    core.refresh().sdkSearch();
    const auto afterStop = std::chrono::steady_clock::now() - screen.stoppedAt;
    ASSERT_NE(screen.stoppedAt, std::chrono::steady_clock::time_point{}) << "the cycle ended before the stop";
    EXPECT_LT(afterStop, 1s);
    EXPECT_TRUE(core.cycle().idle());
    EXPECT_EQ(core.refresh().searchDoneFlag.load(), 1);
    EXPECT_EQ(core.table().count(), 2u);
    EXPECT_FALSE(core.cycle().endedByLimit.load());
    core.windowDestroyed();
}

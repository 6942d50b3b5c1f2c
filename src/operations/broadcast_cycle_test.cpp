// The broadcast cycle over a fake transport: what it keeps of the datagrams, what it posts in
// the configuration modes, how an open failure shows, and that a stop ends the wait.

#include "operations/broadcast_cycle.h"

#include "fake_screen.h"
#include "scripted_transport.h"
#include "platform/settings.h"
#include "platform/string_table.h"
#include "platform/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

class RecordingCore final : public CoreServices {
public:
    void post(CoreMessage message) override
    {
        std::lock_guard lock(m_lock);
        posted.push_back(std::move(message));
    }
    void startViewTimer(int, std::chrono::milliseconds) override {}
    void stopViewTimer(int) override {}
    PeltWindow notifyTarget() override { return nullptr; }
    std::vector<CoreMessage> posted;

private:
    std::mutex m_lock;
};

QByteArray reply(std::uint8_t lastMacByte, std::uint8_t code = 0xA9, const char *name = "cam",
                 const char *model = "IPC-FAKE")
{
    ReplyFields f;
    f.code = code;
    f.mac = MacAddress{0x02, 0x4B, 0, 0, 0, lastMacByte};
    f.address = 0xC6120000u + lastMacByte; // 198.18.0.x
    f.port = 37777;
    f.name = QString::fromLatin1(name);
    f.modelName = QString::fromLatin1(model);
    return encodeReply(f);
}

struct CycleFixture : ::testing::Test {
    void SetUp() override
    {
        saved = timing();
        timing().quietWait = 20ms;
        timing().quietCount = 3;
        timing().addressChangeExtra = 10ms;
        timing().searchRepeatGap = 5ms;
    }
    void TearDown() override { timing() = saved; }

    ProtocolTiming saved;
    std::mutex tableLock;
    DeviceTable table{tableLock};
    HeadlessScreen screen;
    RecordingCore core;
    ScriptedTransport::Script net;
    BroadcastCycle cycle{table, screen, core, std::make_unique<ScriptedTransport>(net)};
};

} // namespace

TEST_F(CycleFixture, SearchKeepsTheFirstReplyOfEachDeviceDecodedOnce)
{
    net.batches.push_back({reply(1, 0xA9, "door"), reply(1, 0xA9, "door again"), QByteArray("not a reply"),
                           reply(2)});
    net.batches.push_back({reply(3, 0xA9, "yard"), reply(2)});
    net.arrivalInterface = 7;
    cycle.searchCycle();

    // The request goes out four times, each copy out of every interface; the replies to every
    // copy are taken and the first of each device kept.
    ASSERT_EQ(net.sent.size(), 4u);
    for (std::size_t i = 0; i < net.sent.size(); ++i) {
        EXPECT_EQ(net.sent[i], buildSearchRequest());
        EXPECT_EQ(net.sentOn[i], 0u);
    }
    EXPECT_TRUE(cycle.idle());
    EXPECT_EQ(cycle.datagramsReceived.load(), 6u) << "every datagram counts, kept or not";
    ASSERT_EQ(table.count(), 3u);
    std::vector<QString> seen;
    for (const DeviceEntry &e : table) {
        ASSERT_NE(e.sdk(), nullptr);
        seen.push_back(e.sdk()->m_reply.macText() + QLatin1Char(' ') + e.sdk()->m_reply.name + QLatin1Char(' ')
                       + e.sdk()->m_reply.addressText());
    }
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("02:4B:00:00:00:01 door 198.18.0.1"),
                                          QStringLiteral("02:4B:00:00:00:02 cam 198.18.0.2"),
                                          QStringLiteral("02:4B:00:00:00:03 yard 198.18.0.3")}));
    for (const DeviceEntry &e : table)
        EXPECT_EQ(e.arrivalInterface(), 7u) << "each device remembers the interface it answered on";
    EXPECT_TRUE(core.posted.empty()) << "a search posts nothing";
    EXPECT_TRUE(screen.boxes.empty());
}

// A recorder or another non-camera answering first with a camera's MAC must not hide the camera:
// the repeat filter keeps one camera and one other model per MAC, and the intake picks the camera.
TEST_F(CycleFixture, ACameraIsKeptAfterAnotherModelWithItsMac)
{
    net.batches.push_back({reply(1, 0xA9, "recorder", "NVR-8"), reply(1, 0xA9, "recorder", "NVR-8"),
                           reply(1, 0xA9, "door"), reply(1, 0xA9, "door again"), reply(2, 0xA9, "box", "7004")});
    net.batches.push_back({reply(2, 0xA9, "yard"), reply(2, 0xA9, "box again", "7004")});
    cycle.searchCycle();

    std::vector<QString> seen;
    for (const DeviceEntry &e : table) {
        ASSERT_NE(e.sdk(), nullptr);
        seen.push_back(e.sdk()->m_reply.macText() + QLatin1Char(' ') + e.sdk()->m_reply.name);
    }
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("02:4B:00:00:00:01 recorder"),
                                          QStringLiteral("02:4B:00:00:00:01 door"),
                                          QStringLiteral("02:4B:00:00:00:02 box"),
                                          QStringLiteral("02:4B:00:00:00:02 yard")}));
}

// The search limit counts the devices of each interface: the one that reached it is named, and
// another interface's devices are all kept.
TEST_F(CycleFixture, EachInterfaceKeepsUpToTheSearchLimit)
{
    Settings::overrideSearchLimitPerInterface(3);
    constexpr unsigned kUnnamed = 999999; // an index no interface has
    net.batches.push_back({reply(1), reply(2), reply(3), reply(4), reply(5)});
    net.batchInterfaces.push_back(1); // the loopback interface, "lo" everywhere
    net.batches.push_back({reply(6), reply(1), reply(7), reply(8)});
    net.batchInterfaces.push_back(kUnnamed);
    net.batches.push_back({reply(9)});
    net.batchInterfaces.push_back(1);
    cycle.searchCycle();
    Settings::overrideSearchLimitPerInterface(std::nullopt);

    std::vector<int> kept;
    for (const DeviceEntry &e : table)
        kept.push_back(e.sdk()->m_reply.mac[5]);
    EXPECT_EQ(kept, (std::vector<int>{1, 2, 3, 6, 7, 8}));
    ASSERT_EQ(screen.boxes.size(), 1u);
    EXPECT_EQ(screen.boxes[0].text, formatString(str::SearchResultsCapped, {QStringLiteral("lo"), QStringLiteral("3")}));
    EXPECT_EQ(screen.boxes[0].icon, MessageIcon::Warning);
}

// Datagrams from an interface at its bound do not keep the cycle open: it ends on the quiet
// while that interface still sends.
TEST_F(CycleFixture, AnInterfaceAtItsBoundCannotHoldTheCycleOpen)
{
    Settings::overrideSearchLimitPerInterface(1);
    timing().searchLimit = 20s;
    net.arrivalInterface = 1;
    net.batches.push_back({reply(1), reply(2)});
    std::atomic<bool> stop{false};
    std::atomic<bool> sentAll{false};
    std::thread sender([&] {
        for (int i = 0; i < 1000 && !stop.load(); ++i) {
            net.feed({reply(static_cast<std::uint8_t>(3 + i % 200)), reply(1)});
            std::this_thread::sleep_for(10ms);
        }
        sentAll.store(!stop.load());
    });
    cycle.searchCycle();
    const bool stillSending = !sentAll.load();
    stop.store(true);
    sender.join();
    Settings::overrideSearchLimitPerInterface(std::nullopt);
    EXPECT_TRUE(stillSending) << "the cycle lasted as long as the sender";
    EXPECT_FALSE(cycle.endedByLimit.load());
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(cycle.cappedInterfaces(), (std::vector<unsigned>{1}));
}

TEST_F(CycleFixture, ConfigurationModesPostOnlyTheirOwnAnswersOncePerDeviceAndCode)
{
    const auto accepted = static_cast<std::uint8_t>(PacketCode::AddressChangeAccepted);
    const auto refused = static_cast<std::uint8_t>(PacketCode::AddressChangeRefused);
    const auto dhcpAccepted = static_cast<std::uint8_t>(PacketCode::DhcpSwitchAccepted);
    net.batches.push_back({reply(1, accepted), reply(2, refused), reply(3, 0xA9), reply(4, dhcpAccepted),
                           reply(1, accepted), reply(1, refused)});
    ASSERT_TRUE(cycle.open(ReceiveMode::AddressChange, true));
    cycle.waitForReplies();
    cycle.close();

    std::vector<std::pair<int, int>> answers; // (MAC's last byte, result)
    for (const CoreMessage &m : core.posted) {
        const auto *r = std::get_if<ConfigReply>(&m);
        ASSERT_NE(r, nullptr);
        answers.emplace_back(r->reply.mac[5], r->result);
    }
    EXPECT_EQ(answers, (std::vector<std::pair<int, int>>{{1, AddressChanged}, {2, AddressChangeFailed},
                                                          {1, AddressChangeFailed}}));
    EXPECT_EQ(table.count(), 0u) << "configuration answers never become devices";
}

TEST_F(CycleFixture, AnOpenFailureShowsWhyAndLeavesTheCycleIdle)
{
    const struct {
        TransportError error;
        int message;
    } rows[] = {{TransportError::Socket, str::SocketCreateFailed},
                {TransportError::Bind, str::BindFailed},
                {TransportError::BroadcastOption, str::BroadcastOptionFailed}};
    for (const auto &row : rows) {
        SCOPED_TRACE(loadString(row.message).toStdString());
        net.openError = row.error;
        screen.boxes.clear();
        EXPECT_FALSE(cycle.open(ReceiveMode::Search, true));
        EXPECT_TRUE(cycle.idle());
        ASSERT_EQ(screen.boxes.size(), 1u);
        EXPECT_EQ(screen.boxes[0].text, loadString(row.message));
        EXPECT_FALSE(cycle.open(ReceiveMode::AddressChange, false)) << "and silently when asked";
        EXPECT_EQ(screen.boxes.size(), 1u);
    }
}

TEST_F(CycleFixture, SearchLimitedToInterfacesThatAreNotThereSaysWhich)
{
    Settings::overrideSearchInterfaces(std::vector<std::string>{"wlan9", "usb3"});
    net.openError = TransportError::NoInterface;
    EXPECT_FALSE(cycle.open(ReceiveMode::Search, true));
    Settings::overrideSearchInterfaces(std::nullopt);
    EXPECT_EQ(net.interfaces, (std::vector<std::string>{"wlan9", "usb3"})) << "the transport was told the names";
    EXPECT_TRUE(cycle.idle());
    ASSERT_EQ(screen.boxes.size(), 1u);
    EXPECT_EQ(screen.boxes[0].text, formatString(str::SearchInterfacesMissing, {QStringLiteral("wlan9, usb3")}));
}

TEST_F(CycleFixture, CommandsForADeviceGoOutOfItsInterface)
{
    ASSERT_TRUE(cycle.open(ReceiveMode::AddressChange, false));
    EXPECT_TRUE(cycle.send(QByteArray("command"), 5));
    EXPECT_TRUE(cycle.send(QByteArray("to all")));
    cycle.stop();
    cycle.close();
    EXPECT_EQ(net.sentOn, (std::vector<unsigned>{5, 0}));
}

TEST_F(CycleFixture, StopEndsAWaitThatWouldLastLong)
{
    timing().quietWait = 10s; // a wait only a stop can end
    ASSERT_TRUE(cycle.open(ReceiveMode::Search, false));
    std::thread stopper([this] {
        std::this_thread::sleep_for(50ms);
        cycle.stop();
    });
    const auto start = std::chrono::steady_clock::now();
    cycle.waitForReplies();
    const auto waited = std::chrono::steady_clock::now() - start;
    stopper.join();
    cycle.close();
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(cycle.endedByLimit.load());
    EXPECT_TRUE(cycle.idle());
}

// The caller may take longer between its commands than the quiet period (a second-family
// device changed on the way takes seconds): the quiet is counted from the last command sent,
// so the answer to a command sent after such a pause is still read.
TEST_F(CycleFixture, QuietIsCountedFromTheLastCommandSent)
{
    const auto accepted = static_cast<std::uint8_t>(PacketCode::AddressChangeAccepted);
    const auto dhcpAccepted = static_cast<std::uint8_t>(PacketCode::DhcpSwitchAccepted);
    const struct {
        ReceiveMode mode;
        std::uint8_t answer;
    } rows[] = {{ReceiveMode::AddressChange, accepted}, {ReceiveMode::DhcpSwitch, dhcpAccepted}};
    for (const auto &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        core.posted.clear();
        ASSERT_TRUE(cycle.open(row.mode, false));
        EXPECT_TRUE(cycle.send(QByteArray("first command")));
        net.feed({reply(1, row.answer)});
        // A walk slower than the whole quiet period (3 x 20 ms) before the next command.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(cycle.send(QByteArray("second command")));
        net.feed({reply(2, row.answer)}); // the device answers at once
        cycle.waitForReplies();
        cycle.close();
        std::vector<int> answered;
        for (const MacAddress &m : cycle.answered())
            answered.push_back(m[5]);
        EXPECT_EQ(answered, (std::vector<int>{1, 2}));
        EXPECT_EQ(core.posted.size(), 2u);
    }
}

// The extra wait of an address change is for devices that answer only once they have moved:
// an answer that comes after the quiet period, within the extra wait, is read.
TEST_F(CycleFixture, AddressChangeExtraWaitReadsLateAnswers)
{
    timing().addressChangeExtra = 1s; // the late answer falls well within it
    const auto accepted = static_cast<std::uint8_t>(PacketCode::AddressChangeAccepted);
    ASSERT_TRUE(cycle.open(ReceiveMode::AddressChange, false));
    EXPECT_TRUE(cycle.send(QByteArray("command")));
    std::thread lateDevice([this, accepted] {
        std::this_thread::sleep_for(300ms); // past the quiet period of 60 ms
        net.feed({reply(7, accepted)});
    });
    cycle.waitForReplies();
    lateDevice.join();
    cycle.close();
    ASSERT_EQ(cycle.answered().size(), 1u);
    EXPECT_EQ(cycle.answered()[0][5], 7);
    ASSERT_EQ(core.posted.size(), 1u);
    EXPECT_EQ(std::get<ConfigReply>(core.posted[0]).result, AddressChanged);
}

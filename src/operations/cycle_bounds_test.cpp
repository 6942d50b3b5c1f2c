// Bounds of a broadcast cycle and of the net search window, on a hand-set clock where the code
// allows and on a headless view where the timers are involved. Nothing here opens a socket.

#include "netprotocol/net_messages.h"
#include "operations/cycle_bounds.h"

#include "fake_screen.h"
#include "platform/settings.h"
#include "platform/timing.h"
#include "scoped_config_home.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

// A fixed instant that the deadline and window cases count from, so their results do not depend on
// the real clock.
const CycleClock::time_point t0 = CycleClock::time_point(1000s);

// Spreads the low 24 bits of n over the last three bytes, so different numbers below 2^24 give
// different addresses: mac(258) ends in 00:01:02.
MacAddress mac(unsigned n)
{
    return {0x02, 0x4B, 0, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

} // namespace

// A datagram every 5 s against a 6 s quiet period: without a limit the wait never ends.
TEST(QuietDeadline, EveryDatagramRestartsTheQuietButNotTheLimit)
{
    QuietDeadline d(t0, 6s);
    EXPECT_EQ(d.end(), t0 + 6s);
    d.limit(t0 + 60s);
    // Before each restart the quiet period ends 1 s after `at`, still short of the limit. The last
    // restart, at 55 s, moves that end to 61 s, past the limit at 60 s, which is why
    // endedByLimit() turns true only after the loop.
    for (auto at = t0 + 5s; at < t0 + 60s; at += 5s) {
        EXPECT_FALSE(d.over(at - 1ms)) << (at - t0).count();
        EXPECT_FALSE(d.endedByLimit()) << (at - t0).count();
        d.restart(at);
    }
    EXPECT_TRUE(d.endedByLimit());
    EXPECT_EQ(d.end(), t0 + 60s);
    EXPECT_FALSE(d.over(t0 + 60s - 1ns));
    EXPECT_TRUE(d.over(t0 + 60s));
}

TEST(QuietDeadline, QuietEndsFirstWhenTheSenderFallsSilent)
{
    QuietDeadline d(t0, 6s);
    // Moves the quiet end from 6 s to 8 s, well before either limit.
    d.restart(t0 + 2s);
    d.limit(t0 + 60s);
    d.limit(t0 + 90s); // a later limit never extends an earlier one
    EXPECT_EQ(d.end(), t0 + 8s);
    EXPECT_FALSE(d.endedByLimit());
    EXPECT_TRUE(d.over(t0 + 8s));
}

TEST(NetWindowPeriod, FullWindowUntilTheLimitIsNear)
{
    // At 57 s exactly 3000 ms are left, which is still the full window; at 58 s the 2000 ms left
    // are less and win. The row with half a millisecond left expects 1 ms because the remainder is
    // rounded up, and from 60 s on the period is zero, not negative.
    const struct {
        CycleClock::duration sinceOpen;
        std::chrono::milliseconds expected;
    } cases[] = {
        {0s, 3000ms}, {56s, 3000ms}, {57s, 3000ms}, {58s, 2000ms}, {59s + 999ms, 1ms},
        {59s + 999ms + 500us, 1ms}, {60s, 0ms}, {75s, 0ms},
    };
    for (const auto &c : cases)
        EXPECT_EQ(netWindowPeriod(t0 + c.sinceOpen, t0 + 60s, 3000ms), c.expected)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.sinceOpen).count();
    // Subtracting t0 from max() cannot overflow, since t0 lies after the clock's epoch.
    EXPECT_EQ(netWindowPeriod(t0, CycleClock::time_point::max(), 3000ms), 3000ms) << "no limit set";
}

TEST(ReplyFilter, FirstReplyOfEachMacAndACap)
{
    // The three places go to two devices: the bound counts pairs of MAC and kind, so the second
    // kind from mac(2) takes the last one.
    ReplyFilter f(3);
    EXPECT_EQ(f.admit(mac(1), 0), ReplyFilter::Verdict::Keep);
    EXPECT_EQ(f.admit(mac(1), 0), ReplyFilter::Verdict::Repeated);
    EXPECT_EQ(f.admit(mac(2), 0), ReplyFilter::Verdict::Keep);
    EXPECT_EQ(f.admit(mac(2), 0x5D), ReplyFilter::Verdict::Keep) << "another code of the same device";
    EXPECT_TRUE(f.full());
    EXPECT_EQ(f.admit(mac(1), 0), ReplyFilter::Verdict::Repeated) << "repeats stay repeats when full";
    EXPECT_EQ(f.admit(mac(3), 0), ReplyFilter::Verdict::OverCap);
    EXPECT_EQ(f.admit(mac(4), 0), ReplyFilter::Verdict::OverCap);
    EXPECT_EQ(f.kept(), 3u);
    EXPECT_EQ(f.overCap(), 2u);
}

TEST(ReplyFilter, DefaultCapHoldsTheLargestFleetAndStopsThere)
{
    ReplyFilter f;
    const std::size_t cap = Settings::kDefaultSearchLimitPerInterface;
    std::size_t kept = 0;
    // 100 addresses more than the bound, each new and on interface 0, so exactly those 100 must be
    // turned away.
    for (unsigned n = 0; n < cap + 100; ++n)
        kept += f.admit(mac(n), 0) == ReplyFilter::Verdict::Keep;
    EXPECT_EQ(kept, cap);
    EXPECT_EQ(cap, 16384u);
    EXPECT_EQ(f.overCap(), 100u);
}

// Each interface has the whole bound to itself; a repeat is a repeat whichever interface it
// comes in on, and the interfaces that turned a device away are named in the order they did.
TEST(ReplyFilter, CapCountsEachInterfaceOnItsOwn)
{
    ReplyFilter f(2);
    // Device 3 is refused on interface 4 yet kept on 9, because a refused reply is not remembered.
    // Device 1 on 9 is a repeat and takes no place there, which leaves room for device 5. Device 8
    // is the second one refused on 4, which must still be named only once.
    const struct {
        unsigned mac;
        unsigned interfaceIndex;
        ReplyFilter::Verdict verdict;
    } steps[] = {
        {1, 4, ReplyFilter::Verdict::Keep},     {2, 4, ReplyFilter::Verdict::Keep},
        {3, 4, ReplyFilter::Verdict::OverCap},  {3, 9, ReplyFilter::Verdict::Keep},
        {1, 9, ReplyFilter::Verdict::Repeated}, {4, 0, ReplyFilter::Verdict::Keep},
        {5, 9, ReplyFilter::Verdict::Keep},     {6, 9, ReplyFilter::Verdict::OverCap},
        {7, 0, ReplyFilter::Verdict::Keep},     {8, 4, ReplyFilter::Verdict::OverCap},
    };
    for (const auto &s : steps)
        EXPECT_EQ(f.admit(mac(s.mac), 0, s.interfaceIndex), s.verdict) << s.mac << " on " << s.interfaceIndex;
    EXPECT_EQ(f.kept(), 6u);
    EXPECT_EQ(f.overCap(), 3u);
    EXPECT_TRUE(f.full(4));
    EXPECT_TRUE(f.full(9));
    EXPECT_TRUE(f.full(0));
    EXPECT_FALSE(f.full(5));
    EXPECT_EQ(f.cappedInterfaces(), (std::vector<unsigned>{4, 9})) << "0 reached the bound, turned nobody away";
}

TEST(SearchLimitPerInterfaceSetting, DefaultAndRange)
{
    // 1 and 1048576 are the ends of the accepted range. A value outside it gives the default and
    // not the nearest end, as text that is no number does; blanks around a number do no harm.
    const struct {
        const char *value;
        std::size_t expected;
    } cases[] = {{"16384", 16384}, {"100", 100}, {" 50000 ", 50000}, {"1", 1},   {"1048576", 1048576},
                 {"0", 16384},     {"-5", 16384}, {"abc", 16384},    {"", 16384}, {"1048577", 16384}};
    for (const auto &c : cases)
        EXPECT_EQ(Settings::searchLimitPerInterfaceFrom(QString::fromLatin1(c.value)), c.expected) << c.value;
    EXPECT_EQ(Settings::defaultValue(SettingKey::SearchLimitPerInterface).toString(), QStringLiteral("16384"));
    EXPECT_EQ(Settings::keyName(SettingKey::SearchLimitPerInterface), QStringLiteral("SearchLimitPerInterface"));
    Settings::overrideSearchLimitPerInterface(7);
    EXPECT_EQ(searchLimitPerInterface(), 7u);
    // The override is not bound to this test's scope, so it is withdrawn before the test ends.
    Settings::overrideSearchLimitPerInterface(std::nullopt);
}

TEST(SearchTimeLimitSetting, DefaultRangeAndTestTiming)
{
    // The settings file goes to a folder of its own, never the user's.
    test::ScopedConfigHome home;
    ASSERT_TRUE(home.isValid());
    // timing() hands out shared state, so a copy is kept and put back at the end for the tests
    // that follow.
    const ProtocolTiming saved = timing();
    // Only a test limit above zero takes precedence; zero lets searchTimeLimit() fall through to
    // the setting.
    timing().searchLimit = 0ms;
    // The unset row has to come first, because the later rows write the setting. Rejected values
    // expect 60 s, which shows that they fall back to the default and not to the value set before
    // them.
    const struct {
        const char *value;
        std::chrono::milliseconds expected;
    } cases[] = {{nullptr, 60s}, {"30", 30s}, {" 120 ", 120s}, {"10", 10s}, {"3600", 3600s},
                 {"9", 60s},     {"0", 60s},  {"-5", 60s},    {"abc", 60s}, {"3601", 60s}};
    for (const auto &c : cases) {
        if (c.value)
            Settings::setValue(SettingKey::SearchTimeLimit, QString::fromLatin1(c.value));
        EXPECT_EQ(Settings::searchTimeLimit(), c.expected) << (c.value ? c.value : "unset");
        EXPECT_EQ(searchTimeLimit(), c.expected) << (c.value ? c.value : "unset");
    }
    timing().searchLimit = 1500ms;
    EXPECT_EQ(searchTimeLimit(), 1500ms) << "tests set their own";
    timing() = saved;
}

// New devices every 20 ms keep restarting a 150 ms window; the limit closes it anyway, and a
// device that answers after that is still listed.
TEST(NetSearchWindow, NewDevicesRestartItUntilTheLimit)
{
    const ProtocolTiming saved = timing();
    timing().netSearchWindow = 150ms;
    ViewHarness h;
    // At one device every 20 ms, the window should close after about 30 of the 100 devices the
    // loop may post.
    h.core.refresh().setNetSearchLimit(CycleClock::now() + 600ms);
    h.core.refresh().netSearchDoneFlag.store(0);
    std::vector<QByteArray> texts;
    // The number is split over the last two fields, so each i gives its own address: 7 ends in
    // 0:07 and 107 in 1:07.
    for (int i = 0; i < 200; ++i)
        texts.push_back(description(QStringLiteral("AA:BB:CC:00:%1:%2").arg(i / 100).arg(i % 100, 2, 10, QLatin1Char('0')))
                            .toUtf8());
    // Sized once, before the first post: the posts carry the addresses of these records, and
    // growing the vector would move them.
    std::vector<PeltSearchResult> records(texts.size());
    const auto start = CycleClock::now();
    int posted = 0;
    // The bound of 100 ends the loop even if the window never closes, so that case fails the
    // checks below instead of hanging.
    for (; posted < 100 && h.core.refresh().netSearchDoneFlag.load() == 0; ++posted) {
        records[static_cast<std::size_t>(posted)] = {texts[static_cast<std::size_t>(posted)].constData(), 0, 0};
        h.core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&records[static_cast<std::size_t>(posted)]), 0);
        // The condition is never true, so this only lets the view run for 20 ms before the next
        // device.
        h.screen.runUntil([] { return false; }, 20ms);
    }
    const auto closedAfter = CycleClock::now() - start;
    EXPECT_EQ(h.core.refresh().netSearchDoneFlag.load(), 1) << "still open after " << posted << " devices";
    EXPECT_LT(posted, 100);
    EXPECT_LT(closedAfter, 1500ms);
    // Each device posted must be listed, including the last one before the window closed.
    EXPECT_EQ(h.core.table().count(), static_cast<std::size_t>(posted));
    EXPECT_FALSE(h.screen.timerRunning(TIMER_NET_SEARCH));

    // A late answer is listed; the window, past its limit, closes again at once.
    h.core.refresh().netSearchDoneFlag.store(0);
    // The loop used at most records 0 to 99, so this device is new to the table.
    records[100] = {texts[100].constData(), 0, 0};
    h.core.postFromLibrary(kNetSearchResultMessage, reinterpret_cast<std::uintptr_t>(&records[100]), 0);
    // With the limit behind it, the restarted window gets a period of zero; the 1 s is only the
    // longest the test waits for the flag.
    EXPECT_TRUE(h.screen.runUntil([&] { return h.core.refresh().netSearchDoneFlag.load() != 0; }, 1s));
    EXPECT_EQ(h.core.table().count(), static_cast<std::size_t>(posted) + 1);
    timing() = saved;
}

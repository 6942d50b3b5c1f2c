#pragma once
// The fault suite's fixture: a fleet of one healthy and one faulty device per family, the
// faults a device can show (put on and taken off through the simulator's control channel or
// nftables rules in this test's own namespace), and what the process holds (threads, sockets)
// so that a case can show that nothing was left behind.

#include "integration.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrel::test {

enum class Fault {
    Vanish,        ///< stops answering at the packet level: no FIN, no RST, nothing
    ResetMidFrame, ///< half of the next frame, then a reset
    Slow,          ///< every answer held back longer than the caller waits
    Garbage,       ///< bytes that cannot start a frame, once logged in
    Oversized,     ///< a frame header claiming far more than any frame may hold
    Restart,       ///< every session reset, nothing answered for a while, jobs gone
};

inline const char *faultName(Fault fault)
{
    switch (fault) {
    case Fault::Vanish: return "vanish";
    case Fault::ResetMidFrame: return "reset-mid-frame";
    case Fault::Slow: return "slow";
    case Fault::Garbage: return "garbage";
    case Fault::Oversized: return "oversized";
    case Fault::Restart: return "restart";
    }
    return "?";
}

/// A test name for a fault, with a suffix where given: "reset_mid_frame_net".
inline std::string testNameOf(Fault fault, const std::string &suffix = {})
{
    std::string name = faultName(fault);
    if (!suffix.empty())
        name += "_" + suffix;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

enum class Family { Sdk, Net };

inline const char *familyName(Family family) { return family == Family::Sdk ? "sdk" : "net"; }

/// Threads of this process (/proc/self/task) and its open sockets (/proc/self/fd). The timer
/// queue's workers ("kestrel-tq-N") are a pool that grows while callbacks block, up to a fixed
/// cap, and shrinks once they idle; they are counted apart.
struct ProcessHoldings {
    int threads = 0;
    int sockets = 0;
    int timerWorkers = 0;
    QStringList threadNames; ///< sorted, the timer queue's workers left out

    static ProcessHoldings now()
    {
        ProcessHoldings h;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
            if (!comm.open(QIODevice::ReadOnly))
                continue;
            const QString name = QString::fromUtf8(comm.readAll().trimmed());
            if (name.startsWith(QLatin1String("kestrel-tq-")))
                ++h.timerWorkers;
            else
                h.threadNames << name;
        }
        h.threadNames.sort();
        h.threads = static_cast<int>(h.threadNames.size());
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
            if (QFile::symLinkTarget(fds.filePath(fd)).contains(QLatin1String("socket:")))
                ++h.sockets;
        return h;
    }
};

class FaultSuiteTest : public IntegrationTest {
protected:
    // The rows of the fixture's fleet, and the addresses where the fault goes.
    static constexpr const char *kSdkHealthy = "198.18.1.1";
    static constexpr const char *kSdkFaulty = "198.18.1.2";
    static constexpr const char *kNetHealthy = "198.18.1.101";
    static constexpr const char *kNetFaulty = "198.18.1.102";

    // How long a restart keeps a device down.
    std::chrono::milliseconds restartDown{2000};
    // Answers of a slow device come this late: past every wait of both libraries below.
    static constexpr int kSlowDelayMs = 2500;

    void SetUp() override
    {
        // The libraries' own waits, shortened for the suite through their documented hooks:
        // a net call waits 1.5 s for its answer, and both families count a session as lost
        // after 2 s without a byte.
        ::setenv("PELT_CONNECT_TIMEOUT_MS", "1500", 1);
        ::setenv("PELT_REPLY_TIMEOUT_MS", "1500", 1);
        ::setenv("PELT_KEEPALIVE_MS", "2000", 1);
        ::setenv("VARDASDK_KEEPALIVE_MS", "600,2000", 1);
        IntegrationTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        timing().sdkCallWait = std::chrono::milliseconds(1000);
        timing().sdkRestoreWait = std::chrono::milliseconds(2000);
        QZ_SDVR_SetConnectTime(static_cast<std::uint32_t>(timing().sdkCallWait.count()), 3);
    }

    void TearDown() override
    {
        if (m_nftTable)
            [[maybe_unused]] const int rc = std::system("nft delete table ip kestrel_faults 2>/dev/null");
        IntegrationTest::TearDown();
    }

    /// Two devices of each family; the faulty ones format fast so that a format ends soon.
    ::testing::AssertionResult startFleet()
    {
        const QJsonObject sdkFields{{"sdk", QJsonObject{{"formatSpeed", 50}}}};
        FleetConfig config = FleetConfig::sdkDevices(2, QString::fromLatin1(kSdkHealthy), sdkFields);
        config.addNet(2, QString::fromLatin1(kNetHealthy));
        return fleet.start(config);
    }

    std::string command(const std::string &line) { return fleet.command(line); }
    using IntegrationTest::command;

    /// Puts `fault` on the device at `ip`.
    ::testing::AssertionResult inject(Fault fault, Family family, const std::string &ip)
    {
        const bool sdk = family == Family::Sdk;
        switch (fault) {
        case Fault::Vanish:
            if (sdk && !ok(fleet.command("set sdk " + ip + " silent 1")))
                return ::testing::AssertionFailure() << "silent";
            return nft({"add rule ip kestrel_faults in ip saddr " + ip + " drop",
                        "add rule ip kestrel_faults out ip daddr " + ip + " drop"});
        case Fault::ResetMidFrame:
            return expectOk(sdk ? "sdk-set " + ip + " fault reset-mid-frame" : "net-set " + ip + " resetMidFrame on");
        case Fault::Slow:
            return expectOk(sdk ? "sdk-set " + ip + " reply-delay-ms " + std::to_string(kSlowDelayMs)
                                : "net-set " + ip + " replyDelayMs " + std::to_string(kSlowDelayMs));
        case Fault::Garbage:
            return expectOk(sdk ? "sdk-set " + ip + " fault garbage" : "net-set " + ip + " garbageSession on");
        case Fault::Oversized:
            return expectOk(sdk ? "sdk-set " + ip + " fault oversized" : "net-set " + ip + " oversizedSession on");
        case Fault::Restart: {
            const std::string seconds = std::to_string(static_cast<double>(restartDown.count()) / 1000.0);
            return expectOk(sdk ? "sdk-restart " + ip + " " + seconds : "net-restart " + ip + " " + seconds);
        }
        }
        return ::testing::AssertionFailure() << "unknown fault";
    }

    /// Takes `fault` off again; a restarted device is waited for until it answers.
    ::testing::AssertionResult clear(Fault fault, Family family, const std::string &ip)
    {
        const bool sdk = family == Family::Sdk;
        switch (fault) {
        case Fault::Vanish:
            if (sdk && !ok(fleet.command("set sdk " + ip + " silent 0")))
                return ::testing::AssertionFailure() << "silent";
            return nft({"flush table ip kestrel_faults"});
        case Fault::ResetMidFrame:
            return expectOk(sdk ? "sdk-set " + ip + " fault none" : "net-set " + ip + " resetMidFrame off");
        case Fault::Slow:
            return expectOk(sdk ? "sdk-set " + ip + " reply-delay-ms 0" : "net-set " + ip + " replyDelayMs 0");
        case Fault::Garbage:
            return expectOk(sdk ? "sdk-set " + ip + " fault none" : "net-set " + ip + " garbageSession off");
        case Fault::Oversized:
            return expectOk(sdk ? "sdk-set " + ip + " fault none" : "net-set " + ip + " oversizedSession off");
        case Fault::Restart: {
            const std::string query = sdk ? "sdk-get " + ip + " down" : "net-get " + ip + " down";
            const std::string up = sdk ? "ok 0" : "ok off";
            if (fleet.waitForReply(query, up, restartDown + std::chrono::seconds(5)) != up)
                return ::testing::AssertionFailure() << ip << " did not come back from its restart";
            return ::testing::AssertionSuccess();
        }
        }
        return ::testing::AssertionFailure() << "unknown fault";
    }

    /// Selects exactly the rows of these addresses.
    ::testing::AssertionResult selectOnly(const std::vector<std::string> &ips)
    {
        view->screen.clearSelection();
        for (const std::string &ip : ips) {
            const int row = rowOf(QString::fromStdString(ip));
            if (row < 0)
                return ::testing::AssertionFailure() << "no row for " << ip;
            view->screen.select(row);
        }
        return ::testing::AssertionSuccess();
    }

    QString state(const std::string &ip) const
    {
        const int row = rowOf(QString::fromStdString(ip));
        return row < 0 ? QStringLiteral("<no row>") : cell(row, ColState);
    }

    QString status(const std::string &ip, int column = ColStatus) const
    {
        const int row = rowOf(QString::fromStdString(ip));
        return row < 0 ? QStringLiteral("<no row>") : cell(row, column);
    }

    /// Waits until the row of `ip` shows "已连接".
    bool waitConnected(const std::string &ip, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return runUntil([&] { return state(ip) == QStringLiteral("已连接"); }, timeout);
    }

    /// Logged-in sessions of a first-family device, as the device counts them; -1 unread.
    int activeSdkLogins(const std::string &ip)
    {
        int active = -1;
        return std::sscanf(fleet.command("sdk-get " + ip + " logins").c_str(), "ok active=%d", &active) == 1 ? active
                                                                                                        : -1;
    }

    /// Waits until the device counts `count` sessions.
    bool waitSdkLogins(const std::string &ip, int count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return runUntil([&] { return activeSdkLogins(ip) == count; }, timeout);
    }

private:
    static bool ok(const std::string &reply) { return reply.rfind("ok", 0) == 0; }

    ::testing::AssertionResult expectOk(const std::string &line)
    {
        const std::string reply = fleet.command(line);
        if (ok(reply))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << line << ": " << reply;
    }

    /// nftables commands in this test's own namespace (its table is made on first use).
    ::testing::AssertionResult nft(const std::vector<std::string> &commands)
    {
        if (!m_nftTable) {
            const char *setup = "nft add table ip kestrel_faults && "
                                "nft add chain ip kestrel_faults in '{ type filter hook input priority 0; }' && "
                                "nft add chain ip kestrel_faults out '{ type filter hook output priority 0; }'";
            if (std::system(setup) != 0)
                return ::testing::AssertionFailure() << "nft table";
            m_nftTable = true;
        }
        for (const std::string &c : commands)
            if (std::system(("nft " + c).c_str()) != 0)
                return ::testing::AssertionFailure() << "nft " << c;
        return ::testing::AssertionSuccess();
    }

    bool m_nftTable = false;
};

} // namespace kestrel::test

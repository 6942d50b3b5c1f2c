#pragma once
// Fixture of the integration tests: runs on the tool side of a fresh namespace pair, starts the
// two device libraries, shortens the protocol's waits (a tenth, unless a test asks for the real
// timing) and gives each test a view core on a headless screen plus a simulated fleet.

#include "fake_screen.h"
#include "fleet_process.h"
#include "netns_main.h"

#include "platform/string_table.h"
#include "platform/timing.h"

#include <peltnetprotocol.h>
#include <vardasdk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::test {

/// The percentage of a "格式化进度：<n>" status text, or -1 for any other text.
inline int formatPercentOf(const QString &text)
{
    const QString prefix = QStringLiteral("格式化进度：");
    if (!text.startsWith(prefix))
        return -1;
    bool ok = false;
    const int percent = text.mid(prefix.size()).toInt(&ok);
    return ok ? percent : -1;
}

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTREL_REQUIRE_NETNS();
        m_savedTiming = timing();
        scaleTiming(0.1);
        ASSERT_NE(QZ_SDVR_Init(), 0);
        ASSERT_EQ(NetProtocolInit(), 0);
        m_started = true;
    }

    void TearDown() override
    {
        for (const std::string &prefix : m_unreachable)
            [[maybe_unused]] const int rc = std::system(("ip route del unreachable " + prefix).c_str());
        view.reset();
        if (m_started) {
            QZ_SDVR_Cleanup();
            NetProtocolCleanup();
        }
        timing() = m_savedTiming;
    }

    /// The protocol's real waits, for the tests that check them.
    void useRealTiming() { timing() = ProtocolTiming{}; }

    ViewHarness &makeView()
    {
        view = std::make_unique<ViewHarness>();
        view->screen.password = QStringLiteral("135790");
        return *view;
    }

    /// A whole refresh as the window runs it, up to the intake.
    ::testing::AssertionResult refresh(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        ViewHarness &v = *view;
        const int before = v.core.refresh().intakeCount();
        v.core.initialUpdate();
        if (v.screen.runUntil([&] { return v.core.refresh().intakeCount() > before; }, timeout))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the refresh did not end";
    }

    /// Runs the view's event loop until `done` or the timeout.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return view->screen.runUntil(done, timeout);
    }

    void command(int id)
    {
        view->core.onCommand(id);
        view->screen.pump();
    }

    int rowOf(const QString &ip) const
    {
        for (int r = 0; r < view->screen.listRowCount(); ++r)
            if (view->screen.listText(r, ColIp) == ip)
                return r;
        return -1;
    }

    QString cell(int row, int column) const { return view->screen.listText(row, column); }

    /// Every listed address with the (state, status) texts of its row.
    std::map<QString, std::pair<QString, QString>> stateAndStatusByAddress() const
    {
        std::map<QString, std::pair<QString, QString>> out;
        for (int r = 0; r < view->screen.listRowCount(); ++r)
            out[cell(r, ColIp)] = {cell(r, ColState), cell(r, ColStatus)};
        return out;
    }

    /// This side knows no way to `prefix` until the test ends (only this test's namespace
    /// changes): a device there cannot be reached.
    ::testing::AssertionResult makeUnreachable(const std::string &prefix)
    {
        if (std::system(("ip route add unreachable " + prefix).c_str()) != 0)
            return ::testing::AssertionFailure() << "ip route add unreachable " << prefix;
        m_unreachable.push_back(prefix);
        return ::testing::AssertionSuccess();
    }

    /// "list" of the fleet: one (family, ip, mac) per device.
    struct Listed {
        std::string family, ip, mac;
    };
    std::vector<Listed> fleetList()
    {
        std::vector<Listed> out;
        std::istringstream in(fleet.command("list"));
        std::string line;
        std::getline(in, line); // status line
        while (std::getline(in, line)) {
            std::istringstream words(line);
            Listed l;
            if (words >> l.family >> l.ip >> l.mac)
                out.push_back(l);
        }
        return out;
    }

    FleetProcess fleet;
    std::unique_ptr<ViewHarness> view;

private:
    ProtocolTiming m_savedTiming;
    bool m_started = false;
    std::vector<std::string> m_unreachable; ///< prefixes of makeUnreachable
};

} // namespace kestrel::test

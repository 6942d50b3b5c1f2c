// A device family the tool was not built with goes through a refresh, a connect, a batch
// command and a delete beside a first-family device of the simulated fleet. The family is this
// file's own: a device that implements Device and a search that lists three of them. Nothing
// else of the tool knows it; the only registration is Refresh::addFamilySearch.

#include "integration.h"

#include "platform/string_table.h"
#include "view/messages.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

/// What the test family's devices did, kept beyond their deletion.
struct FamilyLog {
    std::vector<std::string> calls; ///< "<name> <call>"
    std::set<std::string> closed;
};

class LabDevice final : public Device {
public:
    LabDevice(FamilyLog &log, QString ip, QString mac, QString name, QString type = QStringLiteral("LAB-1"))
        : m_log(log), m_said{std::move(ip), QStringLiteral("9000"), std::move(mac), std::move(type), std::move(name)}
    {
    }

    QString familyName() const override { return QStringLiteral("lab"); }
    Sighting sighting() override
    {
        return {m_said, true,
                m_said.type.startsWith(QStringLiteral("LAB")) ? IntakeVerdict::Keep : IntakeVerdict::OtherModel};
    }
    QString macText() const override { return m_said.mac; }
    QString address() const override { return m_said.ip; }
    unsigned arrivalInterface() const override { return 0; }
    bool hasAlarmOutputs() const override { return false; }

    void logIn(const QString &user, const QString &password) override
    {
        if (m_loggedIn)
            return;
        record("login " + user.toStdString());
        // The device keeps its own password: "lab-<name>".
        m_loggedIn = password == QStringLiteral("lab-") + m_said.name;
        m_failure = m_loggedIn ? LoginFailure::None : LoginFailure::WrongCredentials;
        m_session += m_loggedIn ? 1 : 0;
    }
    bool isLoggedIn() const override { return m_loggedIn; }
    std::int64_t sessionNumber() const override { return m_loggedIn ? m_session : 0; }
    LoginFailure loginFailure() const override { return m_failure; }
    void Close() override
    {
        m_loggedIn = false;
        m_log.closed.insert(m_said.name.toStdString());
    }
    void readSession(SessionReading &out) override
    {
        out.loggedIn = m_loggedIn;
        if (m_loggedIn)
            out.version = QStringLiteral("lab 2.1");
    }

    bool SyncTime() override { return m_loggedIn && record("time"); }
    bool RestoreFactory() override { return m_loggedIn && record("restore"); }
    bool SetTalk(bool on) override { return m_loggedIn && record(on ? "talk-on" : "talk-off"); }
    bool talkOn() const override { return false; }
    bool SetAlarmOut(bool) override { return record("alarm-out") && false; }

private:
    bool record(const std::string &call)
    {
        m_log.calls.push_back(m_said.name.toStdString() + ' ' + call);
        return true;
    }

    FamilyLog &m_log;
    Announcement m_said;
    bool m_loggedIn = false;
    LoginFailure m_failure = LoginFailure::None;
    std::int64_t m_session = 0;
};

class ThirdFamilyTest : public IntegrationTest {
protected:
    void SetUp() override
    {
        IntegrationTest::SetUp();
        ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1")));
        ViewHarness &v = makeView();
        v.core.refresh().addFamilySearch([this](DeviceTable &table) {
            ++searches;
            table.Append(std::make_unique<LabDevice>(log, "198.18.7.1", "02:1A:00:00:00:01", "north"));
            table.Append(std::make_unique<LabDevice>(log, "198.18.7.2", "02:1A:00:00:00:02", "south"));
            table.Append(std::make_unique<LabDevice>(log, "198.18.7.3", "02:1A:00:00:00:03", "probe",
                                                     QStringLiteral("METER-9"))); // not ours
        });
    }

    FamilyLog log;
    int searches = 0;
};

} // namespace

TEST_F(ThirdFamilyTest, RefreshConnectBatchCommandAndDelete)
{
    ViewHarness &v = *view;
    ASSERT_TRUE(refresh());
    EXPECT_EQ(searches, 1);

    // Refresh: the family's two devices of its own model are listed with what they announced;
    // the third is passed over by the family's own rule.
    ASSERT_EQ(v.screen.listRowCount(), 3);
    const int north = rowOf(QStringLiteral("198.18.7.1"));
    const int south = rowOf(QStringLiteral("198.18.7.2"));
    const int sdk = rowOf(QStringLiteral("198.18.1.1"));
    ASSERT_GE(north, 0);
    ASSERT_GE(south, 0);
    ASSERT_GE(sdk, 0);
    EXPECT_EQ(rowOf(QStringLiteral("198.18.7.3")), -1);
    EXPECT_EQ(cell(north, ColMac), QStringLiteral("02:1A:00:00:00:01"));
    EXPECT_EQ(cell(north, ColName), QStringLiteral("north"));
    EXPECT_EQ(cell(north, ColType), QStringLiteral("LAB-1"));
    EXPECT_EQ(cell(north, ColPort), QStringLiteral("9000"));
    EXPECT_EQ(cell(north, ColDhcp), loadString(str::DhcpOn));
    EXPECT_EQ(v.core.table().at(std::size_t(north))->kind(), OtherDevice);

    // Connect: every device with the panel's password; the family's "north" takes it, "south"
    // refuses it and its row says why, the first-family device connects as always.
    v.screen.password = QStringLiteral("lab-north");
    log.calls.clear();
    command(ID_CONNECT_ALL);
    EXPECT_EQ(cell(north, ColState), loadString(str::Connected));
    EXPECT_EQ(cell(north, ColVersion), QStringLiteral("lab 2.1"));
    EXPECT_EQ(cell(south, ColState), loadString(str::Disconnected));
    EXPECT_EQ(cell(south, ColStatus), loadString(str::LoginWrongCredentials));
    EXPECT_EQ(cell(sdk, ColState), loadString(str::Disconnected)); // the fleet's password differs
    EXPECT_EQ(std::set<std::string>(log.calls.begin(), log.calls.end()),
              (std::set<std::string>{"north login admin", "south login admin"}));

    // A batch command: the connected one does it; the other is passed over; alarm outputs are
    // not supported by the family.
    log.calls.clear();
    v.screen.listSelectAll();
    command(ID_SYNC_TIME);
    EXPECT_EQ(cell(north, ColStatus), loadString(str::TimeSyncOk));
    EXPECT_EQ(cell(south, ColStatus), loadString(str::LoginWrongCredentials)); // untouched
    EXPECT_EQ(log.calls, (std::vector<std::string>{"north time"}));
    command(ID_ALARM_OUT_ON);
    EXPECT_EQ(cell(north, ColStatus), loadString(str::AlarmOutNotSupported));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"north time"}));

    // Delete: the chosen device is closed and leaves the table and the list.
    v.screen.clearSelection();
    v.screen.select(north);
    v.screen.answers.push_back(Answer::Yes);
    command(ID_DELETE_DEVICE);
    EXPECT_EQ(v.screen.listRowCount(), 2);
    EXPECT_EQ(rowOf(QStringLiteral("198.18.7.1")), -1);
    EXPECT_EQ(log.closed, (std::set<std::string>{"north"}));
    EXPECT_EQ(v.core.table().count(), 2u);

    // A second refresh closes what is left and searches again.
    ASSERT_TRUE(refresh());
    EXPECT_EQ(searches, 2);
    EXPECT_TRUE(log.closed.count("south"));
    EXPECT_EQ(v.screen.listRowCount(), 3);
}

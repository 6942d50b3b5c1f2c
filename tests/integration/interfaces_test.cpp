// Two fleets behind two network links of the tool's machine, the default route on the first
// only (scripts/netns --links 2), as a laptop with a USB adapter on the camera switch sees it:
// a refresh searches out of both links and each device remembers its link; an address change
// of devices behind the second link, whose subnet matches no local address, goes out of that
// link; --interface limits the search.

#include "integration.h"

#include "transport/datagram_transport.h"
#include "view/messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cstdlib>
#include <map>

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;

namespace {

QString env(const char *name)
{
    return QString::fromLocal8Bit(std::getenv(name));
}

class InterfacesTest : public IntegrationTest {
protected:
    void SetUp() override
    {
        IntegrationTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_FALSE(env("KESTREL_FLEET2_NS").isEmpty()) << "needs the two-link namespace set (KESTREL_NETNS_LINKS=2)";
        firstLink = env("KESTREL_TOOL_IF");
        secondLink = env("KESTREL_TOOL_IF2");
    }

    /// Address -> the name of the interface its entry was found on, for every entry listed.
    std::map<QString, QString> linksByAddress()
    {
        std::map<QString, QString> out;
        for (const DeviceEntry &e : view->core.table())
            out[e.text(ColIp)] = QString::fromStdString(interfaceName(e.arrivalInterface()));
        return out;
    }

    QStringList column(int c) const
    {
        QStringList out;
        for (int r = 0; r < view->screen.listRowCount(); ++r)
            out << cell(r, c);
        return out;
    }

    FleetProcess secondFleet{"KESTREL_FLEET2_NS"};
    QString firstLink, secondLink;
};

// Second-fleet devices get MACs of their own: each FleetConfig counts from the same start.
const QJsonObject kSecondSdkMacs{{"macStart", "02:4B:01:00:00:01"}};
const QJsonObject kSecondNetMacs{{"macStart", "02:4B:81:00:00:01"}};

TEST_F(InterfacesTest, RefreshListsBothFleetsEachWithItsInterface)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(3, "198.18.1.1").addNet(1, "198.18.1.101")));
    ASSERT_TRUE(secondFleet.start(FleetConfig::sdkDevices(2, "198.18.200.1", kSecondSdkMacs)
                                      .addNet(1, "198.18.200.101", kSecondNetMacs)));
    makeView();
    ASSERT_TRUE(refresh());

    const std::map<QString, QString> expected{
        {"198.18.1.1", firstLink},    {"198.18.1.2", firstLink},     {"198.18.1.3", firstLink},
        {"198.18.1.101", firstLink},  {"198.18.200.1", secondLink},  {"198.18.200.2", secondLink},
        {"198.18.200.101", secondLink},
    };
    EXPECT_EQ(linksByAddress(), expected);
    EXPECT_EQ(view->screen.listRowCount(), 7);
}

TEST_F(InterfacesTest, AddressChangeReachesDevicesBehindTheSecondLink)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(1, "198.18.1.1")));
    ASSERT_TRUE(secondFleet.start(FleetConfig::sdkDevices(2, "198.18.200.1", kSecondSdkMacs)));
    makeView();
    ASSERT_TRUE(refresh());
    ASSERT_EQ(column(ColIp), (QStringList{"198.18.1.1", "198.18.200.1", "198.18.200.2"}));

    view->screen.select(1);
    view->screen.select(2);
    view->screen.configIp = 0xC612C90Au; // 198.18.201.10
    command(ID_MODIFY_IP);
    EXPECT_EQ(cell(1, ColStatus), QStringLiteral("修改成功 从 198.18.200.1 改至 198.18.201.10"));
    EXPECT_EQ(cell(2, ColStatus), QStringLiteral("修改成功 从 198.18.200.2 改至 198.18.201.11"));

    // The command went out of the second link only: the first fleet saw no address change.
    EXPECT_NE(secondFleet.command("list").find("198.18.201.10"), std::string::npos) << secondFleet.command("list");
    EXPECT_NE(secondFleet.command("list").find("198.18.201.11"), std::string::npos);
    EXPECT_NE(fleet.command("list").find("198.18.1.1"), std::string::npos) << fleet.command("list");

    ASSERT_TRUE(refresh());
    EXPECT_EQ(column(ColIp), (QStringList{"198.18.1.1", "198.18.201.10", "198.18.201.11"}));
    EXPECT_EQ(linksByAddress().at("198.18.201.10"), secondLink);
}

struct CliResult {
    int exitCode = -1;
    QByteArray out;
    QString err;
};

CliResult runCli(const QStringList &args)
{
    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KESTREL_TIME_SCALE", "0.1");
    cli.setProcessEnvironment(environment);
    cli.start(QStringLiteral(KESTREL_CLI_PATH), args);
    CliResult r;
    if (!cli.waitForFinished(90000)) {
        cli.kill();
        cli.waitForFinished();
        r.err = QStringLiteral("did not finish");
        return r;
    }
    r.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    r.out = cli.readAllStandardOutput();
    r.err = QString::fromUtf8(cli.readAllStandardError());
    return r;
}

TEST_F(InterfacesTest, CommandLineNamesTheInterfaceAndCanLimitTheSearchToOne)
{
    ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(2, "198.18.1.1")));
    ASSERT_TRUE(secondFleet.start(FleetConfig::sdkDevices(1, "198.18.200.1", kSecondSdkMacs)
                                      .addNet(1, "198.18.200.101", kSecondNetMacs)));

    const auto listed = [](const CliResult &r) {
        std::map<QString, QString> out;
        for (const QJsonValue &v : QJsonDocument::fromJson(r.out).array())
            out[v.toObject().value("ip").toString()] = v.toObject().value("interface").toString();
        return out;
    };

    const CliResult all = runCli({"refresh", "--json"});
    ASSERT_EQ(all.exitCode, 0) << all.err.toStdString();
    EXPECT_EQ(listed(all), (std::map<QString, QString>{{"198.18.1.1", firstLink},
                                                       {"198.18.1.2", firstLink},
                                                       {"198.18.200.1", secondLink},
                                                       {"198.18.200.101", secondLink}}));

    const CliResult second = runCli({"refresh", "--json", "--interface", secondLink});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(listed(second), (std::map<QString, QString>{{"198.18.200.1", secondLink},
                                                          {"198.18.200.101", secondLink}}));

    const CliResult table = runCli({"refresh", "--interface", firstLink});
    ASSERT_EQ(table.exitCode, 0) << table.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(table.out).contains(firstLink)) << table.out.toStdString();
    EXPECT_FALSE(QString::fromUtf8(table.out).contains(QStringLiteral("198.18.200."))) << table.out.toStdString();

    // A name that is no broadcast interface here: nothing is sent and the error names it.
    const CliResult bad = runCli({"refresh", "--interface", "nosuch0"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.err.contains(QStringLiteral("nosuch0"))) << bad.err.toStdString();
    EXPECT_TRUE(bad.err.contains(firstLink)) << "the error lists the interfaces there are: " << bad.err.toStdString();
}

} // namespace

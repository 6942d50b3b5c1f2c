#pragma once
// A kestrel-devsim process on the fleet side of the test namespaces, for integration tests
// (which run on the tool side; see netns_main.h). The fleet is described by JSON
// (docs/devsim.md), usually made with FleetConfig below:
//
//   FleetProcess fleet;
//   ASSERT_TRUE(fleet.start(FleetConfig::sdkDevices(3)));
//   EXPECT_EQ(fleet.command("count"), "ok 3");
//
// start() writes the description into a private temporary directory, runs
// `ip netns exec $KESTREL_FLEET_NS kestrel-devsim --config <dir>/fleet.json --control
// <dir>/control.sock` and waits up to 20 s for its "ready" line. The devsim dies with the test
// process (parent-death signal), and the namespace script ends whatever is left.

#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace kestrel::test {

/// Builds a fleet description. Devices get MACs counted up per family (SDK 02:4B:00:xx:xx:xx,
/// net 02:4B:80:xx:xx:xx) so several groups never collide, and names "cam-<n>" unless `fields`
/// says otherwise. `fields` holds any device field of docs/devsim.md ("modelNumber", "sdk", ...).
class FleetConfig {
public:
    static FleetConfig sdkDevices(int count, const QString &ipStart = QStringLiteral("198.18.1.1"),
                                  const QJsonObject &fields = {});
    static FleetConfig netDevices(int count, const QString &ipStart = QStringLiteral("198.18.128.1"),
                                  const QJsonObject &fields = {});

    FleetConfig &addSdk(int count, const QString &ipStart, const QJsonObject &fields = {});
    FleetConfig &addNet(int count, const QString &ipStart, const QJsonObject &fields = {});
    /// One device given in full ("family", "mac", "ip" and any other fields).
    FleetConfig &addDevice(const QJsonObject &device);
    FleetConfig &replyIntervalUs(int microseconds);

    QJsonObject json() const;

private:
    FleetConfig &add(const char *family, int count, const QString &ipStart, const QJsonObject &fields);

    QJsonObject m_root;
    std::map<std::string, unsigned> m_nextMac; ///< per family: next MAC serial
};

class FleetProcess {
public:
    /// `namespaceVariable`: the environment variable naming the fleet's namespace; the second
    /// fleet of the two-link set is "KESTREL_FLEET2_NS".
    explicit FleetProcess(const char *namespaceVariable = "KESTREL_FLEET_NS") : m_namespaceVariable(namespaceVariable) {}
    ~FleetProcess();
    FleetProcess(const FleetProcess &) = delete;
    FleetProcess &operator=(const FleetProcess &) = delete;

    /// Starts the fleet and waits for it to listen. A failure carries the devsim's stderr.
    ::testing::AssertionResult start(const FleetConfig &config);
    ::testing::AssertionResult start(const QJsonObject &config);
    ::testing::AssertionResult start(const std::string &configJson);

    /// One control request (docs/devsim.md), e.g. "count" -> "ok 3". Body lines follow the
    /// status line, each ending in '\n' but the last. Transport failures give "error control: ...".
    std::string command(const std::string &line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Repeats `line` until the reply is `expected` or `timeout` passes; returns the last reply.
    /// For state the fleet updates a moment after the packets a test sees (counters, say).
    std::string waitForReply(const std::string &line, const std::string &expected,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

    /// SIGTERM, up to 10 s to exit, then SIGKILL. Idempotent. Returns the exit status as
    /// waitpid reports it, or -1 when nothing was running.
    int stop();
    bool running() const { return m_pid > 0; }

    /// Everything the devsim wrote to stderr so far.
    std::string stderrText() const;
    std::string controlPath() const { return m_dir + "/control.sock"; }

private:
    void removeDirectory();

    const char *m_namespaceVariable;
    std::string m_dir;
    pid_t m_pid = -1;
    int m_pidFd = -1;
};

} // namespace kestrel::test

// The C interface against simulated devices (devsim SdkServer) served in-process on 127.0.0.1,
// driven and inspected through the simulator's control verbs as integration tests do.
#include "vardasdk.h"

#include "auth.h"
#include "frame.h"

#include "control_server.h"
#include "fleet.h"
#include "sdk_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr const char *kUser = "admin";
constexpr const char *kPassword = "fixture-pass-7"; // the simulated devices' password in these tests
constexpr std::uint32_t kWaitMs = 1000;

// Everything the message callback saw, for any test to wait on.
struct EventLog {
    struct Entry {
        std::int32_t code;
        std::int32_t handle;
        std::vector<std::uint8_t> data;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;

    void clear()
    {
        std::lock_guard lock(mutex);
        entries.clear();
    }
    int count(std::int32_t code, std::int32_t handle)
    {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const Entry &e : entries)
            n += e.code == code && e.handle == handle;
        return n;
    }
    int count(std::int32_t code)
    {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const Entry &e : entries)
            n += e.code == code;
        return n;
    }
    bool waitFor(std::int32_t code, std::int32_t handle, Entry *out = nullptr, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            for (const Entry &e : entries) {
                if (e.code == code && e.handle == handle) {
                    if (out)
                        *out = e;
                    return true;
                }
            }
            return false;
        });
    }
};

EventLog g_events;

std::int32_t recordEvent(std::int32_t code, std::int32_t handle, const char *buffer, std::uint32_t length)
{
    EventLog::Entry entry{code, handle, {}};
    if (buffer)
        entry.data.assign(reinterpret_cast<const std::uint8_t *>(buffer),
                          reinterpret_cast<const std::uint8_t *>(buffer) + length);
    std::lock_guard lock(g_events.mutex);
    g_events.entries.push_back(std::move(entry));
    g_events.changed.notify_all();
    return 1;
}

std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::uint32_t le32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24);
}

class VardaSdkTest : public ::testing::Test {
protected:
    static constexpr int kDevices = 4;

    void SetUp() override
    {
        char dir[] = "/tmp/vardasdk-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        for (int i = 0; i < kDevices; ++i) {
            devsim::SimDevice d;
            d.family = devsim::Family::Sdk;
            d.mac = {0x02, 0x4B, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(i + 1)};
            d.ip = kLoopback;
            d.port = freePort();
            d.user = kUser;
            d.password = kPassword;
            d.name = "Camera " + std::to_string(i + 1);
            m_fleet.devices.push_back(d);
        }
        m_server = std::make_unique<devsim::SdkServer>(m_fleet, m_control);
        std::string error;
        ASSERT_TRUE(m_control.start(m_dir + "/control", error)) << error;
        ASSERT_TRUE(m_server->start("127.0.0.1", error)) << error;
        ASSERT_NE(QZ_SDVR_SetConnectTime(kWaitMs, 1), 0);
        ASSERT_NE(QZ_SDVR_Init(), 0);
        g_events.clear();
        QZ_SDVR_SetDVRMessCallBack_EX_Nvs(recordEvent);
    }

    void TearDown() override
    {
        QZ_SDVR_SetDVRMessCallBack_EX_Nvs(nullptr);
        QZ_SDVR_Cleanup();
        m_server.reset();
        m_control.stop();
        ::unlink((m_dir + "/control").c_str());
        ::rmdir(m_dir.c_str());
    }

    std::uint16_t port(int device) { return m_fleet.devices[static_cast<std::size_t>(device)].port; }
    std::string device(int device) { return "127.0.0.1:" + std::to_string(port(device)); }

    std::int32_t login(int device, const char *password = kPassword, std::vector<std::uint8_t> *info = nullptr)
    {
        std::vector<std::uint8_t> record(QZ_DEVICE_INFO_SIZE, 0xEE);
        const std::int32_t handle = QZ_SDVR_Login_Ex_Nvs("127.0.0.1", port(device), kUser, password, record.data());
        if (info)
            *info = record;
        return handle;
    }

    /// One request on the control socket; returns the reply's first line ("ok ..." / "error ...").
    std::string control(const std::string &line)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/control", m_dir.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return "connect failed";
        }
        const std::string request = line + "\n";
        [[maybe_unused]] const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[512];
        while (reply.find("\n\n") == std::string::npos) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return reply.substr(0, reply.find('\n'));
    }

    /// A barrier on the event thread: an alarm on `device` is delivered after anything queued before it.
    void flushEvents(int deviceIndex)
    {
        const std::int32_t handle = login(deviceIndex);
        ASSERT_GT(handle, 0);
        ASSERT_EQ(control("sdk-alarm " + device(deviceIndex) + " 2"), "ok sent 1");
        ASSERT_TRUE(g_events.waitFor(SDK_EVENT_ALARM, handle));
        QZ_SDVR_Logout(handle);
    }

    std::string m_dir;
    devsim::Fleet m_fleet;
    devsim::ControlServer m_control;
    std::unique_ptr<devsim::SdkServer> m_server;
};

TEST_F(VardaSdkTest, LoginFillsDeviceInfo)
{
    std::vector<std::uint8_t> info;
    const std::int32_t handle = login(0, kPassword, &info);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(info[QZ_DEVICE_INFO_ALARM_INPUTS], 4);
    EXPECT_STREQ(reinterpret_cast<const char *>(info.data()), "SIM024B00000001");
    EXPECT_EQ(control("sdk-get " + device(0) + " logins"), "ok active=1 total=1 denied=0 logouts=0");
    EXPECT_NE(QZ_SDVR_Logout(handle), 0);
    EXPECT_TRUE(waitUntil([&] { return control("sdk-get " + device(0) + " logins") ==
                                        "ok active=0 total=1 denied=0 logouts=1"; }));
    EXPECT_EQ(QZ_SDVR_Logout(handle), 0) << "a handle logs out once";
}

TEST_F(VardaSdkTest, LoginFailuresSayWhy)
{
    struct Row {
        const char *name;
        const char *setup; // control request before the login, or null
        const char *user;
        const char *password;
        bool closedPort;
        std::int32_t reason;
    };
    const Row rows[] = {
        {"wrong_password", nullptr, kUser, "wrong", false, QZ_LOGIN_E_DENIED},
        {"empty_password", nullptr, kUser, "", false, QZ_LOGIN_E_DENIED},
        {"wrong_user", nullptr, "root", kPassword, false, QZ_LOGIN_E_DENIED},
        {"device_refuses", "refuse-login 1", kUser, kPassword, false, QZ_LOGIN_E_REFUSED},
        {"nothing_listening", nullptr, kUser, kPassword, true, QZ_LOGIN_E_UNREACHABLE},
    };
    const std::uint16_t closedPort = freePort();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.setup) {
            ASSERT_EQ(control("sdk-set " + device(1) + " " + row.setup).substr(0, 2), "ok");
        }
        std::vector<std::uint8_t> info(QZ_DEVICE_INFO_SIZE);
        EXPECT_LE(QZ_SDVR_Login_Ex_Nvs("127.0.0.1", row.closedPort ? closedPort : port(1), row.user, row.password,
                                       info.data()),
                  0);
        EXPECT_EQ(QZ_SDVR_GetLastLoginError(), row.reason);
        control("sdk-set " + device(1) + " refuse-login 0");
    }
    EXPECT_EQ(control("sdk-get " + device(1) + " logins"), "ok active=0 total=0 denied=4 logouts=0");
    EXPECT_GT(login(1), 0) << "the device still takes a correct login";
    EXPECT_EQ(QZ_SDVR_GetLastLoginError(), QZ_LOGIN_OK);
    std::vector<std::uint8_t> info(QZ_DEVICE_INFO_SIZE);
    EXPECT_LE(QZ_SDVR_Login_Ex_Nvs("not-an-address", port(1), kUser, kPassword, info.data()), 0);
    EXPECT_EQ(QZ_SDVR_GetLastLoginError(), QZ_LOGIN_E_ARGUMENT);

    // A device that answers the login later than the wait allows.
    ASSERT_EQ(control("sdk-set " + device(2) + " login-delay-ms " + std::to_string(kWaitMs + 500)).substr(0, 2), "ok");
    EXPECT_LE(QZ_SDVR_Login_Ex_Nvs("127.0.0.1", port(2), kUser, kPassword, info.data()), 0);
    EXPECT_EQ(QZ_SDVR_GetLastLoginError(), QZ_LOGIN_E_TIMEOUT);
}

TEST_F(VardaSdkTest, LoginRejectsBadArguments)
{
    std::vector<std::uint8_t> info(QZ_DEVICE_INFO_SIZE);
    EXPECT_LE(QZ_SDVR_Login_Ex_Nvs(nullptr, port(0), kUser, kPassword, info.data()), 0);
    EXPECT_LE(QZ_SDVR_Login_Ex_Nvs("127.0.0.1", port(0), nullptr, kPassword, info.data()), 0);
    EXPECT_LE(QZ_SDVR_Login_Ex_Nvs("127.0.0.1", port(0), kUser, nullptr, info.data()), 0);
    EXPECT_LE(QZ_SDVR_Login_Ex_Nvs("127.0.0.1", port(0), kUser, kPassword, nullptr), 0);
    EXPECT_LE(QZ_SDVR_Login_Ex_Nvs("not-an-address", port(0), kUser, kPassword, info.data()), 0);
    EXPECT_LE(QZ_SDVR_Login_Ex_Nvs("127.0.0.1", port(0), std::string(65, 'u').c_str(), kPassword, info.data()), 0);
}

// A device that accepts but never answers: every try waits the full connect wait, then fails.
TEST_F(VardaSdkTest, SilentDeviceTimesLoginOutPerConnectWait)
{
    ASSERT_EQ(control("sdk-set " + device(0) + " fault no-answer"), "ok fault no-answer");
    ASSERT_NE(QZ_SDVR_SetConnectTime(150, 2), 0);
    const auto start = Clock::now();
    EXPECT_LE(login(0), 0);
    EXPECT_GE(Clock::now() - start, 2 * 140ms) << "both tries wait";
    ASSERT_NE(QZ_SDVR_SetConnectTime(kWaitMs, 1), 0);
}

TEST_F(VardaSdkTest, LoginDelayShorterThanWaitSucceedsLongerFails)
{
    ASSERT_NE(QZ_SDVR_SetConnectTime(400, 1), 0);
    ASSERT_EQ(control("sdk-set " + device(0) + " login-delay-ms 50"), "ok login-delay-ms 50");
    EXPECT_GT(login(0), 0);
    ASSERT_EQ(control("sdk-set " + device(0) + " login-delay-ms 2000"), "ok login-delay-ms 2000");
    EXPECT_LE(login(0), 0);
    ASSERT_NE(QZ_SDVR_SetConnectTime(kWaitMs, 1), 0);
}

TEST_F(VardaSdkTest, FaultsAtLoginFailWithoutHanging)
{
    ASSERT_NE(QZ_SDVR_SetConnectTime(300, 1), 0);
    for (const char *fault : {"garbage", "close-mid-frame", "no-answer"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(control("sdk-set " + device(2) + " fault " + fault).substr(0, 2), "ok");
        EXPECT_LE(login(2), 0);
    }
    ASSERT_NE(QZ_SDVR_SetConnectTime(kWaitMs, 1), 0);
}

TEST_F(VardaSdkTest, GetDeviceConfig)
{
    {
        std::lock_guard lock(m_fleet.mutex);
        m_fleet.devices[0].sdk.version1 = "V3.0.1";
        m_fleet.devices[0].sdk.version2 = " build 2501";
        m_fleet.devices[0].sdk.alarmOutputs = 3;
    }
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    std::vector<std::uint8_t> record(QZ_DEVICE_CONFIG_SIZE, 0xEE);
    std::uint32_t returned = 0;
    ASSERT_NE(QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
    EXPECT_EQ(returned, QZ_DEVICE_CONFIG_SIZE);
    EXPECT_STREQ(reinterpret_cast<const char *>(record.data() + QZ_DEVICE_CONFIG_VERSION1), "V3.0.1");
    EXPECT_STREQ(reinterpret_cast<const char *>(record.data() + QZ_DEVICE_CONFIG_VERSION2), " build 2501");
    EXPECT_EQ(record[QZ_DEVICE_CONFIG_ALARM_OUTPUTS], 3);

    EXPECT_EQ(QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE - 1, &returned, 0), 0);
    EXPECT_EQ(QZ_SDVR_GetDVRConfig(handle, 101, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
    EXPECT_EQ(QZ_SDVR_GetDVRConfig(handle + 1000, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
}

TEST_F(VardaSdkTest, SetTimeIsRecordedAndReadBack)
{
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    const std::uint8_t record[24] = {0xE8, 0x07, 0, 0, 2, 0, 0, 0, 29, 0, 0, 0, 13, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0};
    ASSERT_NE(QZ_SDVR_SetDVRConfig(handle, CFG_DEVICE_TIME, 0, record, sizeof record), 0);
    EXPECT_EQ(control("sdk-get " + device(0) + " time"), "ok 2024-02-29 13:05:09 count=1");
    std::uint8_t back[24] = {};
    std::uint32_t returned = 0;
    ASSERT_NE(QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_TIME, 0, back, sizeof back, &returned, 0), 0);
    EXPECT_EQ(returned, 24u);
    EXPECT_EQ(std::memcmp(back, record, sizeof record), 0);

    struct Row {
        const char *name;
        std::uint32_t fields[6];
        std::uint32_t size;
    };
    const Row rows[] = {
        {"month_13", {2024, 13, 1, 0, 0, 0}, 24},
        {"day_zero", {2024, 1, 0, 0, 0, 0}, 24},
        {"hour_24", {2024, 1, 1, 24, 0, 0}, 24},
        {"short_buffer", {2024, 1, 1, 0, 0, 0}, 23},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::uint8_t bad[24];
        for (int i = 0; i < 6; ++i)
            for (int b = 0; b < 4; ++b)
                bad[4 * i + b] = static_cast<std::uint8_t>(row.fields[i] >> (8 * b));
        EXPECT_EQ(QZ_SDVR_SetDVRConfig(handle, CFG_DEVICE_TIME, 0, bad, row.size), 0);
    }
    EXPECT_EQ(QZ_SDVR_SetDVRConfig(handle, CFG_DEVICE_CONFIG, 0, record, sizeof record), 0);
    EXPECT_EQ(control("sdk-get " + device(0) + " time"), "ok 2024-02-29 13:05:09 count=1");
}

TEST_F(VardaSdkTest, RestoreConfigSucceedsOrReportsRefusal)
{
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    EXPECT_NE(QZ_SDVR_RestoreConfig(handle), 0);
    ASSERT_EQ(control("sdk-set " + device(0) + " restore-fails 1"), "ok restore-fails 1");
    EXPECT_EQ(QZ_SDVR_RestoreConfig(handle), 0);
    EXPECT_EQ(control("sdk-get " + device(0) + " restore"), "ok count=2");
}

TEST_F(VardaSdkTest, SetAlarmOut)
{
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(control("sdk-set " + device(0) + " refuse-output 0"), "ok refuse-output 0");
    struct Row {
        const char *name;
        std::int32_t output;
        std::int32_t on;
        bool ok;
    };
    const Row rows[] = {
        {"second_output_on", 1, 1, true},
        {"refused_output", 0, 1, false},
        {"past_the_last_output", 2, 1, false},
        {"negative_output", -1, 1, false},
        {"second_output_off", 1, 0, true},
        {"second_output_on_again", 1, 1, true},
        {"any_nonzero_is_on", 1, 7, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QZ_SDVR_SetAlarmOut(handle, row.output, row.on) != 0, row.ok);
    }
    EXPECT_EQ(control("sdk-get " + device(0) + " alarmout"), "ok 0=0 1=1 switches=4");
}

TEST_F(VardaSdkTest, VoiceTalkStartsOnceAndStops)
{
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    EXPECT_NE(QZ_SDVR_SetVoiceEncode(handle, 0), 0);
    EXPECT_EQ(QZ_SDVR_SetVoiceEncode(handle, 7), 0);
    const std::int32_t talk = QZ_SDVR_StartVoiceCom(handle, nullptr, nullptr);
    ASSERT_GT(talk, 0);
    EXPECT_LE(QZ_SDVR_StartVoiceCom(handle, nullptr, nullptr), 0) << "one talk at a time";
    EXPECT_NE(QZ_SDVR_SetVoiceComClientVolume(talk, 0xFFFF), 0);
    EXPECT_EQ(QZ_SDVR_SetVoiceComClientVolume(talk, 0x10000), 0);
    EXPECT_EQ(QZ_SDVR_SetVoiceComClientVolume(handle, 0xFFFF), 0) << "a login handle is not a talk handle";
    EXPECT_EQ(control("sdk-get " + device(0) + " talk"), "ok active=1 starts=1 stops=0");
    EXPECT_NE(QZ_SDVR_StopVoiceCom(talk), 0);
    EXPECT_EQ(QZ_SDVR_StopVoiceCom(talk), 0);
    EXPECT_EQ(control("sdk-get " + device(0) + " talk"), "ok active=0 starts=1 stops=1");

    // A talk ends with the connection that opened it.
    ASSERT_GT(QZ_SDVR_StartVoiceCom(handle, nullptr, nullptr), 0);
    ASSERT_NE(QZ_SDVR_Logout(handle), 0);
    EXPECT_TRUE(waitUntil([&] { return control("sdk-get " + device(0) + " talk") == "ok active=0 starts=2 stops=2"; }));
}

TEST_F(VardaSdkTest, WorkStateListsTheDisks)
{
    ASSERT_EQ(control("sdk-set " + device(0) + " disk 0 30436 100 2"), "ok disk 0 30436 100 2");
    ASSERT_EQ(control("sdk-set " + device(0) + " disk 1 0 0 3"), "ok disk 1 0 0 3");
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    std::vector<std::uint8_t> record(QZ_WORK_STATE_SIZE, 0xEE);
    ASSERT_NE(QZ_SDVR_GetDVRWorkState_Nvs(handle, record.data()), 0);
    const std::uint8_t *disks = record.data() + QZ_WORK_STATE_DISKS;
    EXPECT_EQ(le32(disks), 30436u);
    EXPECT_EQ(le32(disks + 4), 100u);
    EXPECT_EQ(le32(disks + 8), 2u);
    EXPECT_EQ(le32(disks + 12 + 8), 3u);
    EXPECT_EQ(le32(disks + 24), 0u) << "absent disks read as zero";
    EXPECT_EQ(QZ_SDVR_GetDVRWorkState_Nvs(handle, nullptr), 0);
    EXPECT_EQ(QZ_SDVR_GetDVRWorkState_Nvs(0, record.data()), 0);
}

struct Progress {
    bool ok = false;
    std::int32_t current = -1;
    std::int32_t percent = -1;
    std::int32_t status = -1;
};

Progress formatProgress(std::int32_t format)
{
    Progress p;
    p.ok = QZ_SDVR_GetFormatProgress(format, &p.current, &p.percent, &p.status) != 0;
    return p;
}

TEST_F(VardaSdkTest, FormatRunsToCompletionAndFreesTheDisk)
{
    ASSERT_EQ(control("sdk-set " + device(0) + " disk 0 30436 100 2"), "ok disk 0 30436 100 2");
    ASSERT_EQ(control("sdk-set " + device(0) + " format-speed 2000"), "ok format-speed 2000");
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    const std::int32_t format = QZ_SDVR_FormatDisk(handle, 0);
    ASSERT_GT(format, 0);
    Progress p;
    ASSERT_TRUE(waitUntil([&] {
        p = formatProgress(format);
        return !p.ok || p.status != 0;
    }));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.percent, 100);
    EXPECT_EQ(p.current, 0);
    std::vector<std::uint8_t> record(QZ_WORK_STATE_SIZE);
    ASSERT_NE(QZ_SDVR_GetDVRWorkState_Nvs(handle, record.data()), 0);
    EXPECT_EQ(le32(record.data() + QZ_WORK_STATE_DISKS + 4), 30436u);
    EXPECT_EQ(le32(record.data() + QZ_WORK_STATE_DISKS + 8), 0u);
    EXPECT_NE(QZ_SDVR_CloseFormatHandle(format), 0);
    EXPECT_FALSE(formatProgress(format).ok);
    EXPECT_EQ(QZ_SDVR_CloseFormatHandle(format), 0);
}

TEST_F(VardaSdkTest, FormatStallsOrFailsAsConfigured)
{
    struct Row {
        const char *name;
        const char *setting;
        std::int32_t percent;
        std::int32_t status;
    };
    const Row rows[] = {
        {"stalls_at_30", "format-stall 30", 30, 0},
        {"fails_at_40_with_status_3", "format-fail 3 40", 40, 3},
        {"fails_at_start_with_status_5", "format-fail 5 0", 0, 5},
    };
    ASSERT_EQ(control("sdk-set " + device(0) + " format-speed 2000"), "ok format-speed 2000");
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        control("sdk-set " + device(0) + " format-stall none");
        control("sdk-set " + device(0) + " format-fail none");
        ASSERT_EQ(control("sdk-set " + device(0) + " " + row.setting).substr(0, 2), "ok");
        const std::int32_t format = QZ_SDVR_FormatDisk(handle, 0);
        ASSERT_GT(format, 0);
        Progress p;
        EXPECT_TRUE(waitUntil([&] {
            p = formatProgress(format);
            return !p.ok || p.percent >= row.percent;
        }));
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.percent, row.percent);
        EXPECT_EQ(p.status, row.status);
        if (row.status == 0) {
            EXPECT_LE(QZ_SDVR_FormatDisk(handle, 0), 0) << "busy while the first format runs";
        }
        EXPECT_NE(QZ_SDVR_CloseFormatHandle(format), 0);
    }
}

TEST_F(VardaSdkTest, FormatRefusesAbsentDisks)
{
    ASSERT_EQ(control("sdk-set " + device(0) + " disk 0 0 0 3"), "ok disk 0 0 0 3");
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    EXPECT_LE(QZ_SDVR_FormatDisk(handle, 0), 0) << "no card";
    EXPECT_LE(QZ_SDVR_FormatDisk(handle, 5), 0) << "no such disk";
    EXPECT_LE(QZ_SDVR_FormatDisk(handle, -1), 0);
    EXPECT_FALSE(formatProgress(handle).ok) << "a login handle is not a format handle";
}

TEST_F(VardaSdkTest, AlarmEventCarriesOneFlagPerInput)
{
    const std::int32_t first = login(0);
    const std::int32_t other = login(1);
    ASSERT_GT(first, 0);
    ASSERT_GT(other, 0);
    ASSERT_EQ(control("sdk-alarm " + device(0) + " 1,3"), "ok sent 1");
    EventLog::Entry event;
    ASSERT_TRUE(g_events.waitFor(SDK_EVENT_ALARM, first, &event));
    ASSERT_EQ(event.data.size(), static_cast<std::size_t>(SDK_ALARM_BUFFER_SIZE));
    EXPECT_EQ(event.data[0], 1);
    EXPECT_EQ(event.data[1], 0);
    EXPECT_EQ(event.data[2], 1);
    EXPECT_EQ(event.data[3], 0);
    EXPECT_EQ(g_events.count(SDK_EVENT_ALARM, other), 0);
    EXPECT_EQ(control("sdk-alarm " + device(0) + " 5").substr(0, 5), "error") << "the device has 4 inputs";
}

TEST_F(VardaSdkTest, DropIsReportedExactlyOnce)
{
    const std::int32_t handle = login(0);
    const std::int32_t bystander = login(1);
    ASSERT_GT(handle, 0);
    ASSERT_GT(bystander, 0);
    ASSERT_EQ(control("sdk-drop " + device(0)), "ok dropped 1");
    ASSERT_TRUE(g_events.waitFor(SDK_EVENT_DISCONNECTED, handle));
    std::vector<std::uint8_t> record(QZ_DEVICE_CONFIG_SIZE);
    std::uint32_t returned = 0;
    EXPECT_EQ(QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
    EXPECT_NE(QZ_SDVR_GetDVRConfig(bystander, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
    flushEvents(2);
    EXPECT_EQ(g_events.count(SDK_EVENT_DISCONNECTED, handle), 1);
    EXPECT_EQ(g_events.count(SDK_EVENT_DISCONNECTED, bystander), 0);
    EXPECT_NE(QZ_SDVR_Logout(handle), 0) << "a lost login is still logged out to free it";
}

TEST_F(VardaSdkTest, NoDisconnectReportAfterLogout)
{
    std::vector<std::int32_t> handles;
    for (int i = 0; i < 20; ++i) {
        handles.push_back(login(i % 2));
        ASSERT_GT(handles.back(), 0);
    }
    for (std::int32_t h : handles)
        ASSERT_NE(QZ_SDVR_Logout(h), 0);
    EXPECT_EQ(control("sdk-drop " + device(0)).substr(0, 2), "ok");
    flushEvents(2);
    EXPECT_EQ(g_events.count(SDK_EVENT_DISCONNECTED), 0);
}

TEST_F(VardaSdkTest, BrokenRepliesFailTheCallWithoutHanging)
{
    struct Row {
        const char *name;
        const char *fault;
        bool lost; // the connection is given up at once
    };
    const Row rows[] = {
        {"garbage", "garbage", true},
        {"close_mid_frame", "close-mid-frame", true},
        {"no_answer", "no-answer", false},
    };
    ASSERT_NE(QZ_SDVR_SetConnectTime(300, 1), 0);
    std::vector<std::pair<std::int32_t, bool>> logins;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        control("sdk-set " + device(0) + " fault none");
        const std::int32_t handle = login(0);
        ASSERT_GT(handle, 0);
        logins.emplace_back(handle, row.lost);
        ASSERT_EQ(control("sdk-set " + device(0) + " fault " + row.fault).substr(0, 2), "ok");
        std::vector<std::uint8_t> record(QZ_WORK_STATE_SIZE);
        EXPECT_EQ(QZ_SDVR_GetDVRWorkState_Nvs(handle, record.data()), 0);
        if (row.lost) {
            EXPECT_TRUE(g_events.waitFor(SDK_EVENT_DISCONNECTED, handle));
        }
        EXPECT_LE(QZ_SDVR_StartVoiceCom(handle, nullptr, nullptr), 0);
        EXPECT_NE(QZ_SDVR_Logout(handle), 0);
    }
    control("sdk-set " + device(0) + " fault none");
    ASSERT_NE(QZ_SDVR_SetConnectTime(kWaitMs, 1), 0);
    flushEvents(0);
    for (const auto &[handle, lost] : logins)
        EXPECT_EQ(g_events.count(SDK_EVENT_DISCONNECTED, handle), lost ? 1 : 0) << handle;
}

TEST_F(VardaSdkTest, SilentDeviceIsLostAfterTheKeepAliveLimit)
{
    QZ_SDVR_Cleanup();
    ::setenv("VARDASDK_KEEPALIVE_MS", "40,300", 1);
    ASSERT_NE(QZ_SDVR_Init(), 0);
    ::unsetenv("VARDASDK_KEEPALIVE_MS");
    const std::int32_t quiet = login(0);
    const std::int32_t chatty = login(1);
    ASSERT_GT(quiet, 0);
    ASSERT_GT(chatty, 0);
    ASSERT_EQ(control("sdk-set " + device(0) + " fault no-answer"), "ok fault no-answer");
    EXPECT_TRUE(g_events.waitFor(SDK_EVENT_DISCONNECTED, quiet));
    // Pings keep the answering device's login alive over the same span.
    std::vector<std::uint8_t> record(QZ_DEVICE_CONFIG_SIZE);
    std::uint32_t returned = 0;
    EXPECT_NE(QZ_SDVR_GetDVRConfig(chatty, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
    EXPECT_EQ(g_events.count(SDK_EVENT_DISCONNECTED, chatty), 0);
}

TEST_F(VardaSdkTest, HandlesArePositiveUniqueAndNeverReused)
{
    ASSERT_EQ(control("sdk-set " + device(0) + " format-speed 0"), "ok format-speed 0");
    std::set<std::int32_t> seen;
    for (int round = 0; round < 3; ++round) {
        const std::int32_t handle = login(0);
        ASSERT_GT(handle, 0);
        EXPECT_TRUE(seen.insert(handle).second);
        const std::int32_t talk = QZ_SDVR_StartVoiceCom(handle, nullptr, nullptr);
        ASSERT_GT(talk, 0);
        EXPECT_TRUE(seen.insert(talk).second);
        const std::int32_t format = QZ_SDVR_FormatDisk(handle, 0);
        ASSERT_GT(format, 0);
        EXPECT_TRUE(seen.insert(format).second);
        EXPECT_NE(QZ_SDVR_StopVoiceCom(talk), 0);
        EXPECT_NE(QZ_SDVR_CloseFormatHandle(format), 0);
        EXPECT_NE(QZ_SDVR_Logout(handle), 0);
    }
    QZ_SDVR_Cleanup();
    ASSERT_NE(QZ_SDVR_Init(), 0);
    const std::int32_t afterRestart = login(0);
    ASSERT_GT(afterRestart, 0);
    EXPECT_TRUE(seen.insert(afterRestart).second) << "not reused across Cleanup/Init either";
}

TEST_F(VardaSdkTest, CallsOnUnknownHandlesFail)
{
    for (std::int32_t handle : {0, -1, 424242}) {
        SCOPED_TRACE(handle);
        std::vector<std::uint8_t> buffer(QZ_WORK_STATE_SIZE);
        std::uint32_t returned = 0;
        std::int32_t a = 0, b = 0, c = 0;
        EXPECT_EQ(QZ_SDVR_Logout(handle), 0);
        EXPECT_EQ(QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_CONFIG, 0, buffer.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
        EXPECT_EQ(QZ_SDVR_SetDVRConfig(handle, CFG_DEVICE_TIME, 0, buffer.data(), QZ_TIME_CONFIG_SIZE), 0);
        EXPECT_EQ(QZ_SDVR_RestoreConfig(handle), 0);
        EXPECT_EQ(QZ_SDVR_SetAlarmOut(handle, 0, 1), 0);
        EXPECT_EQ(QZ_SDVR_SetVoiceEncode(handle, 0), 0);
        EXPECT_LE(QZ_SDVR_StartVoiceCom(handle, nullptr, nullptr), 0);
        EXPECT_EQ(QZ_SDVR_SetVoiceComClientVolume(handle, 1), 0);
        EXPECT_EQ(QZ_SDVR_StopVoiceCom(handle), 0);
        EXPECT_EQ(QZ_SDVR_GetDVRWorkState_Nvs(handle, buffer.data()), 0);
        EXPECT_LE(QZ_SDVR_FormatDisk(handle, 0), 0);
        EXPECT_EQ(QZ_SDVR_GetFormatProgress(handle, &a, &b, &c), 0);
        EXPECT_EQ(QZ_SDVR_CloseFormatHandle(handle), 0);
    }
}

TEST_F(VardaSdkTest, NothingWorksBeforeInitOrAfterCleanup)
{
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    QZ_SDVR_Cleanup();
    EXPECT_TRUE(waitUntil([&] { return control("sdk-get " + device(0) + " logins").rfind("ok active=0", 0) == 0; }))
        << "cleanup closes open logins";
    EXPECT_EQ(QZ_SDVR_RestoreConfig(handle), 0);
    EXPECT_LE(login(0), 0);
    EXPECT_EQ(QZ_SDVR_SetConnectTime(0, 1), 0) << "a zero wait is refused";
    ASSERT_NE(QZ_SDVR_Init(), 0);
    EXPECT_GT(login(0), 0);
}

TEST_F(VardaSdkTest, ConcurrentLoginsFromManyThreads)
{
    constexpr int kThreads = 200;
    std::vector<std::int32_t> handles(kThreads, 0);
    std::vector<int> configs(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::vector<std::uint8_t> info(QZ_DEVICE_INFO_SIZE);
            handles[static_cast<std::size_t>(i)] =
                QZ_SDVR_Login_Ex_Nvs("127.0.0.1", port(i % kDevices), kUser, kPassword, info.data());
            std::vector<std::uint8_t> record(QZ_DEVICE_CONFIG_SIZE);
            std::uint32_t returned = 0;
            configs[static_cast<std::size_t>(i)] = QZ_SDVR_GetDVRConfig(
                handles[static_cast<std::size_t>(i)], CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0);
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::set<std::int32_t> unique;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_GT(handles[static_cast<std::size_t>(i)], 0);
        EXPECT_NE(configs[static_cast<std::size_t>(i)], 0);
        unique.insert(handles[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads));
    threads.clear();
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { EXPECT_NE(QZ_SDVR_Logout(handles[static_cast<std::size_t>(i)]), 0); });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(g_events.count(SDK_EVENT_DISCONNECTED), 0);
}

// Many logins on one thread: each ends as its own QZ_SDVR_Login_Ex_Nvs would, and they overlap.
TEST_F(VardaSdkTest, LoginManyEndsEachLoginAsAloneAndRunsThemSideBySide)
{
    ASSERT_EQ(control("sdk-set " + device(2) + " refuse-login 1").substr(0, 2), "ok");
    ASSERT_EQ(control("sdk-set " + device(3) + " login-delay-ms " + std::to_string(kWaitMs + 500)).substr(0, 2), "ok");
    const std::uint16_t closedPort = freePort();
    struct Row {
        const char *address;
        std::uint16_t port;
        const char *user;
        const char *password;
        bool config;
        std::int32_t error;
    };
    const std::string longUser(65, 'u');
    const Row rows[] = {
        {"127.0.0.1", port(0), kUser, kPassword, true, QZ_LOGIN_OK},
        {"127.0.0.1", port(0), kUser, kPassword, false, QZ_LOGIN_OK},
        {"127.0.0.1", port(1), kUser, "wrong", true, QZ_LOGIN_E_DENIED},
        {"127.0.0.1", port(2), kUser, kPassword, true, QZ_LOGIN_E_REFUSED},
        {"127.0.0.1", port(3), kUser, kPassword, true, QZ_LOGIN_E_TIMEOUT},
        {"127.0.0.1", closedPort, kUser, kPassword, true, QZ_LOGIN_E_UNREACHABLE},
        {"not-an-address", port(0), kUser, kPassword, true, QZ_LOGIN_E_ARGUMENT},
        {nullptr, port(0), kUser, kPassword, true, QZ_LOGIN_E_ARGUMENT},
        {"127.0.0.1", port(0), longUser.c_str(), kPassword, true, QZ_LOGIN_E_ARGUMENT},
        {"127.0.0.1", port(1), kUser, kPassword, true, QZ_LOGIN_OK},
    };
    constexpr std::size_t kRows = std::size(rows);
    std::vector<std::vector<std::uint8_t>> infos(kRows, std::vector<std::uint8_t>(QZ_DEVICE_INFO_SIZE, 0xEE));
    std::vector<std::vector<std::uint8_t>> configs(kRows, std::vector<std::uint8_t>(QZ_DEVICE_CONFIG_SIZE, 0xEE));
    std::vector<QZ_LOGIN_REQUEST> requests(kRows);
    for (std::size_t i = 0; i < kRows; ++i)
        requests[i] = {rows[i].address, rows[i].port, rows[i].user, rows[i].password, infos[i].data(),
                       rows[i].config ? configs[i].data() : nullptr, 0, 0, 0};
    EXPECT_EQ(QZ_SDVR_Login_Many(requests.data(), kRows), 3);

    std::vector<std::uint8_t> alone(QZ_DEVICE_INFO_SIZE);
    const std::int32_t aloneHandle = login(0, kPassword, &alone);
    ASSERT_GT(aloneHandle, 0);
    std::vector<std::uint8_t> aloneConfig(QZ_DEVICE_CONFIG_SIZE);
    std::uint32_t returned = 0;
    ASSERT_NE(QZ_SDVR_GetDVRConfig(aloneHandle, CFG_DEVICE_CONFIG, 0, aloneConfig.data(), QZ_DEVICE_CONFIG_SIZE,
                                   &returned, 0),
              0);
    std::set<std::int32_t> handles{aloneHandle};
    for (std::size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].error, rows[i].error);
        if (rows[i].error != QZ_LOGIN_OK) {
            EXPECT_EQ(requests[i].handle, -1);
            EXPECT_EQ(requests[i].configRead, 0);
            continue;
        }
        ASSERT_GT(requests[i].handle, 0);
        handles.insert(requests[i].handle);
        EXPECT_STREQ(reinterpret_cast<const char *>(infos[i].data()),
                     rows[i].port == port(0) ? "SIM024B00000001" : "SIM024B00000002");
        EXPECT_EQ(requests[i].configRead, rows[i].config ? 1 : 0);
        if (rows[i].config && rows[i].port == port(0)) {
            EXPECT_EQ(configs[i], aloneConfig) << "the record a GetDVRConfig of its own reads";
        }
        if (!rows[i].config) {
            EXPECT_EQ(configs[i], std::vector<std::uint8_t>(QZ_DEVICE_CONFIG_SIZE, 0xEE)) << "no buffer, no read";
        }
    }
    EXPECT_EQ(handles.size(), 4u) << "every login has a handle of its own";
    EXPECT_EQ(infos[0], alone) << "the same device information as a login of its own";
    EXPECT_EQ(control("sdk-get " + device(0) + " logins"), "ok active=3 total=3 denied=0 logouts=0");
    EXPECT_EQ(control("sdk-get " + device(1) + " logins"), "ok active=1 total=1 denied=1 logouts=0");

    // Logins made together live on as any other: calls work, and logout ends them.
    std::vector<std::uint8_t> work(QZ_WORK_STATE_SIZE);
    EXPECT_NE(QZ_SDVR_GetDVRWorkState_Nvs(requests[9].handle, work.data()), 0);
    for (const std::int32_t handle : handles)
        EXPECT_NE(QZ_SDVR_Logout(handle), 0);
    EXPECT_EQ(QZ_SDVR_Login_Many(nullptr, 1), 0);
    EXPECT_EQ(QZ_SDVR_Login_Many(requests.data(), 0), 0);

    // Sixty logins whose answers each take 300 ms, on one thread: one after another they would
    // take 18 s; side by side they end within a few waits.
    control("sdk-set " + device(2) + " refuse-login 0");
    for (int d = 0; d < kDevices; ++d)
        ASSERT_EQ(control("sdk-set " + device(d) + " login-delay-ms 300").substr(0, 2), "ok");
    constexpr std::size_t kMany = 60;
    std::vector<QZ_LOGIN_REQUEST> many(kMany);
    for (std::size_t i = 0; i < kMany; ++i)
        many[i] = {"127.0.0.1", port(static_cast<int>(i % kDevices)), kUser, kPassword, infos[i % kRows].data(),
                   configs[i % kRows].data(), 0, 0, 0};
    const auto start = Clock::now();
    EXPECT_EQ(QZ_SDVR_Login_Many(many.data(), kMany), static_cast<std::int32_t>(kMany));
    EXPECT_LT(Clock::now() - start, 6s);
    for (const QZ_LOGIN_REQUEST &r : many) {
        EXPECT_EQ(r.configRead, 1);
        QZ_SDVR_Logout(r.handle);
    }
    EXPECT_EQ(g_events.count(SDK_EVENT_DISCONNECTED), 0);
}

// A login whose first try meets a closed connection tries again, each try with its own wait.
TEST_F(VardaSdkTest, LoginManyRetriesEachLoginOnItsOwn)
{
    ASSERT_NE(QZ_SDVR_SetConnectTime(300, 2), 0);
    ASSERT_EQ(control("sdk-set " + device(0) + " fault no-answer"), "ok fault no-answer");
    std::vector<std::uint8_t> info0(QZ_DEVICE_INFO_SIZE), info1(QZ_DEVICE_INFO_SIZE);
    QZ_LOGIN_REQUEST requests[] = {
        {"127.0.0.1", port(0), kUser, kPassword, info0.data(), nullptr, 0, 0, 0},
        {"127.0.0.1", port(1), kUser, kPassword, info1.data(), nullptr, 0, 0, 0},
    };
    const auto start = Clock::now();
    EXPECT_EQ(QZ_SDVR_Login_Many(requests, 2), 1);
    EXPECT_GE(Clock::now() - start, 2 * 280ms) << "the silent device is given both tries";
    EXPECT_EQ(requests[0].error, QZ_LOGIN_E_TIMEOUT);
    EXPECT_EQ(requests[1].error, QZ_LOGIN_OK);
    EXPECT_EQ(control("sdk-get " + device(0) + " logins"), "ok active=0 total=0 denied=0 logouts=0");
    QZ_SDVR_Logout(requests[1].handle);
    ASSERT_NE(QZ_SDVR_SetConnectTime(kWaitMs, 1), 0);
}

// Replacing the callback waits for a running call of the old one.
std::atomic<bool> g_slowRunning{false};
std::atomic<bool> g_slowEntered{false};
std::atomic<bool> g_replacing{false};

std::int32_t slowCallback(std::int32_t, std::int32_t, const char *, std::uint32_t)
{
    g_slowRunning = true;
    g_slowEntered = true;
    while (!g_replacing)
        std::this_thread::yield();
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield(); // give the replacing thread time to block on us
    g_slowRunning = false;
    return 1;
}

TEST_F(VardaSdkTest, ReplacedCallbackIsNotRunningWhenSetReturns)
{
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(slowCallback);
    ASSERT_EQ(control("sdk-alarm " + device(0) + " 1"), "ok sent 1");
    ASSERT_TRUE(waitUntil([] { return g_slowEntered.load(); }));
    g_replacing = true;
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(recordEvent);
    EXPECT_FALSE(g_slowRunning);
    ASSERT_EQ(control("sdk-alarm " + device(0) + " 2"), "ok sent 1");
    EXPECT_TRUE(g_events.waitFor(SDK_EVENT_ALARM, handle));
}

TEST_F(VardaSdkTest, ControlVerbsRejectBadRequests)
{
    const struct {
        const char *name;
        std::string request;
    } rows[] = {
        {"unknown_device", "sdk-get 127.0.0.9 time"},
        {"bad_address", "sdk-get 300.1.1.1 time"},
        {"bad_port", "sdk-get 127.0.0.1:70000 time"},
        {"unknown_get_field", "sdk-get " + device(0) + " colour"},
        {"unknown_set_field", "sdk-set " + device(0) + " colour red"},
        {"unknown_fault", "sdk-set " + device(0) + " fault sometimes"},
        {"format_fail_status_1", "sdk-set " + device(0) + " format-fail 1 50"},
        {"disk_with_gap", "sdk-set " + device(0) + " disk 5 100 10 0"},
        {"free_above_capacity", "sdk-set " + device(0) + " disk 0 100 200 0"},
        {"alarm_without_inputs", "sdk-alarm " + device(0)},
        {"alarm_input_zero", "sdk-alarm " + device(0) + " 0"},
        {"drop_without_device", "sdk-drop"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(control(row.request).substr(0, 6), "error ");
    }
}

// ---- Events while no callback is set ----

/// A request whose reply has come back: everything the device sent on that connection before
/// the reply has been read by the event thread.
void barrier(std::int32_t handle)
{
    std::vector<std::uint8_t> record(QZ_DEVICE_CONFIG_SIZE);
    std::uint32_t returned = 0;
    ASSERT_NE(QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
}

TEST_F(VardaSdkTest, EventsWithoutACallbackWaitForOne)
{
    const std::int32_t alarmed = login(0);
    const std::int32_t dropped = login(1);
    ASSERT_GT(alarmed, 0);
    ASSERT_GT(dropped, 0);
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(nullptr);
    ASSERT_EQ(control("sdk-alarm " + device(0) + " 2"), "ok sent 1");
    barrier(alarmed);
    ASSERT_EQ(control("sdk-drop " + device(1)), "ok dropped 1");
    std::vector<std::uint8_t> record(QZ_DEVICE_CONFIG_SIZE);
    std::uint32_t returned = 0;
    ASSERT_TRUE(waitUntil([&] {
        return QZ_SDVR_GetDVRConfig(dropped, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0) == 0;
    })) << "the loss is noticed";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(g_events.count(SDK_EVENT_ALARM) + g_events.count(SDK_EVENT_DISCONNECTED), 0);

    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(recordEvent);
    // Delivered by the time the callback is set: no wait here.
    EventLog::Entry alarm;
    ASSERT_TRUE(g_events.waitFor(SDK_EVENT_ALARM, alarmed, &alarm, 0ms));
    ASSERT_EQ(alarm.data.size(), static_cast<std::size_t>(SDK_ALARM_BUFFER_SIZE));
    EXPECT_EQ(alarm.data[1], 1);
    EXPECT_TRUE(g_events.waitFor(SDK_EVENT_DISCONNECTED, dropped, nullptr, 0ms));
    flushEvents(2);
    EXPECT_EQ(g_events.count(SDK_EVENT_ALARM, alarmed), 1);
    EXPECT_EQ(g_events.count(SDK_EVENT_DISCONNECTED, dropped), 1) << "still reported once";
}

TEST_F(VardaSdkTest, HeldAlarmsAreBoundedButLoseNoInput)
{
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(nullptr);
    ASSERT_EQ(control("sdk-alarm " + device(0) + " 1"), "ok sent 1");
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(control("sdk-alarm " + device(0) + " 2"), "ok sent 1");
    ASSERT_EQ(control("sdk-alarm " + device(0) + " 3"), "ok sent 1");
    barrier(handle);
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(recordEvent);
    flushEvents(2);
    std::lock_guard lock(g_events.mutex);
    std::vector<std::uint8_t> seen(4, 0);
    std::vector<std::uint8_t> last;
    int count = 0;
    for (const EventLog::Entry &e : g_events.entries) {
        if (e.code != SDK_EVENT_ALARM || e.handle != handle)
            continue;
        ++count;
        for (std::size_t i = 0; i < seen.size(); ++i)
            seen[i] |= e.data[i];
        last = e.data;
    }
    EXPECT_GE(count, 2);
    EXPECT_LE(count, 64) << "held alarms of one login are merged past a bound";
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 1, 1, 0})) << "no input's alarm is lost";
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last[2], 1) << "the latest alarm comes last";
}

TEST_F(VardaSdkTest, HeldEventsOfALoginLoggedOutMeanwhileAreDropped)
{
    const std::int32_t handle = login(0);
    ASSERT_GT(handle, 0);
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(nullptr);
    ASSERT_EQ(control("sdk-alarm " + device(0) + " 1"), "ok sent 1");
    barrier(handle);
    ASSERT_NE(QZ_SDVR_Logout(handle), 0);
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(recordEvent);
    flushEvents(2);
    EXPECT_EQ(g_events.count(SDK_EVENT_ALARM, handle), 0);
}

// ---- A format across a relogin ----

TEST_F(VardaSdkTest, FormatHandleFollowsItsDeviceAcrossARelogin)
{
    ASSERT_EQ(control("sdk-set " + device(0) + " format-speed 40"), "ok format-speed 40");
    const std::int32_t first = login(0);
    ASSERT_GT(first, 0);
    const std::int32_t format = QZ_SDVR_FormatDisk(first, 0);
    ASSERT_GT(format, 0);
    ASSERT_TRUE(formatProgress(format).ok);

    ASSERT_EQ(control("sdk-drop " + device(0)), "ok dropped 1");
    ASSERT_TRUE(g_events.waitFor(SDK_EVENT_DISCONNECTED, first));
    Progress p = formatProgress(format);
    EXPECT_FALSE(p.ok) << "no connection to ask: a failure, not a percentage";
    ASSERT_NE(QZ_SDVR_Logout(first), 0);
    EXPECT_FALSE(formatProgress(format).ok);

    const std::int32_t other = login(1);
    ASSERT_GT(other, 0);
    EXPECT_FALSE(formatProgress(format).ok) << "another device's login does not serve the job";

    const std::int32_t again = login(0);
    ASSERT_GT(again, 0);
    ASSERT_TRUE(waitUntil([&] {
        p = formatProgress(format);
        return !p.ok || p.status != 0;
    }, 10s));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.percent, 100);
    EXPECT_NE(QZ_SDVR_CloseFormatHandle(format), 0);
    EXPECT_EQ(control("sdk-get " + device(0) + " format"), "ok active=0") << "the close reached the device";
}

// ---- Wire details, against a device written from the protocol text ----

/// One scripted device connection on 127.0.0.1 served by a thread.
class RawDevice {
public:
    struct Frame {
        std::uint8_t type = 0;
        std::uint32_t seq = 0;
        std::vector<std::uint8_t> payload;
    };

    RawDevice()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(kLoopback);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listen, 4);
        socklen_t length = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~RawDevice()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }

    /// Accepts one connection, logs the client in (user kUser, password kPassword), sends
    /// `afterLogin` in the same write as the login reply, then answers every request with Ok and
    /// the bodies the library decodes, recording each request, until the client closes.
    void serve(std::vector<std::uint8_t> afterLogin = {})
    {
        m_thread = std::thread([this, afterLogin] {
            pollfd pfd{m_listen, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0)
                return;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            vardasdk::wire::Nonce nonce{};
            vardasdk::auth::randomNonce(nonce);
            std::vector<std::uint8_t> out;
            vardasdk::wire::appendFrame(out, 0x01, 0, vardasdk::wire::encodeNonce(nonce));
            send(fd, out);
            std::vector<std::uint8_t> in;
            Frame frame;
            if (read(fd, in, frame)) {
                record(frame);
                vardasdk::wire::LoginRequest request;
                vardasdk::wire::decodeLoginRequest(frame.payload.data(), frame.payload.size(), request);
                vardasdk::wire::LoginReply reply;
                reply.proof = vardasdk::auth::deviceProof(kPassword, nonce, request.clientNonce);
                reply.serial = "RAW-1";
                reply.alarmInputs = 4;
                out.clear();
                vardasdk::wire::appendFrame(out, 0x82, frame.seq,
                                            vardasdk::wire::makeReply(vardasdk::wire::ResultCode::Ok,
                                                                      vardasdk::wire::encodeLoginReply(reply)));
                out.insert(out.end(), afterLogin.begin(), afterLogin.end());
                send(fd, out);
                while (read(fd, in, frame)) {
                    record(frame);
                    std::vector<std::uint8_t> body;
                    if (frame.type == 0x10)
                        body = vardasdk::wire::encodeDeviceConfig({});
                    else if (frame.type == 0x11)
                        body = vardasdk::wire::encodeTime({2026, 1, 2, 3, 4, 5});
                    out.clear();
                    vardasdk::wire::appendFrame(out, static_cast<std::uint8_t>(frame.type | 0x80), frame.seq,
                                                vardasdk::wire::makeReply(vardasdk::wire::ResultCode::Ok, body));
                    send(fd, out);
                }
            }
            ::close(fd);
        });
    }

    std::vector<Frame> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    std::uint16_t port = 0;

private:
    static void send(int fd, const std::vector<std::uint8_t> &data)
    {
        [[maybe_unused]] const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    }
    static bool read(int fd, std::vector<std::uint8_t> &in, Frame &out)
    {
        for (;;) {
            vardasdk::wire::FrameView view;
            std::size_t consumed = 0;
            const auto status = vardasdk::wire::parseFrame(in.data(), in.size(), view, consumed);
            if (status == vardasdk::wire::FrameStatus::Ok) {
                out.type = view.type;
                out.seq = view.seq;
                out.payload.assign(view.payload, view.payload + view.length);
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(consumed));
                return true;
            }
            if (status != vardasdk::wire::FrameStatus::NeedMore)
                return false;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0)
                return false;
            std::uint8_t chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            in.insert(in.end(), chunk, chunk + n);
        }
    }
    void record(const Frame &frame)
    {
        std::lock_guard lock(m_mutex);
        m_received.push_back(frame);
    }

    int m_listen = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Frame> m_received;
};

/// An alarm frame as a device pushes it, with the given input flags.
std::vector<std::uint8_t> alarmPush(std::vector<std::uint8_t> flags)
{
    vardasdk::wire::AlarmEvent alarm;
    alarm.flags = std::move(flags);
    std::vector<std::uint8_t> push;
    vardasdk::wire::appendFrame(push, 0x41, 0, vardasdk::wire::encodeAlarmEvent(alarm));
    return push;
}

/// The device saw the login, GetConfig, GetTime and the logout, numbered 1 to 4.
void expectRequestsCountUp(RawDevice &raw)
{
    ASSERT_TRUE(waitUntil([&] { return raw.received().size() >= 4; }));
    const std::vector<RawDevice::Frame> frames = raw.received();
    const std::pair<std::uint8_t, std::uint32_t> expected[] = {{0x02, 1}, {0x10, 2}, {0x11, 3}, {0x04, 4}};
    ASSERT_EQ(frames.size(), std::size(expected));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].type, expected[i].first) << i;
        EXPECT_EQ(frames[i].seq, expected[i].second) << i;
    }
}

TEST_F(VardaSdkTest, RequestsCountUpFromTheLogin)
{
    RawDevice raw;
    raw.serve();
    std::vector<std::uint8_t> info(QZ_DEVICE_INFO_SIZE);
    const std::int32_t handle = QZ_SDVR_Login_Ex_Nvs("127.0.0.1", raw.port, kUser, kPassword, info.data());
    ASSERT_GT(handle, 0);
    std::vector<std::uint8_t> record(QZ_DEVICE_CONFIG_SIZE);
    std::uint32_t returned = 0;
    ASSERT_NE(QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_CONFIG, 0, record.data(), QZ_DEVICE_CONFIG_SIZE, &returned, 0), 0);
    ASSERT_NE(QZ_SDVR_GetDVRConfig(handle, CFG_DEVICE_TIME, 0, record.data(), QZ_TIME_CONFIG_SIZE, &returned, 0), 0);
    ASSERT_NE(QZ_SDVR_Logout(handle), 0);
    expectRequestsCountUp(raw);
}

TEST_F(VardaSdkTest, AlarmSentWithTheLoginReplyIsDeliveredAtOnce)
{
    RawDevice raw;
    raw.serve(alarmPush({0, 1, 0, 0}));
    std::vector<std::uint8_t> info(QZ_DEVICE_INFO_SIZE);
    const std::int32_t handle = QZ_SDVR_Login_Ex_Nvs("127.0.0.1", raw.port, kUser, kPassword, info.data());
    ASSERT_GT(handle, 0);
    // Well within the keep-alive period: the alarm does not wait for the next bytes to arrive.
    EventLog::Entry event;
    ASSERT_TRUE(g_events.waitFor(SDK_EVENT_ALARM, handle, &event, 2s));
    EXPECT_EQ(event.data[1], 1);
    QZ_SDVR_Logout(handle);
}

// A login made with others reads its record on the login's own connection: the requests still
// count up from the login, and an alarm the device pushes before the record reaches the callback.
TEST_F(VardaSdkTest, LoginManyReadsTheRecordInTurnAndKeepsWhatCameBeforeIt)
{
    RawDevice raw;
    raw.serve(alarmPush({0, 0, 1, 0}));
    std::vector<std::uint8_t> info(QZ_DEVICE_INFO_SIZE);
    std::vector<std::uint8_t> config(QZ_DEVICE_CONFIG_SIZE, 0xEE);
    QZ_LOGIN_REQUEST request{"127.0.0.1", raw.port, kUser, kPassword, info.data(), config.data(), 0, 0, 0};
    ASSERT_EQ(QZ_SDVR_Login_Many(&request, 1), 1);
    EXPECT_EQ(request.configRead, 1);
    EXPECT_EQ(config[QZ_DEVICE_CONFIG_ALARM_OUTPUTS], 0) << "the record is filled, not left as it was";
    EventLog::Entry event;
    ASSERT_TRUE(g_events.waitFor(SDK_EVENT_ALARM, request.handle, &event, 2s));
    EXPECT_EQ(event.data[2], 1);
    std::vector<std::uint8_t> time(QZ_TIME_CONFIG_SIZE);
    std::uint32_t returned = 0;
    ASSERT_NE(QZ_SDVR_GetDVRConfig(request.handle, CFG_DEVICE_TIME, 0, time.data(), QZ_TIME_CONFIG_SIZE, &returned, 0), 0);
    ASSERT_NE(QZ_SDVR_Logout(request.handle), 0);
    expectRequestsCountUp(raw);
}

} // namespace

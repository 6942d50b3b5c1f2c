// End-to-end tests of the C interface against the simulated fleet's server, in-process, on
// loopback only: discovery goes to 127.0.0.1 (PELT_DISCOVERY_ADDRESS) and every device address
// is in 127/8, where the server listens on each device's own address.

#include <peltnetprotocol.h>

#include "control_server.h"
#include "fleet.h"
#include "net_server.h"

#include "peltnetprotocol/src/auth.h"
#include "peltnetprotocol/src/wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Tells search posts from loss notices. Recorder reads wParam as a PeltSearchResult pointer for
// this number and no other, so it must stay different from kLostMessage.
constexpr std::uint32_t kSearchMessage = 0x591;
constexpr std::uint32_t kLostMessage = 0x592;
// Upper limit for the condition waits and polling loops. A wait ends as soon as its condition
// holds, so a passing test does not spend the full 5 s.
constexpr auto kWait = 5s;

struct Posted {
    std::uint32_t message;
    // Depends on the message: a pointer to the search record for kSearchMessage, the session
    // handle for kLostMessage.
    std::uintptr_t wParam;
    std::intptr_t lParam;
    std::string description; ///< a search record's text, copied when it was posted
};

/// A notify target that records every posted message.
class Recorder {
public:
    // The target holds a raw pointer to this object, so the Recorder must stay in place and
    // outlive any library activity that may still post to it.
    Recorder() : m_target{&Recorder::post, this} {}
    PeltWindow window() { return &m_target; }

    // `done` runs with m_mutex held, so it may look only at the vector it is given. Calling
    // posted(), count() or descriptions() from it would lock the same non-recursive mutex again.
    // Messages posted before the call count too, and the result is false when kWait runs out
    // first.
    bool waitFor(const std::function<bool(const std::vector<Posted> &)> &done)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return done(m_posted); });
    }
    // Returns a copy, so the caller can walk through it without the lock while further messages
    // arrive.
    std::vector<Posted> posted()
    {
        std::lock_guard lock(m_mutex);
        return m_posted;
    }
    /// Description texts of every search record posted so far.
    std::vector<std::string> descriptions()
    {
        std::vector<std::string> out;
        for (const Posted &p : posted()) {
            if (p.message == kSearchMessage)
                out.push_back(p.description);
        }
        return out;
    }
    // Looks at the whole history of this Recorder, not just at the latest search, so after several
    // searches `match` has to be specific enough not to fit an older record.
    bool waitForDescription(const std::function<bool(const std::string &)> &match)
    {
        return waitFor([&](const std::vector<Posted> &posted) {
            for (const Posted &p : posted) {
                if (p.message == kSearchMessage && match(p.description))
                    return true;
            }
            return false;
        });
    }
    int count(std::uint32_t message, std::uintptr_t wParam) { return countIn(posted(), message, wParam); }
    // Static and lock-free, which makes it usable inside a waitFor predicate, where count() would
    // deadlock.
    static int countIn(const std::vector<Posted> &posted, std::uint32_t message, std::uintptr_t wParam)
    {
        int n = 0;
        for (const Posted &p : posted)
            n += p.message == message && p.wParam == wParam;
        return n;
    }

private:
    // The target carries a plain function pointer plus a context, so this has to be static; the
    // context is the `this` stored by the constructor.
    static void post(void *context, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
    {
        auto *self = static_cast<Recorder *>(context);
        {
            std::lock_guard lock(self->m_mutex);
            // A record stays valid only until the next search starts: copy it now, as an
            // application must.
            std::string description;
            // For other messages wParam is a handle and not a record, so reading a description
            // through it would touch memory that is no PeltSearchResult.
            if (message == kSearchMessage)
                description = reinterpret_cast<const PeltSearchResult *>(wParam)->description;
            self->m_posted.push_back({message, wParam, lParam, std::move(description)});
        }
        // Notifies after the lock is released, so a woken waiter does not run straight into a
        // mutex that is still held.
        self->m_changed.notify_all();
    }

    PeltNotifyTarget m_target;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Posted> m_posted;
};

/// Records event callbacks.
struct EventLog {
    // Guards `codes`, which the callback fills while the test thread waits or takes a snapshot.
    // The tests keep the log as a local variable and hand its address to the library, so the
    // session must be logged out before the log goes out of scope.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::intptr_t> codes;

    // `user` is the pointer given to NetSetEventCallback. Only the code is kept; the other
    // arguments are ignored.
    static std::int32_t callback(std::intptr_t, std::intptr_t code, std::intptr_t, std::intptr_t, void *user)
    {
        auto *self = static_cast<EventLog *>(user);
        {
            std::lock_guard lock(self->mutex);
            self->codes.push_back(code);
        }
        self->changed.notify_all();
        return 0;
    }
    // Waits for at least n codes, so surplus events do not show here; a test that needs the exact
    // sequence compares snapshot() afterwards.
    bool waitForCount(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return codes.size() >= n; });
    }
    std::vector<std::intptr_t> snapshot()
    {
        std::lock_guard lock(mutex);
        return codes;
    }
};

/// A TCP port nothing listens on right now (the kernel's pick, released again).
std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port makes bind pick a free port, and getsockname then reads back which one
    // it was. The socket never listens, so a connection to the port is refused after the close.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// A loopback listener driven by the test: accepts one connection and runs `script` on it.
class ScriptedDevice {
public:
    // Binding and listening are finished before the constructor returns, so port() is valid and a
    // client can connect at once, even before the thread reaches accept. With an empty script no
    // thread starts and nothing is accepted.
    explicit ScriptedDevice(std::function<void(int)> script) : m_script(std::move(script))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listen, 4);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        if (m_script) {
            m_thread = std::thread([this] {
                // Accepts a single connection; any later one would stay in the backlog unanswered.
                const int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd >= 0) {
                    // The script borrows the descriptor and must not close it. Returning from the
                    // script closes the connection, which is how the tests play a device that
                    // hangs up.
                    m_script(fd);
                    ::close(fd);
                }
            });
        }
    }
    // The shutdown wakes a thread still blocked in accept, for instance when the library never
    // connected; without it the join would hang. The join also waits for a running script, so
    // scripts must end by themselves, as the one reading until the peer closes does. The
    // descriptor is closed last because the thread uses it until then.
    ~ScriptedDevice()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    std::uint16_t port() const { return m_port; }

private:
    std::function<void(int)> m_script;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

/// A bare client of the session protocol, for what the library never sends: it writes frames as
/// given and reads what the device answers.
class RawClient {
public:
    // The payload excludes the header bytes, so its size equals header.length.
    struct Frame {
        pelt::wire::FrameHeader header;
        pelt::wire::Bytes payload;
    };

    // `ip` is in host byte order; the default is 127.0.0.1. A failed connect is not reported here
    // but kept for connected(), which the tests check where it matters.
    explicit RawClient(std::uint16_t port, std::uint32_t ip = 0x7F000001u)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(ip);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    // A copy would own the same descriptor and close it a second time.
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return m_connected; }

    bool send(pelt::wire::MessageType type, std::uint32_t seq, const pelt::wire::Bytes &payload)
    {
        const pelt::wire::Bytes frame = pelt::wire::encodeFrame(type, pelt::wire::Status::Ok, seq, payload);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process. A partial write counts as failure.
        return ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }

    /// The next whole frame within `limit`; nothing when the device closed or stayed quiet.
    std::optional<Frame> receive(std::chrono::milliseconds limit = 2s)
    {
        // The deadline is fixed once, so a frame arriving in many small pieces cannot stretch the
        // wait beyond `limit`.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pelt::wire::FrameHeader header;
            pelt::wire::DecodeError error = pelt::wire::DecodeError::None;
            // Scans the buffer before reading, because one recv may have delivered several frames;
            // the next one is then returned without touching the socket.
            const auto scan = pelt::wire::scanFrame(m_in, header, error);
            if (scan == pelt::wire::FrameScan::Malformed)
                return std::nullopt;
            if (scan == pelt::wire::FrameScan::Complete) {
                // `begin` points just past the header. For a challenge with a 12-byte header and a
                // 16-byte payload, bytes 12 to 27 are copied and the first 28 are erased; whatever
                // follows stays for the next call.
                const auto begin = m_in.begin() + static_cast<std::ptrdiff_t>(pelt::wire::kFrameHeaderSize);
                Frame frame{header, pelt::wire::Bytes(begin, begin + header.length)};
                m_in.erase(m_in.begin(), begin + header.length);
                return frame;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    /// True when the device closes the connection within `limit` (anything it sends first is
    /// read and dropped).
    bool closedWithin(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // fill returns false on a timeout as well as on a close, so the loop's end alone proves
        // nothing; m_closed tells the two apart. A receive error such as a reset also counts as
        // closed.
        while (fill(deadline))
            m_in.clear();
        return m_closed;
    }

    /// LoginStart and LoginProof; true when the device accepts.
    bool login(const std::string &user, const std::string &password)
    {
        // Follows the library's own handshake in two steps: send a client nonce, receive the
        // device's nonce, then send a proof computed over both. The sequence numbers 1 and 2 are
        // used up here, so a test that goes on with the connection continues from 3.
        pelt::wire::LoginStart start;
        start.stream = "1/cif";
        start.user = user;
        if (!pelt::auth::randomNonce(start.clientNonce) ||
            !send(pelt::wire::MessageType::LoginStart, 1, pelt::wire::encodeLoginStart(start)))
            return false;
        const auto challenge = receive();
        pelt::wire::Nonce deviceNonce{};
        // The status is checked before decoding, since a refusal need not carry a nonce.
        if (!challenge || challenge->header.status != 0 ||
            pelt::wire::decodeChallenge(challenge->payload, deviceNonce) != pelt::wire::DecodeError::None)
            return false;
        // The password goes into the computation but not into a frame. Both nonces take part, so
        // the proof fits this one exchange.
        const auto proof =
            pelt::auth::proof(pelt::auth::Role::Client, password, user, start.clientNonce, deviceNonce);
        if (!proof || !send(pelt::wire::MessageType::LoginProof, 2, pelt::wire::encodeProof(*proof)))
            return false;
        const auto answer = receive();
        // Looks at the status alone; the payload of the device's answer is not examined.
        return answer && answer->header.status == 0;
    }

private:
    /// Reads what is there, waiting until `deadline`; false on close, error or timeout.
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        // Rounds up so that a remainder of, say, 0.4 ms becomes 1 ms. Truncated to 0 it would be
        // taken for an expired deadline and the wait would end early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error; both end the connection for this
        // client and are remembered in m_closed.
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_in.insert(m_in.end(), buffer, buffer + n);
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    // Bytes received but not yet consumed. receive() removes whole frames, so between calls the
    // buffer starts at a frame header.
    pelt::wire::Bytes m_in;
};

/// "YYYY-MM-DD hh:mm:ss"
bool isUtcTimeText(const std::string &text)
{
    // 'd' stands for any digit, everything else for itself. The array includes the terminating
    // zero, hence the minus one: 20 - 1 = 19 characters. Only the shape is checked, so "2024-99-99
    // 99:99:99" would pass.
    static constexpr char kPattern[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof kPattern - 1)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i])
            return false;
    }
    return true;
}

// Takes ints so that values above 127, such as 0x81, can be listed without a narrowing error where
// char is signed. Zero bytes are kept, which a string built from a C literal would cut off.
std::string bytesText(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// Sets up two simulated devices, a running server and an initialised library for each test.
// Discovery and logins go through real sockets, while control() changes and reads the devices
// directly, so a test can check the effect of a library call from the other side.
class PeltNetProtocolTest : public ::testing::Test {
protected:
    static constexpr const char *kPasswordA = "test-secret-a";

    // The environment is written before NetProtocolInit because the library reads it there.
    // Overwriting is on, so a timer shortened by an earlier test in the same process is put back
    // to its normal value.
    void SetUp() override
    {
        ::setenv("PELT_DISCOVERY_ADDRESS", "127.0.0.1", 1);
        ::setenv("PELT_KEEPALIVE_MS", "1500", 1);
        ::setenv("PELT_REPLY_TIMEOUT_MS", "3000", 1);
        ::setenv("PELT_CONNECT_TIMEOUT_MS", "2000", 1);

        m_portA = freePort();
        m_portB = freePort();
        addDevice("cam-a", 0x7F000001u, m_portA, 0x0A, kPasswordA);
        addDevice("cam-b", 0x7F000002u, m_portB, 0x0B, "test-secret-b");

        m_server = std::make_unique<devsim::NetServer>(m_fleet, m_control);
        // Port 0 leaves the choice to the system. The actual number is known only after start(),
        // so PELT_DISCOVERY_PORT is set after that and still before NetProtocolInit.
        m_server->setDiscoveryPort(0);
        std::string error;
        ASSERT_TRUE(m_server->start("127.0.0.1", error)) << error;
        ::setenv("PELT_DISCOVERY_PORT", std::to_string(m_server->discoveryPort()).c_str(), 1);
        ASSERT_EQ(NetProtocolInit(), 0);
    }

    void TearDown() override
    {
        // The library goes first, while the server and m_window still exist, so nothing it posts
        // while shutting down can reach a destroyed Recorder. Tests that already called
        // NetProtocolCleanup are fine, since a repeated call is accepted.
        NetProtocolCleanup();
        m_server->stop();
    }

    void addDevice(const std::string &name, std::uint32_t ip, std::uint16_t port, std::uint8_t macLast,
                   const std::string &password)
    {
        devsim::SimDevice d;
        d.family = devsim::Family::Net;
        d.name = name;
        d.ip = ip;
        d.mask = 0xFF000000u;
        d.gateway = 0x7F0000FEu;
        d.port = port;
        d.mac = {0x02, 0x4B, 0x00, 0x00, 0x00, macLast};
        d.user = "admin";
        d.password = password;
        // Needs no lock because the server is not running yet. Once it is, changes to the fleet
        // have to hold m_fleet.mutex.
        m_fleet.devices.push_back(d);
    }

    /// The status line of a control verb, e.g. "ok 1 sent".
    std::string control(const std::string &line)
    {
        const std::string reply = m_control.handleLine(line);
        // Without a line break find returns npos, and substr then yields the whole reply.
        return reply.substr(0, reply.find('\n'));
    }

    // Port 0 means cam-a's port, because a default argument cannot name a non-static member. Port
    // 0 itself therefore cannot be tried through this helper. The checks are non-fatal, so after a
    // failed login the caller goes on with a null session.
    PeltSession login(const char *address = "127.0.0.1", int port = 0, const char *password = kPasswordA)
    {
        PeltSession session = nullptr;
        const int32_t result = NetLogin(address, "1/cif", port == 0 ? m_portA : port, 1, "admin", password,
                                        m_window.window(), m_window.window(), &session);
        EXPECT_EQ(result, 0);
        EXPECT_NE(session, nullptr);
        return session;
    }

    /// Re-reads the environment: for tests that shorten a timer.
    void restartLibrary()
    {
        // Sessions opened before this point become unknown, so call it before logging in. The
        // server keeps running, and its discovery port stays in the environment.
        NetProtocolCleanup();
        ASSERT_EQ(NetProtocolInit(), 0);
    }

    // Declared before m_server, as is m_control, so both are destroyed after the server that was
    // constructed with them.
    devsim::Fleet m_fleet;
    devsim::ControlServer m_control;
    std::unique_ptr<devsim::NetServer> m_server;
    std::uint16_t m_portA = 0;
    std::uint16_t m_portB = 0;
    Recorder m_window;
};

// ---- discovery -------------------------------------------------------------------------------

TEST_F(PeltNetProtocolTest, SearchPostsEveryDeviceWithItsDescription)
{
    ASSERT_EQ(NetSearch(1, m_window.window(), kSearchMessage), 0);
    // A device is posted once per search, so two records mean that both devices have answered.
    ASSERT_TRUE(m_window.waitFor([](const std::vector<Posted> &p) { return p.size() >= 2; }));
    ASSERT_EQ(NetSearch(0, m_window.window(), kSearchMessage), 0);

    // Ends at the DEVICE-TIME key because the time itself varies; the rest of the text is checked
    // for its shape. DEVICE-ID is the MAC without colons: 02:4B:00:00:00:0A becomes 024B0000000A.
    const std::string expectedA = "DEVICE-NAME:cam-aDEVICE-CONFIG:1DEVICE-DEVTYPE:IPC-N200DEVICE-UPDATE:0"
                                  "DEVICE-JCPVER:JCP-1.0DEVICE-CHANNELS:1DEVICE-MODE:0DEVICE-RTSPPORT:" +
                                  std::to_string(m_portA) +
                                  "DEVICE-WEBPORT:80DEVICE-ID:024B0000000ADEVICE-VERKERNEL:3.10.14"
                                  "DEVICE-VERSERVER:V5.2.0DEVICE-VERWEB:W1.4.3DEVICE-NETTYPE:STATIC"
                                  "DEVICE-IP:127.0.0.1DEVICE-SUBMASK:255.0.0.0DEVICE-GATEWAY:127.0.0.254"
                                  "DEVICE-MAC:02:4B:00:00:00:0ADEVICE-TIME:";
    bool foundA = false;
    bool foundB = false;
    for (const Posted &p : m_window.posted()) {
        EXPECT_EQ(p.message, kSearchMessage);
        EXPECT_EQ(p.lParam, 0);
        // Read through the library's pointer and not from the copy. This works although the search
        // was stopped, since no new search has started yet.
        const auto *record = reinterpret_cast<const PeltSearchResult *>(p.wParam);
        const std::string text = record->description;
        // rfind with position 0 tests for a prefix without scanning the rest of the text.
        foundA = foundA || (text.rfind(expectedA, 0) == 0 && isUtcTimeText(text.substr(expectedA.size())));
        foundB = foundB || text.find("DEVICE-IP:127.0.0.2") != std::string::npos;
        EXPECT_EQ(record->sourceAddress >> 24, 127u);
    }
    EXPECT_TRUE(foundA);
    EXPECT_TRUE(foundB);
}

TEST_F(PeltNetProtocolTest, SearchPassesDescriptionOdditiesThrough)
{
    struct Row {
        const char *name;
        std::vector<std::string> settings; ///< net-set lines for cam-a; each is undone afterwards
        std::function<bool(const std::string &)> match;
    } rows[] = {
        {"raw_override",
         {"rawDescription DEVICE-NAME:rawDEVICE-MAC:02:4B:00:00:00:0A"},
         [](const std::string &t) { return t == "DEVICE-NAME:rawDEVICE-MAC:02:4B:00:00:00:0A"; }},
        {"no_time",
         {"noTime on"},
         [](const std::string &t) {
             // The time is normally the last key, so without it the text has to end with the MAC.
             return t.find("DEVICE-NAME:cam-a") == 0 && t.find("DEVICE-TIME:") == std::string::npos &&
                    t.ends_with("DEVICE-MAC:02:4B:00:00:00:0A");
         }},
        {"keys_omitted",
         {"omitKeys DEVICE-ID,webport"},
         [](const std::string &t) {
             // The setting names one key in full and the other in lower case without its prefix;
             // both must disappear while a neighbouring key stays.
             return t.find("DEVICE-NAME:cam-a") == 0 && t.find("DEVICE-ID:") == std::string::npos &&
                    t.find("DEVICE-WEBPORT:") == std::string::npos && t.find("DEVICE-VERKERNEL:") != std::string::npos;
         }},
        {"trailing_blanks",
         {"trailingBlanks on"},
         [](const std::string &t) { return t.find("DEVICE-NAME:cam-a  DEVICE-CONFIG:1  DEVICE-DEVTYPE:") == 0; }},
        {"lower_case_mac",
         {"lowerCaseMac on"},
         [](const std::string &t) { return t.find("DEVICE-MAC:02:4b:00:00:00:0aDEVICE-TIME:") != std::string::npos; }},
        {"keys_out_of_order",
         {"keysOutOfOrder on"},
         [](const std::string &t) { return t.find("DEVICE-TIME:") == 0 && t.ends_with("DEVICE-NAME:cam-a"); }},
        {"garbage_before_answer_and_two_copies",
         {"garbageDiscovery on", "replyCopies 2", "devType IPC-JUNKTEST"},
         [](const std::string &t) { return t.find("DEVICE-DEVTYPE:IPC-JUNKTEST") != std::string::npos; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> undo;
        for (const std::string &setting : row.settings) {
            // The field name is everything before the first blank: "omitKeys DEVICE-ID,webport"
            // gives "omitKeys".
            const std::string field = setting.substr(0, setting.find(' '));
            const std::string got = control("net-get 127.0.0.1 " + field);
            // Drops the leading "ok ", so "ok off" gives "off". A reply of three characters or
            // fewer carries no value and gives an empty text.
            const std::string before = got.size() > 3 ? got.substr(3) : std::string();
            ASSERT_EQ(control("net-set 127.0.0.1 " + setting), "ok set");
            // An empty previous value is written back as "-", since the verb needs some text there
            // to clear the field.
            undo.push_back(field + " " + (before.empty() ? "-" : before));
        }
        ASSERT_EQ(NetSearch(1, m_window.window(), kSearchMessage), 0);
        // Records of earlier rows are still in the history, so a row's match must fit only what
        // its own settings produce. The unusual devType gives the last row such a text.
        EXPECT_TRUE(m_window.waitForDescription(row.match));
        // Stopping takes neither a window nor a message number.
        ASSERT_EQ(NetSearch(0, nullptr, 0), 0);
        for (const std::string &setting : undo)
            ASSERT_EQ(control("net-set 127.0.0.1 " + setting), "ok set");
    }
    // Runs over the records of all rows: the garbage sent ahead of the real answer must not have
    // been posted as a device. The search is case-sensitive, so the device type IPC-JUNKTEST does
    // not trip the check for "junk".
    for (const std::string &text : m_window.descriptions()) {
        EXPECT_EQ(text.find("junk"), std::string::npos) << text;
        EXPECT_EQ(text.find("not a reply"), std::string::npos) << text;
    }
}

TEST_F(PeltNetProtocolTest, OfflineDeviceIsNotFound)
{
    // Set before the search starts; cam-a stays reachable and shows that discovery itself works.
    ASSERT_EQ(control("net-set 127.0.0.2 offline on"), "ok set");
    ASSERT_EQ(NetSearch(1, m_window.window(), kSearchMessage), 0);
    ASSERT_TRUE(m_window.waitForDescription([](const std::string &t) { return t.find("cam-a") != std::string::npos; }));
    // Another full round: cam-a is found again only once the search is restarted.
    ASSERT_EQ(NetSearch(1, m_window.window(), kSearchMessage), 0);
    // With cam-b silent, both records are cam-a's, one from each round. The second round gives
    // cam-b more time to show up wrongly before its absence is checked.
    ASSERT_TRUE(m_window.waitFor([](const std::vector<Posted> &p) { return p.size() >= 2; }));
    ASSERT_EQ(NetSearch(0, nullptr, 0), 0);
    for (const std::string &text : m_window.descriptions())
        EXPECT_EQ(text.find("cam-b"), std::string::npos);
}

// A stopped search's records stay readable until the next search starts (an application may
// handle the last messages after the stop).
TEST_F(PeltNetProtocolTest, RecordsOutliveTheSearchUntilTheNextOneStarts)
{
    ASSERT_EQ(NetSearch(1, m_window.window(), kSearchMessage), 0);
    ASSERT_TRUE(m_window.waitFor([](const std::vector<Posted> &p) { return !p.empty(); }));
    ASSERT_EQ(NetSearch(0, nullptr, 0), 0);
    // Compares the text still held by the library with the copy taken when it was posted. Either
    // device may have answered first, so the last check accepts both names.
    const auto *record = reinterpret_cast<const PeltSearchResult *>(m_window.posted().front().wParam);
    EXPECT_EQ(std::string(record->description), m_window.posted().front().description);
    EXPECT_EQ(std::string(record->description).rfind("DEVICE-NAME:cam-", 0), 0u);
}

// ---- login -----------------------------------------------------------------------------------

TEST_F(PeltNetProtocolTest, LoginOutcomes)
{
    // Nothing listens here, which gives the "nobody_listening" row its refused connection.
    const std::uint16_t closedPort = freePort();
    struct Row {
        const char *name;
        const char *address;
        std::uint16_t port;
        const char *user;
        const char *password;
        const char *setting; ///< net-set for cam-a before the attempt, or null
        int32_t expected;
    } rows[] = {
        {"right_password", "127.0.0.1", m_portA, "admin", kPasswordA, nullptr, 0},
        {"wrong_password", "127.0.0.1", m_portA, "admin", "not-the-password", nullptr, PELT_E_DENIED},
        {"wrong_user", "127.0.0.1", m_portA, "root", kPasswordA, nullptr, PELT_E_DENIED},
        {"empty_password", "127.0.0.1", m_portA, "admin", "", nullptr, PELT_E_DENIED},
        {"device_refuses", "127.0.0.1", m_portA, "admin", kPasswordA, "refuseLogin on", PELT_E_REFUSED},
        {"nobody_listening", "127.0.0.1", closedPort, "admin", kPasswordA, nullptr, PELT_E_CONNECT},
        {"no_device_at_address", "127.0.0.1", m_portB, "admin", kPasswordA, nullptr, PELT_E_CONNECT},
        {"offline_device", "127.0.0.1", m_portA, "admin", kPasswordA, "offline on", PELT_E_CONNECT},
        {"address_not_dotted", "localhost", m_portA, "admin", kPasswordA, nullptr, PELT_E_INVALID_ARGUMENT},
        {"port_zero", "127.0.0.1", 0, "admin", kPasswordA, nullptr, PELT_E_INVALID_ARGUMENT},
        {"user_too_long", "127.0.0.1", m_portA, "a-user-name-much-longer-than-sixty-four-bytes-which-no-device-accepts",
         kPasswordA, nullptr, PELT_E_INVALID_ARGUMENT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.setting != nullptr) {
            ASSERT_EQ(control(std::string("net-set 127.0.0.1 ") + row.setting), "ok set");
        }
        PeltSession session = nullptr;
        EXPECT_EQ(NetLogin(row.address, "1/cif", row.port, 1, row.user, row.password, m_window.window(),
                           m_window.window(), &session),
                  row.expected);
        // A handle is handed out exactly when the login succeeds; otherwise the output stays null.
        EXPECT_EQ(session != nullptr, row.expected == 0);
        if (session != nullptr) {
            EXPECT_EQ(NetLogout(session), nullptr);
        }
        if (row.setting != nullptr) {
            // Switches the row's setting off again, so "refuseLogin on" is undone by "refuseLogin
            // off" and the next row meets a normal device.
            const std::string field = std::string(row.setting).substr(0, std::string(row.setting).find(' '));
            ASSERT_EQ(control("net-set 127.0.0.1 " + field + " off"), "ok set");
        }
    }
    // One row logs in. The four failures are the wrong password, the wrong user, the empty
    // password and the refusal. The remaining rows never reach the login stage on the device: they
    // end at the connect or at the argument check.
    EXPECT_EQ(control("net-get 127.0.0.1 logins"), "ok 1");
    EXPECT_EQ(control("net-get 127.0.0.1 failedLogins"), "ok 4");
}

TEST_F(PeltNetProtocolTest, LoginWaitsForASlowDeviceAndGivesUpOnASilentOne)
{
    ::setenv("PELT_REPLY_TIMEOUT_MS", "800", 1);
    restartLibrary();

    // 200 ms lies well inside the 800 ms reply limit set above, so the login has to succeed.
    ASSERT_EQ(control("net-set 127.0.0.1 loginDelayMs 200"), "ok set");
    PeltSession slow = login();
    EXPECT_EQ(NetLogout(slow), nullptr);

    // 5000 ms lies far beyond the limit, so the library has to give up by itself.
    ASSERT_EQ(control("net-set 127.0.0.1 loginDelayMs 5000"), "ok set");
    PeltSession session = nullptr;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(NetLogin("127.0.0.1", "1/cif", m_portA, 1, "admin", kPasswordA, nullptr, nullptr, &session),
              PELT_E_TIMEOUT);
    // Under 4 s shows that the call ended by its own timer and did not wait for the answer due
    // after 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(session, nullptr);

    // A listener that accepts nothing: the connect completes from the backlog, the login cannot.
    ScriptedDevice mute(nullptr);
    EXPECT_EQ(NetLogin("127.0.0.1", "1/cif", mute.port(), 1, "admin", kPasswordA, nullptr, nullptr, &session),
              PELT_E_TIMEOUT);
}

TEST_F(PeltNetProtocolTest, PasswordNeverCrossesTheWire)
{
    // The device side of a login, played by the test: it sees every byte the library sends.
    std::string seen;
    {
        // The block around this object matters: its destructor joins the script's thread, so
        // `seen` can be read afterwards without a lock.
        ScriptedDevice spy([&seen](int fd) {
            // LoginStart for user "admin" and stream "1/cif": header 12, payload 30.
            constexpr std::size_t kLoginStartBytes = 42;
            bool challenged = false;
            char buffer[4096];
            ssize_t n = 0;
            // Runs until the library closes the connection. One recv may return only part of a
            // message, which is why the bytes are collected and counted before the challenge is
            // sent.
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                seen.append(buffer, static_cast<std::size_t>(n));
                // Answer LoginStart with a challenge so the proof follows, then stay quiet.
                if (!challenged && seen.size() >= kLoginStartBytes) {
                    // The 12-byte header is the two letters, type 0x81, status 0, sequence number
                    // 1 in four bytes and length 16 in four bytes. The sequence number must match
                    // that of LoginStart, or the library would reject the frame and never send its
                    // proof.
                    const std::string challenge = bytesText({'P', 'N', 0x81, 0, 0, 0, 0, 1, 0, 0, 0, 16}) +
                                                  std::string(16, '\x42');
                    ::send(fd, challenge.data(), challenge.size(), MSG_NOSIGNAL);
                    challenged = true;
                }
            }
        });
        ::setenv("PELT_REPLY_TIMEOUT_MS", "500", 1);
        restartLibrary();
        PeltSession session = nullptr;
        // The proof gets no answer, so the login has to fail. Which error comes back does not
        // matter here.
        EXPECT_NE(NetLogin("127.0.0.1", "1/cif", spy.port(), 1, "admin", "hunter2-secret", nullptr, nullptr, &session),
                  0);
    }
    // 42 bytes of LoginStart plus the 12-byte header of the next frame; anything beyond means that
    // payload of the proof arrived. Without this check the test would also pass if the library had
    // stopped after LoginStart.
    EXPECT_GT(seen.size(), 42u + 12u); // the proof came too
    EXPECT_NE(seen.find("admin"), std::string::npos); // the user name does travel
    EXPECT_EQ(seen.find("hunter2"), std::string::npos);
}

TEST_F(PeltNetProtocolTest, GarbageFromADeviceFailsTheLoginCleanly)
{
    ::setenv("PELT_REPLY_TIMEOUT_MS", "1000", 1);
    restartLibrary();
    // The rows separate two kinds of failure. A complete but wrong frame is a protocol error: the
    // sequence number is 7 instead of 1, the payload has 3 bytes instead of 16, or the length is
    // absurd. A connection that ends before a whole header has come, after 4 of 12 bytes or none,
    // is a connection error.
    struct Row {
        const char *name;
        std::string answer;
        int32_t expected;
    } rows[] = {
        {"http_banner", "HTTP/1.0 400 Bad Request\r\n\r\n", PELT_E_PROTOCOL},
        {"huge_length", bytesText({'P', 'N', 0x81, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}), PELT_E_PROTOCOL},
        {"wrong_seq", bytesText({'P', 'N', 0x81, 0, 0, 0, 0, 7, 0, 0, 0, 16}) + std::string(16, 'x'), PELT_E_PROTOCOL},
        {"short_challenge", bytesText({'P', 'N', 0x81, 0, 0, 0, 0, 1, 0, 0, 0, 3}) + "abc", PELT_E_PROTOCOL},
        {"unknown_type", bytesText({'P', 'N', 0x55, 0, 0, 0, 0, 1, 0, 0, 0, 0}), PELT_E_PROTOCOL},
        {"cut_off_header", bytesText({'P', 'N', 0x81, 0}), PELT_E_CONNECT},
        {"closed_at_once", "", PELT_E_CONNECT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedDevice liar([&row](int fd) {
            char buffer[256];
            // Waits for the library's first bytes before answering, so the junk arrives as the
            // reply to LoginStart. When the script returns, the connection is closed.
            if (::recv(fd, buffer, sizeof buffer, 0) > 0 && !row.answer.empty())
                ::send(fd, row.answer.data(), row.answer.size(), MSG_NOSIGNAL);
        });
        PeltSession session = nullptr;
        EXPECT_EQ(NetLogin("127.0.0.1", "1/cif", liar.port(), 1, "admin", "pw", nullptr, nullptr, &session),
                  row.expected);
        EXPECT_EQ(session, nullptr);
    }
    // And the simulated device answering junk instead of a challenge.
    ASSERT_EQ(control("net-set 127.0.0.1 garbageSession on"), "ok set");
    PeltSession session = nullptr;
    EXPECT_EQ(NetLogin("127.0.0.1", "1/cif", m_portA, 1, "admin", kPasswordA, nullptr, nullptr, &session),
              PELT_E_PROTOCOL);
}

// ---- operations ------------------------------------------------------------------------------

TEST_F(PeltNetProtocolTest, NetworkConfigurationRoundTrip)
{
    PeltSession session = login();
    char address[PELT_NETCONFIG_TEXT_SIZE], hardware[PELT_NETCONFIG_TEXT_SIZE], mask[PELT_NETCONFIG_TEXT_SIZE],
        gateway[PELT_NETCONFIG_TEXT_SIZE], dns[PELT_NETCONFIG_TEXT_SIZE];
    // Starts at a value the call never reports, so the 0 checked below must have been written by
    // the library.
    int32_t dhcp = -1;
    ASSERT_EQ(NetGetNetworkConfig(address, hardware, mask, gateway, dns, &dhcp, session), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_STREQ(hardware, "02:4B:00:00:00:0A");
    EXPECT_STREQ(mask, "255.0.0.0");
    EXPECT_STREQ(gateway, "127.0.0.254");
    EXPECT_STREQ(dns, "8.8.8.8");
    EXPECT_EQ(dhcp, 0);

    // Passes back the hardware address just read. The device refuses any other, so this argument
    // identifies the device and does not change it.
    ASSERT_EQ(NetSetNetworkConfig("127.0.0.1", hardware, "255.255.0.0", "127.0.0.250", "127.0.0.53", 1, session), 0);
    ASSERT_EQ(NetGetNetworkConfig(address, hardware, mask, gateway, dns, &dhcp, session), 0);
    EXPECT_STREQ(mask, "255.255.0.0");
    EXPECT_STREQ(gateway, "127.0.0.250");
    EXPECT_STREQ(dns, "127.0.0.53");
    EXPECT_EQ(dhcp, 1);

    // Null mask and gateway leave them as they are.
    ASSERT_EQ(NetSetNetworkConfig("127.0.0.1", hardware, nullptr, nullptr, dns, 0, session), 0);
    ASSERT_EQ(NetGetNetworkConfig(address, hardware, mask, gateway, dns, &dhcp, session), 0);
    EXPECT_STREQ(mask, "255.255.0.0");
    EXPECT_STREQ(gateway, "127.0.0.250");
    EXPECT_EQ(dhcp, 0);

    // A search shows the change.
    ASSERT_EQ(NetSearch(1, m_window.window(), kSearchMessage), 0);
    // Matches the new mask and gateway side by side, so a description with the old settings cannot
    // satisfy the wait.
    EXPECT_TRUE(m_window.waitForDescription([](const std::string &t) {
        return t.find("DEVICE-SUBMASK:255.255.0.0DEVICE-GATEWAY:127.0.0.250") != std::string::npos;
    }));
    ASSERT_EQ(NetSearch(0, nullptr, 0), 0);
    NetLogout(session);
}

TEST_F(PeltNetProtocolTest, InvalidNetworkConfigurationIsRejected)
{
    {
        // cam-b on cam-a's port, so that its address is a real conflict for cam-a.
        std::lock_guard lock(m_fleet.mutex);
        // devices[1] is cam-b, the second one added in SetUp. The server is already running, hence
        // the lock.
        m_fleet.devices[1].port = m_portA;
    }
    PeltSession session = login();
    struct Row {
        const char *name;
        const char *address;
        const char *hardware;
        const char *mask;
        int32_t expected;
    } rows[] = {
        {"address_missing", nullptr, nullptr, nullptr, PELT_E_INVALID_ARGUMENT},
        {"address_not_dotted", "127.0.0", nullptr, nullptr, PELT_E_INVALID_ARGUMENT},
        {"mask_not_dotted", "127.0.0.1", nullptr, "255.255.0", PELT_E_INVALID_ARGUMENT},
        {"hardware_not_a_mac", "127.0.0.1", "02:4B:00", nullptr, PELT_E_INVALID_ARGUMENT},
        {"device_rejects_holey_mask", "127.0.0.1", nullptr, "255.0.255.0", PELT_E_INVALID_ARGUMENT},
        {"device_refuses_other_mac", "127.0.0.1", "02:4B:00:00:00:0C", nullptr, PELT_E_REFUSED},
        {"address_taken_by_another_device", "127.0.0.2", nullptr, nullptr, PELT_E_REFUSED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NetSetNetworkConfig(row.address, row.hardware, row.mask, nullptr, nullptr, 0, session), row.expected);
    }
    EXPECT_EQ(control("net-get 127.0.0.1 name"), "ok cam-a");
    // Zero changes shows that a rejected request leaves nothing half applied.
    EXPECT_EQ(control("net-get 127.0.0.1 configChanges"), "ok 0");
    NetLogout(session);
}

TEST_F(PeltNetProtocolTest, AddressTextsMayCarrySurroundingBlanks)
{
    // Address values come from search descriptions, whose values may carry blanks.
    PeltSession session = login("127.0.0.1  ");
    ASSERT_NE(session, nullptr);
    char address[PELT_NETCONFIG_TEXT_SIZE], hardware[PELT_NETCONFIG_TEXT_SIZE], mask[PELT_NETCONFIG_TEXT_SIZE],
        gateway[PELT_NETCONFIG_TEXT_SIZE], dns[PELT_NETCONFIG_TEXT_SIZE];
    int32_t dhcp = -1;
    ASSERT_EQ(NetGetNetworkConfig(address, hardware, mask, gateway, dns, &dhcp, session), 0);
    // Blanks in front and a tab behind, so both kinds have to be trimmed on both sides.
    const std::string blankHardware = std::string(" ") + hardware + "\t ";
    ASSERT_EQ(NetSetNetworkConfig(" 127.0.0.1 ", blankHardware.c_str(), "255.255.0.0\t", "  127.0.0.250", "   ", 1,
                                  session),
              0);
    ASSERT_EQ(NetGetNetworkConfig(address, hardware, mask, gateway, dns, &dhcp, session), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_STREQ(mask, "255.255.0.0");
    EXPECT_STREQ(gateway, "127.0.0.250");
    // The DNS text above consisted of blanks only.
    EXPECT_STREQ(dns, "8.8.8.8") << "a blank text leaves the value unchanged";
    EXPECT_EQ(dhcp, 1);

    // Blanks inside a value, or nothing but blanks, are still no address.
    for (const char *text : {"127.0. 0.1", "127.0.0.1 x", "   ", "\t"}) {
        SCOPED_TRACE(text);
        PeltSession none = nullptr;
        EXPECT_EQ(NetLogin(text, "1/cif", m_portA, 1, "admin", kPasswordA, nullptr, nullptr, &none),
                  PELT_E_INVALID_ARGUMENT);
        // A blank address is an error here, although a blank DNS text means "leave unchanged": the
        // address is the one value that must be given.
        EXPECT_EQ(NetSetNetworkConfig(text, nullptr, nullptr, nullptr, nullptr, 0, session), PELT_E_INVALID_ARGUMENT);
    }
    NetLogout(session);
}

TEST_F(PeltNetProtocolTest, AddressChangeMovesTheDevice)
{
    PeltSession session = login();
    // The call succeeds although the device leaves its address, so the answer still comes back
    // over the old connection.
    ASSERT_EQ(NetSetNetworkConfig("127.0.0.9", nullptr, nullptr, nullptr, nullptr, 0, session), 0);
    NetLogout(session);

    PeltSession moved = login("127.0.0.9");
    char address[PELT_NETCONFIG_TEXT_SIZE];
    // Null outputs are allowed for the values the caller does not need.
    ASSERT_EQ(NetGetNetworkConfig(address, nullptr, nullptr, nullptr, nullptr, nullptr, moved), 0);
    EXPECT_STREQ(address, "127.0.0.9");
    NetLogout(moved);

    PeltSession old = nullptr;
    EXPECT_EQ(NetLogin("127.0.0.1", "1/cif", m_portA, 1, "admin", kPasswordA, nullptr, nullptr, &old), PELT_E_CONNECT);

    ASSERT_EQ(NetSearch(1, m_window.window(), kSearchMessage), 0);
    EXPECT_TRUE(m_window.waitForDescription([](const std::string &t) {
        return t.find("DEVICE-NAME:cam-a") == 0 && t.find("DEVICE-IP:127.0.0.9") != std::string::npos;
    }));
    ASSERT_EQ(NetSearch(0, nullptr, 0), 0);
}

TEST_F(PeltNetProtocolTest, TimeTalkAndRestoreAreRecorded)
{
    PeltSession session = login();
    ASSERT_EQ(NetSetTime(1718000000u, session), 0);
    // Read through the control server and not through the library, so it shows what actually
    // reached the device.
    EXPECT_EQ(control("net-get 127.0.0.1 time"), "ok 1718000000");

    ASSERT_EQ(NetTalkSwitch(1, session), 0);
    EXPECT_EQ(control("net-get 127.0.0.1 talk"), "ok on");
    ASSERT_EQ(NetTalkWindowSwitch(m_window.window(), 1, session), 0);
    EXPECT_EQ(control("net-get 127.0.0.1 talkWindow"), "ok on");
    ASSERT_EQ(NetTalkSwitch(0, session), 0);
    EXPECT_EQ(control("net-get 127.0.0.1 talk"), "ok off");

    ASSERT_EQ(NetRestoreFactory(session), 0);
    EXPECT_EQ(control("net-get 127.0.0.1 restore"), "ok 1");
    EXPECT_EQ(NetHandleNotify(), 0);
    NetLogout(session);
}

TEST_F(PeltNetProtocolTest, RefusedOperationsFail)
{
    PeltSession session = login();
    // Each call runs twice, first with the matching refusal switched on and then with it off,
    // which shows that the refusal came from that setting and left the session usable.
    struct Row {
        const char *name;
        const char *field;
        std::function<int32_t()> call;
    } rows[] = {
        {"time", "refuseTime", [&] { return NetSetTime(5, session); }},
        {"talk", "refuseTalk", [&] { return NetTalkSwitch(1, session); }},
        {"talk_window", "refuseTalk", [&] { return NetTalkWindowSwitch(nullptr, 1, session); }},
        {"restore", "refuseRestore", [&] { return NetRestoreFactory(session); }},
        {"set_config", "refuseSet", [&] { return NetSetNetworkConfig("127.0.0.1", nullptr, nullptr, nullptr, nullptr, 0, session); }},
        {"get_config", "refuseGet", [&] {
             char a[PELT_NETCONFIG_TEXT_SIZE];
             return NetGetNetworkConfig(a, nullptr, nullptr, nullptr, nullptr, nullptr, session);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(control(std::string("net-set 127.0.0.1 ") + row.field + " on"), "ok set");
        EXPECT_EQ(row.call(), PELT_E_REFUSED);
        ASSERT_EQ(control(std::string("net-set 127.0.0.1 ") + row.field + " off"), "ok set");
        EXPECT_EQ(row.call(), 0);
    }
    // The call made twice counts once: the refused restore was not recorded.
    EXPECT_EQ(control("net-get 127.0.0.1 restore"), "ok 1");
    NetLogout(session);
}

// ---- the device side of the session ---------------------------------------------------------

TEST_F(PeltNetProtocolTest, DeviceAnswersRequestsBeforeLoginWithDeniedAndCloses)
{
    namespace w = pelt::wire;
    // Status 2 is expected for a request out of turn, status 3 for a login message whose content
    // does not fit, such as another version or a proof of 5 bytes instead of 32.
    struct Row {
        const char *name;
        bool startFirst; ///< send a valid LoginStart (and read its challenge) before the request
        w::MessageType type;
        w::Bytes payload;
        std::uint8_t status;
    } rows[] = {
        {"get_config_first", false, w::MessageType::GetNetConfig, {}, 2},
        {"set_time_first", false, w::MessageType::SetTime, w::encodeSetTime(5), 2},
        {"ping_first", false, w::MessageType::Ping, {}, 2},
        {"proof_first", false, w::MessageType::LoginProof, w::Bytes(32, 0), 2},
        {"set_time_instead_of_proof", true, w::MessageType::SetTime, w::encodeSetTime(5), 2},
        {"login_start_of_another_version", false, w::MessageType::LoginStart,
         [] {
             w::LoginStart start;
             start.user = "admin";
             w::Bytes bytes = w::encodeLoginStart(start);
             // The version is the first byte of the encoded payload. Patching it after encoding is
             // necessary because LoginStart offers no way to choose it here.
             bytes[0] = 2;
             return bytes;
         }(),
         3},
        {"short_proof", true, w::MessageType::LoginProof, w::Bytes(5, 0), 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(m_portA);
        ASSERT_TRUE(client.connected());
        // Reading the challenge first matters: otherwise the next receive() would return it in
        // place of the answer under test.
        if (row.startFirst) {
            w::LoginStart start;
            start.user = "admin";
            ASSERT_TRUE(client.send(w::MessageType::LoginStart, 1, w::encodeLoginStart(start)));
            const auto challenge = client.receive();
            ASSERT_TRUE(challenge);
            EXPECT_EQ(challenge->header.status, 0);
        }
        // The reply must repeat the 7, whatever number the handshake used before it.
        ASSERT_TRUE(client.send(row.type, 7, row.payload));
        const auto answer = client.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->header.type, w::replyType(row.type));
        EXPECT_EQ(answer->header.status, row.status);
        EXPECT_EQ(answer->header.seq, 7u);
        EXPECT_TRUE(client.closedWithin(2s));
    }
    // Two rows sent SetTime, so "none" proves that the denied requests were not carried out in
    // spite of being answered.
    EXPECT_EQ(control("net-get 127.0.0.1 time"), "ok none");
    EXPECT_EQ(control("net-get 127.0.0.1 logins"), "ok 0");
}

TEST_F(PeltNetProtocolTest, DeviceClosesAConnectionThatDoesNotLogInInTime)
{
    ASSERT_EQ(control("net-set 127.0.0.1 loginTimeoutMs 400"), "ok set");
    {
        RawClient mute(m_portA);
        ASSERT_TRUE(mute.connected());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(mute.closedWithin(3s));
        // The lower bound shows that the device waited and did not close at once. It lies below
        // the 400 ms limit because the device's clock starts before `started` is taken.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
    {
        // Half a login: the challenge comes, the proof never follows.
        RawClient half(m_portA);
        pelt::wire::LoginStart start;
        start.user = "admin";
        ASSERT_TRUE(half.send(pelt::wire::MessageType::LoginStart, 1, pelt::wire::encodeLoginStart(start)));
        ASSERT_TRUE(half.receive());
        EXPECT_TRUE(half.closedWithin(3s));
    }
    {
        // The limit is for the login only: a logged-in connection stays.
        RawClient done(m_portA);
        ASSERT_TRUE(done.login("admin", kPasswordA));
        // 800 ms is twice the login limit, so a timer still running after the login would have
        // closed the connection by then.
        EXPECT_FALSE(done.closedWithin(800ms));
    }
}

TEST_F(PeltNetProtocolTest, DeviceClosesAnIdleSessionButNotOneThatPings)
{
    ASSERT_EQ(control("net-set 127.0.0.1 idleTimeoutMs 1500"), "ok set");
    // This client sends nothing after its login, while the library's session pings by itself. Both
    // face the same limit, so the ping is what makes the difference.
    RawClient quiet(m_portA);
    ASSERT_TRUE(quiet.login("admin", kPasswordA));
    // The library pings after a third of its keep-alive limit without sending (here 500 ms).
    PeltSession session = login();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(quiet.closedWithin(5s));
    // Slightly below the 1500 ms limit, since the device began counting before `started` was
    // taken.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1300ms);
    // 3500 ms is more than two idle limits, so without pings the library's session would have been
    // closed before the next call.
    std::this_thread::sleep_until(started + 3500ms);
    EXPECT_EQ(NetSetTime(1, session), 0);
    NetLogout(session);
}

TEST_F(PeltNetProtocolTest, DeviceIgnoresTheBytesOfClearedFields)
{
    namespace w = pelt::wire;
    RawClient client(m_portA);
    ASSERT_TRUE(client.login("admin", kPasswordA));
    w::NetConfigChange change;
    // Marks the address as the one field to apply. It is set to the device's present address, so
    // even that changes nothing and the device stays reachable.
    change.fields = w::NetFieldAddress;
    change.config.ip = 0x7F000001u;
    change.config.mask = 0x00FF00FFu;    // would be refused if it were applied
    change.config.gateway = 0x01020304u;
    change.config.dns = 0x05060708u;
    change.config.mac = {0x02, 0x4B, 0x00, 0x00, 0x00, 0x0C}; // another device's
    change.config.dhcp = true;
    // Sequence numbers 1 and 2 were used by login().
    ASSERT_TRUE(client.send(w::MessageType::SetNetConfig, 3, w::encodeNetConfigChange(change)));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.status, 0);
    EXPECT_EQ(control("net-get 127.0.0.1 mask"), "ok 255.0.0.0");
    EXPECT_EQ(control("net-get 127.0.0.1 gateway"), "ok 127.0.0.254");
    EXPECT_EQ(control("net-get 127.0.0.1 dns"), "ok 8.8.8.8");
    EXPECT_EQ(control("net-get 127.0.0.1 dhcp"), "ok 1") << "the DHCP flag is always applied";
}

// ---- events and connection loss ----------------------------------------------------------------

TEST_F(PeltNetProtocolTest, EventsReachTheCallbackWithTheirCode)
{
    PeltSession session = login();
    EventLog log;
    ASSERT_EQ(NetSetEventCallback(&EventLog::callback, &log, session), 0);
    const std::vector<std::intptr_t> codes = {1125, 1126, 1129, 1132, 4242};
    // "ok 1 sent" confirms that exactly one session received the event. The list ends with a
    // number far from the others, as the code has to pass through unchanged.
    for (std::intptr_t code : codes)
        ASSERT_EQ(control("net-event 127.0.0.1 " + std::to_string(code)), "ok 1 sent");
    ASSERT_TRUE(log.waitForCount(codes.size()));
    // Comparing whole vectors checks the order and catches a code delivered twice.
    EXPECT_EQ(log.snapshot(), codes);
    NetLogout(session);
}

TEST_F(PeltNetProtocolTest, NoEventAfterLogout)
{
    PeltSession first = login();
    PeltSession second = login();
    EventLog firstLog, secondLog;
    ASSERT_EQ(NetSetEventCallback(&EventLog::callback, &firstLog, first), 0);
    ASSERT_EQ(NetSetEventCallback(&EventLog::callback, &secondLog, second), 0);
    EXPECT_EQ(NetLogout(first), nullptr);
    control("net-event 127.0.0.1 1129");
    // The arrival at the second session proves that the event was sent; without it the empty first
    // log would say nothing.
    ASSERT_TRUE(secondLog.waitForCount(1));
    EXPECT_TRUE(firstLog.snapshot().empty());
    NetLogout(second);
}

TEST_F(PeltNetProtocolTest, ConnectionLossIsPostedOnceAfterADrop)
{
    PeltSession session = login();
    // The loss notice carries the handle in wParam, which lets one window serve several sessions.
    const auto handle = reinterpret_cast<std::uintptr_t>(session);
    ASSERT_EQ(NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_window.window(), kLostMessage, session), 0);
    ASSERT_EQ(control("net-drop 127.0.0.1"), "ok 1 dropped");
    ASSERT_TRUE(m_window.waitFor([&](const std::vector<Posted> &p) { return Recorder::countIn(p, kLostMessage, handle) > 0; }));

    // The handle stays known after a loss, so the call reports the lost connection and not an
    // unknown session; that changes only with NetLogout.
    EXPECT_EQ(NetSetTime(1, session), PELT_E_CONNECTION_LOST);
    // Registering again on a lost session does not repeat the notice.
    ASSERT_EQ(NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_window.window(), kLostMessage, session), 0);
    EXPECT_EQ(m_window.count(kLostMessage, handle), 1);
    EXPECT_EQ(NetLogout(session), nullptr);
}

TEST_F(PeltNetProtocolTest, SilentDeviceIsLostAfterTheKeepAliveLimit)
{
    ::setenv("PELT_KEEPALIVE_MS", "300", 1);
    restartLibrary();
    PeltSession session = login();
    const auto handle = reinterpret_cast<std::uintptr_t>(session);
    ASSERT_EQ(NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_window.window(), kLostMessage, session), 0);
    // Switched on after the login, which needs the device's answers. The connection stays open, so
    // the missing replies are the only sign of the loss.
    ASSERT_EQ(control("net-set 127.0.0.1 silent on"), "ok set");
    ASSERT_TRUE(m_window.waitFor([&](const std::vector<Posted> &p) { return Recorder::countIn(p, kLostMessage, handle) > 0; }));
    EXPECT_EQ(NetSetTime(1, session), PELT_E_CONNECTION_LOST);
    EXPECT_EQ(m_window.count(kLostMessage, handle), 1);
    NetLogout(session);
}

TEST_F(PeltNetProtocolTest, LossBeforeRegistrationIsPostedOnRegistration)
{
    PeltSession session = login();
    const auto handle = reinterpret_cast<std::uintptr_t>(session);
    ASSERT_EQ(control("net-drop 127.0.0.1"), "ok 1 dropped");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The drop happens on the device's side and the library notices it a little later. Calls are
    // repeated until one reports the loss, with the deadline as a stop.
    while (NetSetTime(1, session) != PELT_E_CONNECTION_LOST && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_window.window(), kLostMessage, session), 0);
    // Counted without waiting: the notice must already be posted when NetSetNotifyWindow returns.
    EXPECT_EQ(m_window.count(kLostMessage, handle), 1);
    NetLogout(session);
}

TEST_F(PeltNetProtocolTest, NoLossNoticeAfterLogout)
{
    PeltSession gone = login();
    PeltSession kept = login();
    ASSERT_EQ(NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_window.window(), kLostMessage, gone), 0);
    ASSERT_EQ(NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_window.window(), kLostMessage, kept), 0);
    EXPECT_EQ(NetLogout(gone), nullptr);
    control("net-drop 127.0.0.1");
    // Waiting for the notice of the remaining session shows that the drop has been processed, so
    // the zero count for the other one is meaningful.
    ASSERT_TRUE(m_window.waitFor(
        [&](const std::vector<Posted> &p) {
            return Recorder::countIn(p, kLostMessage, reinterpret_cast<std::uintptr_t>(kept)) > 0;
        }));
    EXPECT_EQ(m_window.count(kLostMessage, reinterpret_cast<std::uintptr_t>(gone)), 0);
    NetLogout(kept);
}

TEST_F(PeltNetProtocolTest, GarbageOnAnOpenSessionLosesIt)
{
    PeltSession session = login();
    const auto handle = reinterpret_cast<std::uintptr_t>(session);
    ASSERT_EQ(NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_window.window(), kLostMessage, session), 0);
    ASSERT_EQ(control("net-set 127.0.0.1 garbageSession on"), "ok set");
    // Junk on an established session counts as a lost connection, unlike during a login, where it
    // is reported as PELT_E_PROTOCOL.
    EXPECT_EQ(NetSetTime(1, session), PELT_E_CONNECTION_LOST);
    ASSERT_TRUE(m_window.waitFor([&](const std::vector<Posted> &p) { return Recorder::countIn(p, kLostMessage, handle) > 0; }));
    NetLogout(session);
}

// ---- handles ---------------------------------------------------------------------------------

TEST_F(PeltNetProtocolTest, UnknownSessionsFailCleanly)
{
    PeltSession session = login();
    EXPECT_EQ(NetLogout(session), nullptr);
    PeltSession again = login();
    EXPECT_NE(again, session); // a logged-out handle is never issued again

    int local = 0;
    // A null, a logged-out handle, a valid pointer that was never a session and an address that
    // cannot be read. The last would crash any call that followed the pointer before checking it.
    const PeltSession unknown[] = {nullptr, session, &local, reinterpret_cast<PeltSession>(0x1)};
    for (PeltSession bad : unknown) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(bad));
        char text[PELT_NETCONFIG_TEXT_SIZE];
        int32_t dhcp = 0;
        EXPECT_EQ(NetSetTime(1, bad), PELT_E_UNKNOWN_SESSION);
        EXPECT_EQ(NetRestoreFactory(bad), PELT_E_UNKNOWN_SESSION);
        EXPECT_EQ(NetTalkSwitch(1, bad), PELT_E_UNKNOWN_SESSION);
        EXPECT_EQ(NetTalkWindowSwitch(nullptr, 1, bad), PELT_E_UNKNOWN_SESSION);
        // One buffer can serve for all five texts because an unknown session must not produce any
        // output.
        EXPECT_EQ(NetGetNetworkConfig(text, text, text, text, text, &dhcp, bad), PELT_E_UNKNOWN_SESSION);
        EXPECT_EQ(NetSetNetworkConfig("127.0.0.1", nullptr, nullptr, nullptr, nullptr, 0, bad), PELT_E_UNKNOWN_SESSION);
        EXPECT_EQ(NetSetNotifyWindow(PELT_NOTIFY_CONNECTION, m_window.window(), kLostMessage, bad),
                  PELT_E_UNKNOWN_SESSION);
        EXPECT_EQ(NetSetEventCallback(&EventLog::callback, nullptr, bad), PELT_E_UNKNOWN_SESSION);
        EXPECT_EQ(NetLogout(bad), nullptr);
    }
    // The session is valid here, so the error comes from the unknown notification kind 7.
    EXPECT_EQ(NetSetNotifyWindow(7, m_window.window(), kLostMessage, again), PELT_E_INVALID_ARGUMENT);
    // The failed calls above must not have harmed the session that is really open.
    EXPECT_EQ(NetSetTime(1, again), 0);
    NetLogout(again);
}

TEST_F(PeltNetProtocolTest, NothingWorksBeforeInitOrAfterCleanup)
{
    PeltSession session = login();
    // Cleans up with a session still open, which must end it: its handle is unknown afterwards.
    // Calls that take no session report the missing initialisation instead.
    ASSERT_EQ(NetProtocolCleanup(), 0);
    EXPECT_EQ(NetSetTime(1, session), PELT_E_UNKNOWN_SESSION);
    EXPECT_EQ(NetSearch(1, m_window.window(), kSearchMessage), PELT_E_NOT_INITIALISED);
    PeltSession other = nullptr;
    EXPECT_EQ(NetLogin("127.0.0.1", "1/cif", m_portA, 1, "admin", kPasswordA, nullptr, nullptr, &other),
              PELT_E_NOT_INITIALISED);
    // A second cleanup succeeds too, which TearDown relies on when it calls it once more.
    EXPECT_EQ(NetProtocolCleanup(), 0);
}

TEST_F(PeltNetProtocolTest, ConcurrentCallsAndLogoutDoNotCrash)
{
    PeltSession session = login();
    EventLog log;
    ASSERT_EQ(NetSetEventCallback(&EventLog::callback, &log, session), 0);
    std::atomic<int> successes{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Holds the threads back until all four exist, so that their calls really overlap.
            while (!go.load()) {
            }
            for (int i = 0; i < 40; ++i) {
                const int32_t r = NetSetTime(static_cast<uint32_t>(i), session);
                // Which result a call gets depends on when the logout strikes: success before it,
                // a lost connection or an unknown session during or after it. Any other code is an
                // error.
                EXPECT_TRUE(r == 0 || r == PELT_E_UNKNOWN_SESSION || r == PELT_E_CONNECTION_LOST) << r;
                successes += r == 0;
            }
        });
    }
    go = true;
    control("net-event 127.0.0.1 1126");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Lets 10 of the 160 possible calls succeed before the logout, so that it comes while the
    // threads are likely to be still calling.
    while (successes.load() < 10 && std::chrono::steady_clock::now() < deadline) {
    }
    NetLogout(session);
    // The threads use the session, the counters and the flag by reference, so they must end before
    // these go out of scope.
    for (auto &thread : threads)
        thread.join();
    EXPECT_GE(successes.load(), 10);
}

} // namespace

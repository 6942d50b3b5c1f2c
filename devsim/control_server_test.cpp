/*
 * Tests the server through real socket connections, plus splitWords() and a refused start()
 * directly. The fixture starts a server in a temporary directory with three small verbs, and each
 * test connects one or more blocking clients that write raw bytes and compare the framed replies.
 * Server and client share one process but run on different threads, so what a test observes has
 * passed through the poll loop.
 */
#include "control_server.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace devsim {
namespace {

// A blocking test client: sends bytes, reads replies (each ends with an empty line) with a
// deadline so a missing reply fails the test instead of hanging it.
class Client {
public:
    explicit Client(const std::string &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the zeroed struct supplies the
        // terminator.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(m_fd); }

    bool connected() const { return m_connected; }

    // Returns void because ASSERT_EQ needs that. A failure leaves only this function, not the test
    // that called it.
    void send(const std::string &bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

    /// The next reply, without its terminating empty line; "" on timeout or hang-up.
    std::string reply()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Looks in the buffer before reading, since one read can deliver several replies. For
            // "ok pong\n\n" the match is at 7: the caller gets the first 8 bytes, keeping the
            // line's own newline, and 9 are erased.
            const std::size_t end = m_buffer.find("\n\n");
            if (end != std::string::npos) {
                std::string r = m_buffer.substr(0, end + 1);
                m_buffer.erase(0, end + 2);
                return r;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // The time left is tested first because poll() takes a negative timeout as "wait
            // forever".
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return {};
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    /// True when the server closes the connection before the deadline.
    bool closedByServer()
    {
        pollfd p{m_fd, POLLIN, 0};
        char buf[256];
        // Reads and discards leftover data until end of stream or an error. The round limit keeps
        // a server that goes on sending from holding the test here.
        for (int i = 0; i < 100; ++i) {
            if (::poll(&p, 1, 10000) <= 0)
                return false;
            if (::read(m_fd, buf, sizeof buf) <= 0)
                return true;
        }
        return false;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_buffer;
};

class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath("control.sock").toStdString();
        // Joins the words with "|" so that a reply shows where the server split them.
        m_server.addCommand("echo", [](const std::vector<std::string> &args) {
            std::string out;
            for (const std::string &a : args)
                out += (out.empty() ? "" : "|") + a;
            return out;
        });
        m_server.addCommand("fail", [](const std::vector<std::string> &) -> std::string {
            throw std::runtime_error("no such camera");
        });
        // The inner empty line and the trailing newline must both vanish in framing, or the client
        // would see the reply end too early.
        m_server.addCommand("lines", [](const std::vector<std::string> &) {
            return std::string("2\nfirst\n\nsecond\n");
        });
        std::string error;
        ASSERT_TRUE(m_server.start(m_path, error)) << error;
    }

    // Members are destroyed in reverse order, so the server stops and unlinks its socket before
    // the directory is removed.
    QTemporaryDir m_dir;
    std::string m_path;
    ControlServer m_server;
};

// The bare newline after "nope" counts as a request and gets its own error, which keeps replies
// and requests paired. The trailing "ec" must wait in the server until "ho c\n" completes it.
TEST_F(ControlServerTest, AnswersEveryRequestOfAConnectionInOrder)
{
    Client client(m_path);
    ASSERT_TRUE(client.connected());
    // All requests in one write, the last split across two writes, with CRLF and extra blanks.
    client.send("ping\necho  a\tb \r\nfail\nlines\nnope\n\nhelp\nec");
    client.send("ho c\n");
    EXPECT_EQ(client.reply(), "ok pong\n");
    EXPECT_EQ(client.reply(), "ok a|b\n");
    EXPECT_EQ(client.reply(), "error no such camera\n");
    EXPECT_EQ(client.reply(), "ok 2\nfirst\nsecond\n");
    EXPECT_EQ(client.reply(), "error unknown verb \"nope\" (try help)\n");
    EXPECT_EQ(client.reply(), "error empty request\n");
    EXPECT_EQ(client.reply(), "ok help ping echo fail lines\n");
    EXPECT_EQ(client.reply(), "ok c\n");
}

TEST_F(ControlServerTest, ServesSeveralClientsAtOnce)
{
    Client first(m_path);
    Client second(m_path);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    first.send("echo one\n");
    second.send("echo two\n");
    // Read in the opposite order to sending: a reply that the first client has not yet collected
    // must not hold up the second.
    EXPECT_EQ(second.reply(), "ok two\n");
    EXPECT_EQ(first.reply(), "ok one\n");
    first.send("echo again\n");
    EXPECT_EQ(first.reply(), "ok again\n");
}

TEST_F(ControlServerTest, DropsAClientWhoseLineNeverEnds)
{
    Client client(m_path);
    ASSERT_TRUE(client.connected());
    // 5000 bytes without a newline exceed the limit of 4096. The error reply must still arrive
    // before the connection closes, and the server must go on serving others.
    client.send(std::string(5000, 'x'));
    EXPECT_EQ(client.reply(), "error request longer than 4096 bytes\n");
    EXPECT_TRUE(client.closedByServer());

    Client next(m_path);
    next.send("ping\n");
    EXPECT_EQ(next.reply(), "ok pong\n");
}

// Registers from the test thread while the serving thread is already running, the case m_mutex
// exists for.
TEST_F(ControlServerTest, VerbsAddedWhileServingAreAnswered)
{
    m_server.addCommand("late", [](const std::vector<std::string> &) { return std::string("here"); });
    Client client(m_path);
    client.send("late\n");
    EXPECT_EQ(client.reply(), "ok here\n");
}

TEST_F(ControlServerTest, StopRemovesTheSocketAndRefusesNewClients)
{
    m_server.stop();
    EXPECT_NE(::access(m_path.c_str(), F_OK), 0);
    // With the socket file gone, connect() has nothing to reach and fails.
    Client client(m_path);
    EXPECT_FALSE(client.connected());
    m_server.stop(); // idempotent
}

// The path is 205 bytes long, and start() refuses it before creating any socket. The destructor
// then runs stop() on a server that never started.
TEST(ControlServerStart, RefusesAPathThatDoesNotFitASocketAddress)
{
    ControlServer server;
    std::string error;
    EXPECT_FALSE(server.start("/tmp/" + std::string(200, 'a'), error));
    EXPECT_NE(error.find("control socket path must be"), std::string::npos) << error;
}

TEST(ControlServerWords, SplitsAtBlanks)
{
    // The leading blank and the double space must not produce empty words, and the final '\r'
    // counts as a blank.
    EXPECT_EQ(splitWords(" set\tsdk  198.18.1.1 name a\r"),
              (std::vector<std::string>{"set", "sdk", "198.18.1.1", "name", "a"}));
    EXPECT_TRUE(splitWords(" \t\r").empty());
}

} // namespace
} // namespace devsim

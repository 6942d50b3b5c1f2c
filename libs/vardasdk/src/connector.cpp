#include "connector.h"

#include "auth.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vardasdk {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 1000000 ? 1000000 : left);
}

class Socket {
public:
    Socket() = default;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() { reset(); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

enum class Step { Done, Failed, TimedOut };

Step connectOnce(Socket &sock, const sockaddr_in &addr, Clock::time_point deadline)
{
    sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return Step::Failed;
    const int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return Step::Done;
    if (errno != EINPROGRESS)
        return Step::Failed;
    for (;;) {
        pollfd pfd{sock.get(), POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, remainingMs(deadline));
        if ((ready < 0 && errno == EINTR) || (ready == 0 && Clock::now() < deadline))
            continue;
        if (ready <= 0)
            return ready == 0 ? Step::TimedOut : Step::Failed;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return Step::Failed;
        return Step::Done;
    }
}

bool sendAll(int fd, const std::vector<std::uint8_t> &data, Clock::time_point deadline)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Clock::now() >= deadline)
                return false;
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, remainingMs(deadline));
            continue;
        }
        return false;
    }
    return true;
}

struct OwnedFrame {
    std::uint8_t type = 0;
    std::uint32_t seq = 0;
    std::vector<std::uint8_t> payload;
};

/// Reads until one whole frame is in `buffer`, takes it off the front.
bool readFrame(int fd, std::vector<std::uint8_t> &buffer, Clock::time_point deadline, OwnedFrame &out)
{
    std::uint8_t chunk[4096];
    for (;;) {
        wire::FrameView view;
        std::size_t consumed = 0;
        const wire::FrameStatus status = wire::parseFrame(buffer.data(), buffer.size(), view, consumed);
        if (status == wire::FrameStatus::Ok) {
            out.type = view.type;
            out.seq = view.seq;
            out.payload.assign(view.payload, view.payload + view.length);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
            return true;
        }
        if (status != wire::FrameStatus::NeedMore)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, remainingMs(deadline));
        if ((ready < 0 && errno == EINTR) || (ready == 0 && Clock::now() < deadline))
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        buffer.insert(buffer.end(), chunk, chunk + n);
    }
}

LoginOutcome handshake(int fd, const std::string &user, const std::string &password, Clock::time_point deadline,
                       LoginResult &result)
{
    std::vector<std::uint8_t> buffer;
    OwnedFrame frame;
    wire::Nonce deviceNonce{};
    if (!readFrame(fd, buffer, deadline, frame) || frame.type != static_cast<std::uint8_t>(wire::MsgType::Challenge) ||
        !wire::decodeNonce(frame.payload.data(), frame.payload.size(), deviceNonce))
        return LoginOutcome::ProtocolError;

    wire::LoginRequest request;
    request.user = user;
    if (!auth::randomNonce(request.clientNonce))
        return LoginOutcome::ProtocolError;
    request.digest = auth::loginDigest(password, deviceNonce, request.clientNonce, user);
    std::vector<std::uint8_t> out;
    wire::appendFrame(out, static_cast<std::uint8_t>(wire::MsgType::Login), 1, wire::encodeLoginRequest(request));
    if (!sendAll(fd, out, deadline))
        return LoginOutcome::ProtocolError;

    if (!readFrame(fd, buffer, deadline, frame) || frame.type != wire::replyType(wire::MsgType::Login) ||
        frame.seq != 1)
        return LoginOutcome::ProtocolError;
    wire::Reader reader(frame.payload.data(), frame.payload.size());
    const auto code = static_cast<wire::ResultCode>(reader.u16());
    if (!reader.ok())
        return LoginOutcome::ProtocolError;
    if (code == wire::ResultCode::Denied)
        return LoginOutcome::Denied;
    if (code != wire::ResultCode::Ok)
        return LoginOutcome::Refused;
    if (!wire::decodeLoginReply(reader, result.info))
        return LoginOutcome::ProtocolError;
    // A peer that accepted us without knowing the password is not the device we meant.
    if (!auth::digestEqual(result.info.proof, auth::deviceProof(password, deviceNonce, request.clientNonce)))
        return LoginOutcome::ProtocolError;
    result.leftover = std::move(buffer);
    return LoginOutcome::Ok;
}

} // namespace

LoginResult connectAndLogin(const std::string &address, std::uint16_t port, const std::string &user,
                            const std::string &password, std::chrono::milliseconds wait, unsigned tries)
{
    LoginResult result;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 || user.size() > wire::kMaxUserLength) {
        result.outcome = LoginOutcome::BadArgument;
        return result;
    }
    if (tries == 0)
        tries = 1;
    bool connected = false;
    bool connectTimedOut = false;
    for (unsigned attempt = 0; attempt < tries; ++attempt) {
        // One wait covers connecting and the login exchange of this try.
        const Clock::time_point deadline = Clock::now() + wait;
        Socket sock;
        if (const Step step = connectOnce(sock, addr, deadline); step != Step::Done) {
            connectTimedOut = connectTimedOut || step == Step::TimedOut;
            continue;
        }
        connected = true;
        result.leftover.clear();
        LoginOutcome outcome = handshake(sock.get(), user, password, deadline, result);
        if (outcome == LoginOutcome::Ok) {
            result.outcome = outcome;
            result.fd = sock.release();
            return result;
        }
        // A handshake that ran out of its wait is a silent device, not a garbled one.
        if (outcome == LoginOutcome::ProtocolError && Clock::now() >= deadline)
            outcome = LoginOutcome::Timeout;
        result.outcome = outcome;
        if (outcome == LoginOutcome::Denied || outcome == LoginOutcome::Refused)
            return result;
    }
    if (!connected)
        result.outcome = connectTimedOut ? LoginOutcome::Timeout : LoginOutcome::Unreachable;
    return result;
}

} // namespace vardasdk

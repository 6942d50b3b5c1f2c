/*
 * Answers line-based requests on a UNIX stream socket. start() opens the listening socket and a
 * wake pipe, then launches serve(), which waits in poll(), collects bytes per client, cuts them
 * into lines and queues what handleLine() returns. handleLine() splits the line, looks up the verb
 * and lets frame() shape the result. The handler map is shared between threads under m_mutex,
 * while the descriptors and the path change only before the thread starts or after stop() has
 * joined it, so the loop reads them without a lock.
 */
#include "control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace devsim {
namespace {

// A request longer than this is refused and the client dropped: nothing we accept needs more,
// and an unbounded line would let one client grow our memory without limit.
constexpr std::size_t kMaxLine = 4096;
// Replies are queued per client; a client that stops reading is dropped past this.
constexpr std::size_t kMaxPendingOutput = 64u * 1024 * 1024;

// `in` holds received bytes that do not yet form a whole line, `out` the reply bytes the kernel
// has not yet taken. There is no closing destructor, because the vector moves these objects
// around; serve() closes `fd` itself.
struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    bool closing = false; ///< drop once `out` is written
};

// Resets the caller's variable to -1, so calling it again on the same member does nothing and
// cannot close a descriptor number that has since been reused.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Cuts `text` at newlines and rebuilds it so that the only empty line is the final one. With "ok"
// and "2\nfirst\n\nsecond\n" the result is "ok 2\nfirst\nsecond\n\n".
std::string frame(const char *status, const std::string &text)
{
    std::string reply = status;
    bool first = true;
    std::size_t start = 0;
    // `<=` lets an empty text pass through once, which yields the bare status line: "ok\n\n".
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first) {
            if (!line.empty())
                reply += " " + line;
            reply += "\n";
            first = false;
        } else if (!line.empty()) {
            reply += line + "\n";
        }
        start = end + 1;
    }
    return reply + "\n";
}

} // namespace

std::vector<std::string> splitWords(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built.
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

ControlServer::~ControlServer()
{
    stop();
}

void ControlServer::addCommand(const std::string &verb, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[verb] = std::move(handler);
}

std::string ControlServer::handleLine(const std::string &line)
{
    std::vector<std::string> words = splitWords(line);
    if (words.empty())
        return frame("error", "empty request");
    const std::string verb = words.front();
    words.erase(words.begin());

    if (verb == "ping")
        return frame("ok", "pong");
    // The handler is copied under the lock but called after it is released. A handler may
    // therefore call addCommand() itself without deadlocking on this non-recursive mutex, and a
    // replacement made meanwhile does not destroy the one that is running.
    Handler handler;
    std::string verbs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_handlers.find(verb);
        if (it != m_handlers.end())
            handler = it->second;
        for (const auto &entry : m_handlers)
            verbs += " " + entry.first;
    }
    // Tested before the registered handler is used, and "ping" even before the lookup, so a module
    // cannot override either built-in.
    if (verb == "help")
        return frame("ok", "help ping" + verbs);
    if (!handler)
        return frame("error", "unknown verb \"" + verb + "\" (try help)");
    try {
        return frame("ok", handler(words));
    } catch (const std::exception &e) {
        return frame("error", e.what());
    }
}

bool ControlServer::start(const std::string &path, std::string &error)
{
    if (m_thread.joinable()) {
        error = "control server already running";
        return false;
    }
    sockaddr_un addr{};
    // Equal length is refused too, since the terminating zero needs a byte of its own: with a
    // 108-byte sun_path the longest path is 107.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "control socket path must be 1.." + std::to_string(sizeof addr.sun_path - 1) + " bytes: " + path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0) {
        error = std::string("control socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(path.c_str());
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(m_listenFd, 64) != 0) {
        // The message is built before closeFd(), because close() may overwrite errno.
        error = "control socket " + path + ": " + std::strerror(errno);
        closeFd(m_listenFd);
        return false;
    }
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("control wake pipe: ") + std::strerror(errno);
        closeFd(m_listenFd);
        ::unlink(path.c_str());
        return false;
    }
    // Set only once everything has succeeded, so after a failed start() stop() has no path to
    // unlink. The thread comes last because serve() uses both the socket and the pipe at once.
    m_path = path;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void ControlServer::stop()
{
    if (m_thread.joinable()) {
        const char wake = 'q';
        while (::write(m_wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
        }
        // Joining comes before the closes below; otherwise the loop could still be polling
        // descriptors that are already closed or reused.
        m_thread.join();
    }
    closeFd(m_listenFd);
    closeFd(m_wakePipe[0]);
    closeFd(m_wakePipe[1]);
    if (!m_path.empty()) {
        ::unlink(m_path.c_str());
        // Clearing the path keeps a second stop() from unlinking a socket file that something else
        // has created there since.
        m_path.clear();
    }
}

// One poll loop serves every client; requests are short and handlers quick, so a thread per
// client would buy nothing.
void ControlServer::serve()
{
    // Linux allows 15 characters in a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "devsim-control");
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({m_wakePipe[0], POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (const Client &c : clients) {
            // A closing client is no longer read for new requests, only drained. poll() reports
            // hang-ups and errors even when no events are asked for.
            short events = c.closing ? 0 : POLLIN;
            if (!c.out.empty())
                events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            // Takes all waiting connections; the socket is non-blocking, so accept4() fails
            // instead of waiting once the queue is empty.
            for (;;) {
                const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                clients.push_back(Client{fd, {}, {}, false});
            }
        }
        // fds[2 + i] belongs to clients[i] for the clients that existed before this poll.
        const std::size_t polled = fds.size() - 2;
        // Clients accepted just now sit at the end of the vector without a pollfd, so they are
        // left for the next round.
        for (std::size_t i = 0; i < polled; ++i) {
            Client &c = clients[i];
            const short re = fds[2 + i].revents;
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = ::read(c.fd, buf, sizeof buf);
                if (n > 0) {
                    c.in.append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    c.closing = true;
                }
                std::size_t eol;
                // One read may bring several requests or only part of one. Whole lines are
                // answered in order, and the rest stays in `in` until more bytes arrive.
                while (!c.closing && (eol = c.in.find('\n')) != std::string::npos) {
                    const std::string line = c.in.substr(0, eol);
                    c.in.erase(0, eol + 1);
                    c.out += handleLine(line);
                }
                if (c.in.size() > kMaxLine) {
                    c.out += frame("error", "request longer than " + std::to_string(kMaxLine) + " bytes");
                    c.in.clear();
                    c.closing = true;
                }
            }
            // Sends at once rather than waiting for POLLOUT. Whatever the socket does not take
            // stays in `out`, which makes the next round ask for POLLOUT.
            if (!c.out.empty()) {
                const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                const bool broken = n < 0 && errno != EAGAIN && errno != EINTR;
                if (n > 0)
                    c.out.erase(0, static_cast<std::size_t>(n));
                if (broken || c.out.size() > kMaxPendingOutput) {
                    // `out` has to be emptied as well, since the sweep below removes a closing
                    // client only when nothing is left to write.
                    c.out.clear();
                    c.closing = true;
                }
            }
        }
        // Removal waits until the loop above is done, as erasing there would break the match
        // between clients[i] and fds[2 + i]. Going backwards, an erase shifts only entries already
        // checked.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (clients[i].closing && clients[i].out.empty()) {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    // Reached when the loop ends; replies still queued are discarded.
    for (Client &c : clients)
        ::close(c.fd);
}

} // namespace devsim

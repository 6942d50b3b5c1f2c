#pragma once
// Control channel of the simulated fleet: a UNIX stream socket at a path given on the command
// line (path sockets work across network namespaces, so tests in the tool namespace can drive
// the fleet in its own). One request per line, words separated by blanks. Every reply is a
// status line beginning with "ok" or "error", possibly followed by body lines (for example one
// per device), and always ends with an empty line. A client may send any number of requests
// on one connection; replies come in request order. Each module registers its own verbs;
// "ping" (answered "ok pong") and "help" (the verbs) are built in.
//
// Threads: one serving thread, started by start() and joined by stop(). Handlers run on it,
// one at a time, so a handler only needs the locks of the state it touches (the fleet's mutex).

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devsim {

class ControlServer {
public:
    /// Handler: the words after the verb; returns the reply line without "ok "/newline, or throws
    /// std::runtime_error whose text becomes "error <text>". A returned text with several lines
    /// gives a reply with body lines; empty lines in it are dropped (they would end the reply).
    using Handler = std::function<std::string(const std::vector<std::string> &args)>;

    ControlServer() = default;
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;
    ~ControlServer();

    /// Registers or replaces a verb. Allowed before and after start(), from any thread.
    void addCommand(const std::string &verb, Handler handler);
    /// Binds and listens at `path` (an existing socket file there is replaced) and starts serving.
    bool start(const std::string &path, std::string &error);
    /// Stops serving, closes every client and removes the socket file. Idempotent.
    void stop();

    /// The reply to one request line, framing included ("ok pong\n\n"). Used by the serving
    /// thread; public so the verbs can be tested without a socket.
    std::string handleLine(const std::string &line);

private:
    void serve();

    std::mutex m_mutex; ///< guards m_handlers
    std::map<std::string, Handler> m_handlers;
    std::string m_path;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
};

/// Splits a request line into words at blanks (spaces, tabs); a trailing '\r' is dropped.
std::vector<std::string> splitWords(const std::string &line);

} // namespace devsim

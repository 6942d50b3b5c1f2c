#pragma once
// Control channel of the simulated fleet: a UNIX stream socket at a path given on the command
// line (path sockets work across network namespaces, so tests in the tool namespace can drive
// the fleet in its own). One request per line, words separated by blanks; one reply line,
// beginning with "ok" or "error". Each module registers its own verbs.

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
    /// std::runtime_error whose text becomes "error <text>".
    using Handler = std::function<std::string(const std::vector<std::string> &args)>;

    void addCommand(const std::string &verb, Handler handler);
    bool start(const std::string &path, std::string &error);
    void stop();
    ~ControlServer();

private:
    void serve();
    std::string handleLine(const std::string &line);

    std::mutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    std::string m_path;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace devsim

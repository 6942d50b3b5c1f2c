#pragma once
// The one I/O thread behind every session: polls all session sockets, writes queued requests,
// reads replies and events, pings quiet lines and notices lost connections. A fleet of
// thousands of logged-in devices costs one thread, not thousands.
//
// Started by NetProtocolInit, stopped by NetProtocolCleanup. Sessions arrive through add() and
// leave when lost or logged out; the reactor is the only thread that closes their sockets.

#include "config.h"
#include "session.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelt {

class Reactor {
public:
    explicit Reactor(Timing timing);
    ~Reactor();
    Reactor(const Reactor &) = delete;
    Reactor &operator=(const Reactor &) = delete;

    bool start(std::string &error);
    /// Joins the thread and closes every session it held, without lost notices.
    void stop();
    /// False once stopping: the caller keeps and closes the session.
    bool add(std::shared_ptr<Session> session);
    std::shared_ptr<const Waker> waker() const { return m_waker; }

private:
    void run();

    const Timing m_timing;
    const std::shared_ptr<const Waker> m_waker;

    std::mutex m_mutex; // guards the two members below
    std::vector<std::shared_ptr<Session>> m_incoming;
    bool m_stopping = false;

    std::vector<std::shared_ptr<Session>> m_sessions; // reactor thread only while it runs
    std::thread m_thread;
};

} // namespace pelt

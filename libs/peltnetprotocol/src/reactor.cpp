/*
 * Drives the live sessions from one thread in rounds: take in added ones, drop those closing or
 * failing their tick, poll the rest, then hand out what is ready. Other threads touch just the
 * inbox and stop flag under the mutex, then wake the poll, so session calls run without that lock.
 * Once stop() has joined the thread, it closes what is left.
 */
#include "reactor.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <pthread.h>

namespace pelt {

Reactor::Reactor(Timing timing) : m_timing(timing), m_waker(std::make_shared<Waker>()) {}

Reactor::~Reactor()
{
    stop();
}

bool Reactor::start(std::string &error)
{
    if (!m_waker->valid()) {
        error = "eventfd failed";
        return false;
    }
    try {
        m_thread = std::thread(&Reactor::run, this);
    } catch (const std::system_error &e) {
        error = e.what();
        return false;
    }
    return true;
}

void Reactor::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_waker->wake();
    if (m_thread.joinable())
        m_thread.join();
    // An add() that took the lock before the stop flag was set may have queued a session the
    // thread never picked up. Its caller was told true, so it is closed here.
    std::vector<std::shared_ptr<Session>> incoming;
    {
        std::lock_guard lock(m_mutex);
        incoming.swap(m_incoming);
    }
    for (auto &session : m_sessions)
        session->close();
    for (auto &session : incoming)
        session->close();
    m_sessions.clear();
}

bool Reactor::add(std::shared_ptr<Session> session)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return false;
        m_incoming.push_back(std::move(session));
    }
    m_waker->wake();
    return true;
}

void Reactor::run()
{
    pthread_setname_np(pthread_self(), "pelt-reactor");
    // Ticks often enough to ping at a third of the keep-alive limit and notice its end promptly.
    const int tickMs = static_cast<int>(std::clamp<long>(m_timing.keepAlive.count() / 6, 10, 250));
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            for (auto &session : m_incoming)
                m_sessions.push_back(std::move(session));
            m_incoming.clear();
        }

        auto now = Clock::now();
        std::erase_if(m_sessions, [now](const std::shared_ptr<Session> &session) {
            if (session->isClosing()) {
                session->onWritable(now); // best effort: the goodbye frame
                session->close();
                return true;
            }
            if (!session->onTick(now)) {
                session->onLost();
                return true;
            }
            return false;
        });

        fds.clear();
        // Slot 0 is the waker, so session i sits at fds[i + 1]; the session list must not change
        // until the results are read.
        fds.push_back({m_waker->fd(), POLLIN, 0});
        for (const auto &session : m_sessions)
            fds.push_back({session->fd(), static_cast<short>(POLLIN | (session->wantsWrite() ? POLLOUT : 0)), 0});
        const int n = ::poll(fds.data(), fds.size(), tickMs);
        if (n < 0 && errno != EINTR)
            return;
        if (n <= 0)
            continue;
        if (fds[0].revents != 0)
            m_waker->drain();

        now = Clock::now();
        // Losses are only marked here, since erasing now would break the pairing of i with fds[i +
        // 1].
        std::vector<bool> lost(m_sessions.size(), false);
        for (std::size_t i = 0; i < m_sessions.size(); ++i) {
            const short revents = fds[i + 1].revents;
            Session &session = *m_sessions[i];
            bool alive = true;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                alive = session.onReadable(now);
            if (alive && (revents & POLLOUT) != 0)
                alive = session.onWritable(now);
            if (!alive) {
                session.onLost();
                lost[i] = true;
            }
        }
        // Closes gaps in order: with the middle of three lost, session 2 moves to slot 1 and kept
        // ends at 2.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_sessions.size(); ++i) {
            if (!lost[i])
                m_sessions[kept++] = std::move(m_sessions[i]);
        }
        m_sessions.resize(kept);
    }
}

} // namespace pelt

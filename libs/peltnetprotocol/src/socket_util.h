#pragma once
// Small POSIX socket helpers for the library: an owning descriptor, a connect that gives up after
// a deadline, and frame-at-a-time reads and writes bounded by a deadline (used by the login
// handshake, which runs on the caller's thread before the reactor takes the socket over).

#include "wire.h"

#include <chrono>
#include <cstdint>

namespace pelt {

using Clock = std::chrono::steady_clock;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

enum class IoResult { Ok, Timeout, Closed, Failed, Malformed };

/// Non-blocking TCP socket connected to ip:port (ip first octet most significant), or Timeout /
/// Failed. The returned socket stays non-blocking.
IoResult connectTcp(std::uint32_t ip, std::uint16_t port, Clock::time_point deadline, UniqueFd &out);

/// Writes every byte before the deadline.
IoResult sendAll(int fd, wire::ByteView data, Clock::time_point deadline);

/// Reads one whole frame into header/payload, keeping surplus bytes in `buffer` for the next call.
IoResult readFrame(int fd, wire::Bytes &buffer, Clock::time_point deadline, wire::FrameHeader &header,
                   wire::Bytes &payload);

/// Milliseconds from now until the deadline, for poll(); 0 once passed.
int msUntil(Clock::time_point deadline);

/// Sets O_NONBLOCK and FD_CLOEXEC.
bool makeNonBlocking(int fd);

} // namespace pelt

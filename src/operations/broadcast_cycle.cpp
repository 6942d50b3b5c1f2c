#include "operations/broadcast_cycle.h"

#include "codec/packet_codec.h"
#include "operations/cycle_bounds.h"
#include "platform/string_table.h"
#include "platform/timing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

namespace kestrel {
namespace {

// A bigger receive buffer lets a burst of thousands of replies wait while the receiver drains
// them; the kernel caps it at net.core.rmem_max unless the process may force it.
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

std::atomic<bool> g_broadcastForbidden{false};

void errorBox(Screen &screen, int stringId)
{
    screen.messageBox(loadString(stringId), MessageIcon::Error, loadString(str::AppTitle));
}

} // namespace

BroadcastCycle::BroadcastCycle(DeviceTable &table, Screen &screen, CoreServices &core)
    : m_table(table), m_screen(screen), m_core(core)
{
}

BroadcastCycle::~BroadcastCycle()
{
    stop();
    if (m_receiver.joinable())
        m_receiver.join();
    if (m_socket >= 0)
        ::close(m_socket);
    if (m_stopFd >= 0)
        ::close(m_stopFd);
}

void BroadcastCycle::forbid()
{
    g_broadcastForbidden.store(true);
}

bool BroadcastCycle::open(ReceiveMode mode, bool showErrors)
{
    if (g_broadcastForbidden.load()) {
        std::fprintf(stderr, "broadcast cycle opened outside the test namespaces\n");
        std::abort();
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (showErrors)
            errorBox(m_screen, str::SocketCreateFailed);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kBroadcastPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        if (showErrors)
            errorBox(m_screen, str::BindFailed);
        return false;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ::close(fd);
        if (showErrors)
            errorBox(m_screen, str::BroadcastOptionFailed);
        return false;
    }
    int rcvbuf = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    m_socket = fd;
    m_mode = mode;
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // without it only the waits bound the cycle
    m_limitNs.store(0);
    endedByLimit.store(false);
    full.store(false);
    m_done = std::make_unique<Completion>();
    try {
        m_receiver = std::thread([this, done = m_done.get()] { receive(done); });
    } catch (const std::system_error &) {
        // No receiver: the caller still sends, reads nothing and closes at once.
        m_done->signal();
    }
    m_screen.commandStateChanged();
    return true;
}

bool BroadcastCycle::send(const QByteArray &packet)
{
    if (m_socket < 0 || packet.isEmpty())
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kBroadcastPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const ssize_t sent = ::sendto(m_socket, packet.constData(), static_cast<std::size_t>(packet.size()), 0,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return sent == packet.size();
}

void BroadcastCycle::waitForReplies()
{
    if (!m_done)
        return;
    // Everything is sent: from now on the replies get at most the overall limit.
    const auto until = CycleClock::now() + searchTimeLimit();
    m_limitNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
    m_screen.waitFor(*m_done);
}

void BroadcastCycle::stop()
{
    if (m_stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stopFd, &one, sizeof one);
    }
}

void BroadcastCycle::close()
{
    if (m_receiver.joinable())
        m_receiver.join();
    m_done.reset();
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_stopFd >= 0) {
        ::close(m_stopFd);
        m_stopFd = -1;
    }
    m_screen.commandStateChanged();
}

namespace {

// Waits up to `wait` for the socket; false when the stop event fired (or polling failed for
// good). `readable` tells whether a datagram is waiting.
bool waitReadable(int socketFd, int stopFd, CycleClock::duration wait, bool &readable)
{
    const auto waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(waitNs / 1000000000);
    ts.tv_nsec = static_cast<long>(waitNs % 1000000000);
    pollfd p[2] = {{socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::ppoll(p, stopFd >= 0 ? 2 : 1, &ts, nullptr);
    readable = ready > 0 && (p[0].revents & POLLIN);
    if (ready < 0 && errno != EINTR)
        return false;
    return !(ready > 0 && (p[1].revents & POLLIN));
}

} // namespace

void BroadcastCycle::receive(Completion *done)
{
    pthread_setname_np(pthread_self(), "kestrel-bcast");
    const ProtocolTiming t = timing();
    const int fd = m_socket;
    const int stopFd = m_stopFd;
    const ReceiveMode mode = m_mode;
    // quietCount waits of quietWait each without a datagram end the cycle. The waits are
    // counted against one deadline, so that late wake-ups on a busy machine do not add up.
    QuietDeadline deadline(CycleClock::now(), t.quietWait * t.quietCount);
    ReplyFilter filter;
    bool stopped = false;
    for (;;) {
        if (const std::int64_t limitNs = m_limitNs.load())
            deadline.limit(CycleClock::time_point(std::chrono::nanoseconds(limitNs)));
        const auto now = CycleClock::now();
        if (deadline.over(now))
            break;
        bool readable = false;
        if (!waitReadable(fd, stopFd, std::min<CycleClock::duration>(t.quietWait, deadline.end() - now), readable)) {
            stopped = true;
            break;
        }
        if (!readable)
            continue;
        // Read into a buffer of our own first: most datagrams of a flood are repeats and never
        // become a device.
        std::uint8_t buffer[kReplyRecordSize];
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, nullptr, nullptr);
        deadline.restart(CycleClock::now()); // every datagram, valid or not, restarts the quiet
        if (n <= 0)
            continue;
        datagramsReceived.fetch_add(1, std::memory_order_relaxed);
        lastDatagramNs.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        const std::size_t length = static_cast<std::size_t>(n);
        const std::size_t stored = std::min(length, sizeof buffer);
        const std::optional<ReplyKey> key = peekReply(buffer, stored, length);
        if (!key)
            continue;
        int result = -1;
        switch (mode) {
        case ReceiveMode::Search:
            break;
        case ReceiveMode::AddressChange:
            if (key->code == static_cast<std::uint8_t>(PacketCode::AddressChangeAccepted))
                result = AddressChanged;
            else if (key->code == static_cast<std::uint8_t>(PacketCode::AddressChangeRefused))
                result = AddressChangeFailed;
            break;
        case ReceiveMode::DhcpSwitch:
            if (key->code == static_cast<std::uint8_t>(PacketCode::DhcpSwitchAccepted))
                result = DhcpSwitched;
            else if (key->code == static_cast<std::uint8_t>(PacketCode::DhcpSwitchRefused))
                result = DhcpSwitchFailed;
            break;
        }
        if (mode != ReceiveMode::Search && result < 0)
            continue;
        if (filter.admit(key->mac, mode == ReceiveMode::Search ? 0 : key->code) != ReplyFilter::Verdict::Keep)
            continue;
        std::optional<DeviceReply> reply = decodeReply(buffer, stored, length);
        if (!reply)
            continue;
        if (mode == ReceiveMode::Search) {
            auto device = std::make_unique<CQZDeviceData>();
            device->m_reply = std::move(*reply);
            m_table.Append(std::move(device));
            if (filter.full()) {
                full.store(true);
                break; // nothing more would be kept
            }
        } else {
            m_core.post(ConfigReply{result, std::move(*reply)});
        }
    }
    endedByLimit.store(!stopped && deadline.endedByLimit());
    if (mode == ReceiveMode::AddressChange && !stopped) {
        // Late answers of devices that take a moment to move to their new address.
        bool readable = false;
        waitReadable(-1, stopFd, t.addressChangeExtra, readable);
    }
    done->signal();
}

void BroadcastCycle::searchCycle()
{
    if (open(ReceiveMode::Search, true)) {
        if (!send(buildSearchRequest()))
            errorBox(m_screen, str::SendFailed);
        waitForReplies();
    }
    const bool capped = full.load();
    close();
    if (capped)
        m_screen.messageBox(formatString(str::SearchResultsCapped, {QString::number(kMaxRepliesPerCycle)}),
                            MessageIcon::Warning, loadString(str::AppTitle));
}

} // namespace kestrel

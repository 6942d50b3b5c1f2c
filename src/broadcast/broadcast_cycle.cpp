// The view's broadcast cycle: one UDP socket on port 27156 and one receiver thread at a time.
// A cycle lasts until the receiver has heard nothing for quietCount waits of quietWait (6 s),
// plus addressChangeExtra (3 s) in address-change mode; every datagram restarts the count.
// Once the caller has sent everything, the wait lasts at most searchTimeLimit() (60 s unless
// set), so that a sender that never falls silent cannot hold the cycle open; closing the
// window ends it at once (stopRunningCycle). A cycle keeps the first reply of each device and
// at most kMaxRepliesPerCycle replies (broadcast/cycle_bounds.h).

#include "broadcast/cycle_bounds.h"
#include "broadcast/packet_codec.h"
#include "platform/string_table.h"
#include "platform/timing.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace kestrel {
namespace {

// A bigger receive buffer lets a burst of thousands of replies wait while the receiver drains
// them; the kernel caps it at net.core.rmem_max unless the process may force it.
constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

std::atomic<bool> g_broadcastForbidden{false};

} // namespace

void ViewCore::forbidBroadcastCycles()
{
    g_broadcastForbidden.store(true);
}

bool ViewCore::openCycle(ReceiveMode mode, bool showErrors)
{
    if (g_broadcastForbidden.load()) {
        std::fprintf(stderr, "broadcast cycle opened outside the test namespaces\n");
        std::abort();
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (showErrors)
            errorBox(str::SocketCreateFailed);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kBroadcastPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        if (showErrors)
            errorBox(str::BindFailed);
        return false;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ::close(fd);
        if (showErrors)
            errorBox(str::BroadcastOptionFailed);
        return false;
    }
    int rcvbuf = kReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    m_searchSocket = fd;
    m_receiveMode = mode;
    m_cycleStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // without it only the waits bound the cycle
    m_cycleLimitNs.store(0);
    m_cycleEndedByLimit.store(false);
    m_cycleFull.store(false);
    m_receiverDone = std::make_unique<Completion>();
    try {
        m_receiveThread = std::thread([this, done = m_receiverDone.get()] { BroadcastReceiver(done); });
    } catch (const std::system_error &) {
        // No receiver: the caller still sends, reads nothing and closes at once.
        m_receiverDone->signal();
    }
    m_screen.commandStateChanged();
    return true;
}

bool ViewCore::sendBroadcast(const QByteArray &packet)
{
    if (m_searchSocket < 0 || packet.isEmpty())
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kBroadcastPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const ssize_t sent = ::sendto(m_searchSocket, packet.constData(), static_cast<std::size_t>(packet.size()), 0,
                                  reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return sent == packet.size();
}

void ViewCore::waitForReceiver()
{
    if (!m_receiverDone)
        return;
    // Everything is sent: from now on the replies get at most the overall limit.
    const auto until = CycleClock::now() + searchTimeLimit();
    m_cycleLimitNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
    m_screen.waitFor(*m_receiverDone);
}

void ViewCore::stopRunningCycle()
{
    if (m_cycleStopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_cycleStopFd, &one, sizeof one);
    }
}

void ViewCore::closeCycle()
{
    if (m_receiveThread.joinable())
        m_receiveThread.join();
    m_receiverDone.reset();
    if (m_searchSocket >= 0) {
        ::close(m_searchSocket);
        m_searchSocket = -1;
    }
    if (m_cycleStopFd >= 0) {
        ::close(m_cycleStopFd);
        m_cycleStopFd = -1;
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

void ViewCore::BroadcastReceiver(Completion *done)
{
    pthread_setname_np(pthread_self(), "kestrel-bcast");
    const ProtocolTiming t = timing();
    const int fd = m_searchSocket;
    const int stopFd = m_cycleStopFd;
    const ReceiveMode mode = m_receiveMode;
    // quietCount waits of quietWait each without a datagram end the cycle. The waits are
    // counted against one deadline, so that late wake-ups on a busy machine do not add up.
    QuietDeadline deadline(CycleClock::now(), t.quietWait * t.quietCount);
    ReplyFilter filter;
    bool stopped = false;
    for (;;) {
        if (const std::int64_t limitNs = m_cycleLimitNs.load())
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
        // Read into a record of our own first: most datagrams of a flood are repeats and never
        // become a device object.
        ReplyRecord reply;
        std::memset(reply.bytes, 0, sizeof reply.bytes);
        const ssize_t n = ::recvfrom(fd, reply.bytes, kReplyRecordSize, MSG_TRUNC, nullptr, nullptr);
        deadline.restart(CycleClock::now()); // every datagram, valid or not, restarts the quiet
        if (n <= 0)
            continue;
        m_datagramsReceived.fetch_add(1, std::memory_order_relaxed);
        m_lastDatagramNs.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (!isValidReply(reply.bytes, static_cast<std::size_t>(n)))
            continue;
        const std::uint8_t code = replyCode(reply);
        int result = -1;
        switch (mode) {
        case ReceiveMode::Search:
            break;
        case ReceiveMode::AddressChange:
            if (code == static_cast<std::uint8_t>(PacketCode::AddressChangeAccepted))
                result = AddressChanged;
            else if (code == static_cast<std::uint8_t>(PacketCode::AddressChangeRefused))
                result = AddressChangeFailed;
            break;
        case ReceiveMode::DhcpSwitch:
            if (code == static_cast<std::uint8_t>(PacketCode::DhcpSwitchAccepted))
                result = DhcpSwitched;
            else if (code == static_cast<std::uint8_t>(PacketCode::DhcpSwitchRefused))
                result = DhcpSwitchFailed;
            break;
        }
        if (mode != ReceiveMode::Search && result < 0)
            continue;
        if (filter.admit(replyMac(reply), mode == ReceiveMode::Search ? 0 : code) != ReplyFilter::Verdict::Keep)
            continue;
        auto device = std::make_unique<CQZDeviceData>();
        std::memcpy(device->m_reply.bytes, reply.bytes, sizeof reply.bytes);
        if (mode == ReceiveMode::Search) {
            m_table.Append(SdkDevice, device.release());
            if (filter.full()) {
                m_cycleFull.store(true);
                break; // nothing more would be kept
            }
        } else {
            post(WM_CONFIG_REPLY, static_cast<std::uintptr_t>(result), reinterpret_cast<std::intptr_t>(device.release()));
        }
    }
    m_cycleEndedByLimit.store(!stopped && deadline.endedByLimit());
    if (mode == ReceiveMode::AddressChange && !stopped) {
        // Late answers of devices that take a moment to move to their new address.
        bool readable = false;
        waitReadable(-1, stopFd, t.addressChangeExtra, readable);
    }
    done->signal();
}

void ViewCore::SearchCycle()
{
    if (openCycle(ReceiveMode::Search, true)) {
        if (!sendBroadcast(buildSearchRequest()))
            errorBox(str::SendFailed);
        waitForReceiver();
    }
    setFlag(SearchDoneFlag, 1);
    const bool capped = m_cycleFull.load();
    closeCycle();
    if (capped)
        m_screen.messageBox(formatString(str::SearchResultsCapped, {QString::number(kMaxRepliesPerCycle)}),
                            MessageIcon::Warning, loadString(str::AppTitle));
}

// ---------------------------------------------------------------------------------------------
// Search completion watcher: posts WM_SEARCH_DONE once both done flags are set.

void ViewCore::setFlag(std::atomic<std::int32_t> &flag, std::int32_t value)
{
    {
        std::lock_guard lock(m_flagLock);
        flag.store(value);
    }
    m_flagChanged.notify_all();
}

void ViewCore::startSearchWatcher()
{
    // Watchers of earlier refreshes that have posted are joined here.
    for (auto it = m_waiterThreads.begin(); it != m_waiterThreads.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = m_waiterThreads.erase(it);
        } else {
            ++it;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread t([this, finished] {
            SearchCompletionWatcher();
            finished->store(true);
        });
        m_waiterThreads.push_back(Watcher{std::move(t), finished});
    } catch (const std::system_error &) {
        // Without a watcher no WM_SEARCH_DONE follows; the next refresh starts over.
    }
}

void ViewCore::SearchCompletionWatcher()
{
    pthread_setname_np(pthread_self(), "kestrel-watch");
    std::unique_lock lock(m_flagLock);
    m_flagChanged.wait(lock, [this] {
        return m_stopWatchers || (SearchDoneFlag.load() != 0 && NetSearchDoneFlag.load() != 0);
    });
    if (m_stopWatchers)
        return;
    lock.unlock();
    post(WM_SEARCH_DONE, 0, 0);
}

} // namespace kestrel

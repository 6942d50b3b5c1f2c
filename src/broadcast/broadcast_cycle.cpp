// The view's broadcast cycle: one UDP socket on port 27156 and one receiver thread at a time.
// A cycle lasts until the receiver has heard nothing for quietCount waits of quietWait (6 s),
// plus addressChangeExtra (3 s) in address-change mode; every datagram restarts the count.

#include "broadcast/packet_codec.h"
#include "platform/string_table.h"
#include "platform/timing.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    if (m_receiverDone)
        m_screen.waitFor(*m_receiverDone);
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
    m_screen.commandStateChanged();
}

void ViewCore::BroadcastReceiver(Completion *done)
{
    pthread_setname_np(pthread_self(), "kestrel-bcast");
    using Clock = std::chrono::steady_clock;
    const ProtocolTiming t = timing();
    const int fd = m_searchSocket;
    const ReceiveMode mode = m_receiveMode;
    // quietCount waits of quietWait each without a datagram end the cycle. The waits are
    // counted against one deadline, so that late wake-ups on a busy machine do not add up.
    const auto quietPeriod = t.quietWait * t.quietCount;
    auto quietUntil = Clock::now() + quietPeriod;
    for (;;) {
        const auto remaining = quietUntil - Clock::now();
        if (remaining <= Clock::duration::zero()) {
            if (mode == ReceiveMode::AddressChange)
                std::this_thread::sleep_for(t.addressChangeExtra);
            break;
        }
        const auto wait = std::min<Clock::duration>(t.quietWait, remaining);
        const auto waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(waitNs / 1000000000);
        ts.tv_nsec = static_cast<long>(waitNs % 1000000000);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::ppoll(&p, 1, &ts, nullptr);
        if (ready <= 0 || !(p.revents & POLLIN))
            continue;
        // Received straight into the object that will represent the device.
        auto device = std::make_unique<CQZDeviceData>();
        const ssize_t n = ::recvfrom(fd, device->m_reply.bytes, kReplyRecordSize, MSG_TRUNC, nullptr, nullptr);
        quietUntil = Clock::now() + quietPeriod; // every datagram, valid or not, restarts the quiet
        if (n <= 0)
            continue;
        m_datagramsReceived.fetch_add(1, std::memory_order_relaxed);
        m_lastDatagramNs.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (!isValidReply(device->m_reply.bytes, static_cast<std::size_t>(n)))
            continue;
        const std::uint8_t code = replyCode(device->m_reply);
        switch (mode) {
        case ReceiveMode::Search:
            m_table.Append(SdkDevice, device.release());
            break;
        case ReceiveMode::AddressChange:
            if (code == static_cast<std::uint8_t>(PacketCode::AddressChangeAccepted))
                post(WM_CONFIG_REPLY, AddressChanged, reinterpret_cast<std::intptr_t>(device.release()));
            else if (code == static_cast<std::uint8_t>(PacketCode::AddressChangeRefused))
                post(WM_CONFIG_REPLY, AddressChangeFailed, reinterpret_cast<std::intptr_t>(device.release()));
            break;
        case ReceiveMode::DhcpSwitch:
            if (code == static_cast<std::uint8_t>(PacketCode::DhcpSwitchAccepted))
                post(WM_CONFIG_REPLY, DhcpSwitched, reinterpret_cast<std::intptr_t>(device.release()));
            else if (code == static_cast<std::uint8_t>(PacketCode::DhcpSwitchRefused))
                post(WM_CONFIG_REPLY, DhcpSwitchFailed, reinterpret_cast<std::intptr_t>(device.release()));
            break;
        }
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
    closeCycle();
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

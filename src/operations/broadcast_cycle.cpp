#include "operations/broadcast_cycle.h"

#include "codec/packet_codec.h"
#include "operations/cycle_bounds.h"
#include "platform/settings.h"
#include "platform/string_table.h"
#include "platform/timing.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace kestrel {
namespace {

std::atomic<bool> g_broadcastForbidden{false};

void errorBox(Screen &screen, int stringId)
{
    screen.messageBox(loadString(stringId), MessageIcon::Error, loadString(str::AppTitle));
}

// The result an answer of `code` stands for in `mode`, or -1 when the mode takes no such answer.
int configResultOf(ReceiveMode mode, std::uint8_t code)
{
    switch (mode) {
    case ReceiveMode::Search:
        return -1;
    case ReceiveMode::AddressChange:
        if (code == static_cast<std::uint8_t>(PacketCode::AddressChangeAccepted))
            return AddressChanged;
        if (code == static_cast<std::uint8_t>(PacketCode::AddressChangeRefused))
            return AddressChangeFailed;
        return -1;
    case ReceiveMode::DhcpSwitch:
        if (code == static_cast<std::uint8_t>(PacketCode::DhcpSwitchAccepted))
            return DhcpSwitched;
        if (code == static_cast<std::uint8_t>(PacketCode::DhcpSwitchRefused))
            return DhcpSwitchFailed;
        return -1;
    }
    return -1;
}

} // namespace

// What the receiver does with each datagram: count it, drop what is not a reply or a repeat
// (cheaply, from the code and MAC alone: most datagrams of a flood are repeats), decode the
// rest once and hand it on. Nothing is allocated for a dropped datagram.
class BroadcastCycle::Intake final : public DatagramSink {
public:
    Intake(BroadcastCycle &cycle, ReceiveMode mode, std::size_t limitPerInterface)
        : m_cycle(cycle), m_mode(mode), m_filter(limitPerInterface)
    {
    }

    void datagram(std::span<const std::uint8_t> bytes, std::size_t length, unsigned interfaceIndex) override
    {
        ++received;
        // An interface that has given all the devices it may no longer holds the cycle open;
        // its new devices are still noted as turned away.
        if (!m_filter.full(interfaceIndex))
            ++heard;
        const std::optional<ReplyKey> key = peekReply(bytes.data(), bytes.size(), length);
        if (!key)
            return;
        const int result = configResultOf(m_mode, key->code);
        if (m_mode != ReceiveMode::Search && result < 0)
            return;
        // A search keeps the first camera and the first other model of each MAC: a recorder
        // answering first must not hide the camera with its MAC, which the intake then lists.
        const std::uint8_t kind = m_mode == ReceiveMode::Search ? (key->camera ? 0 : 1) : key->code;
        if (m_filter.admit(key->mac, kind, interfaceIndex) != ReplyFilter::Verdict::Keep)
            return;
        std::optional<DeviceReply> reply = decodeReply(bytes.data(), bytes.size(), length);
        if (!reply)
            return;
        reply->interfaceIndex = interfaceIndex;
        if (m_mode == ReceiveMode::Search) {
            auto device = std::make_unique<CQZDeviceData>();
            device->m_reply = std::move(*reply);
            m_cycle.m_table.Append(std::move(device));
            ++kept;
        } else {
            m_cycle.m_answered.push_back(reply->mac);
            m_cycle.m_core.post(ConfigReply{result, std::move(*reply)});
        }
    }

    std::uint64_t received = 0;
    /// Datagrams that restart the quiet: all but those of an interface at its bound.
    std::uint64_t heard = 0;
    std::uint64_t kept = 0; ///< search replies appended to the table
    const std::vector<unsigned> &cappedInterfaces() const { return m_filter.cappedInterfaces(); }

private:
    BroadcastCycle &m_cycle;
    ReceiveMode m_mode;
    ReplyFilter m_filter;
};

BroadcastCycle::BroadcastCycle(DeviceTable &table, Screen &screen, CoreServices &core,
                               std::unique_ptr<DatagramTransport> transport)
    : m_table(table)
    , m_screen(screen)
    , m_core(core)
    , m_onNetwork(!transport)
    , m_transport(transport ? std::move(transport) : makeUdpBroadcastTransport())
{
}

BroadcastCycle::~BroadcastCycle()
{
    stop();
    if (m_receiver.joinable())
        m_receiver.join();
    if (m_open)
        m_transport->close();
}

void BroadcastCycle::useTransport(std::unique_ptr<DatagramTransport> transport)
{
    if (!transport || !idle())
        return;
    m_transport = std::move(transport);
    m_onNetwork = false;
}

void BroadcastCycle::forbid()
{
    g_broadcastForbidden.store(true);
}

bool BroadcastCycle::open(ReceiveMode mode, bool showErrors)
{
    if (m_onNetwork && g_broadcastForbidden.load()) {
        std::fprintf(stderr, "broadcast cycle opened outside the test namespaces\n");
        std::abort();
    }
    m_answered.clear();
    m_capped.clear();
    m_searchLimit = searchLimitPerInterface();
    const std::vector<std::string> interfaces = Settings::searchInterfaces();
    m_transport->limitToInterfaces(interfaces);
    const TransportError error = m_transport->open(kBroadcastPort);
    if (error != TransportError::None) {
        if (showErrors) {
            switch (error) {
            case TransportError::NoInterface: {
                QStringList names;
                for (const std::string &name : interfaces)
                    names << QString::fromStdString(name);
                m_screen.messageBox(formatString(str::SearchInterfacesMissing, {names.join(QStringLiteral(", "))}),
                                    MessageIcon::Error, loadString(str::AppTitle));
                break;
            }
            case TransportError::Socket:
                errorBox(m_screen, str::SocketCreateFailed);
                break;
            case TransportError::Bind:
                errorBox(m_screen, str::BindFailed);
                break;
            case TransportError::BroadcastOption:
            case TransportError::None:
                errorBox(m_screen, str::BroadcastOptionFailed);
                break;
            }
        }
        return false;
    }
    m_open = true;
    m_mode = mode;
    m_limitNs.store(0);
    m_lastSendNs.store(0);
    m_allSent.store(false);
    m_repeatsLeft.store(0);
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

bool BroadcastCycle::send(const QByteArray &packet, unsigned interfaceIndex)
{
    if (!m_open || packet.isEmpty())
        return false;
    const bool sent = m_transport->sendBroadcastOn(
        std::span(reinterpret_cast<const std::uint8_t *>(packet.constData()), std::size_t(packet.size())),
        interfaceIndex);
    // The answer to this packet is due from now: the receiver counts its quiet from here.
    m_lastSendNs.store(CycleClock::now().time_since_epoch().count(), std::memory_order_release);
    return sent;
}

bool BroadcastCycle::sendRepeated(const QByteArray &packet, int repeats, std::chrono::milliseconds gap)
{
    const bool sent = send(packet);
    if (m_open && !packet.isEmpty() && repeats > 1) {
        {
            std::lock_guard lock(m_repeatLock);
            m_repeatPacket = packet;
            m_repeatGap = gap;
            m_nextRepeat = CycleClock::now() + gap;
        }
        m_repeatsLeft.store(repeats - 1, std::memory_order_release);
    }
    return sent;
}

CycleClock::time_point BroadcastCycle::sendDueRepeats(CycleClock::time_point now, bool &sent)
{
    sent = false;
    if (m_repeatsLeft.load(std::memory_order_acquire) <= 0)
        return CycleClock::time_point::max();
    std::lock_guard lock(m_repeatLock);
    while (m_repeatsLeft.load() > 0 && now >= m_nextRepeat) {
        // A copy that does not go out is a lost copy; the others may still reach the devices.
        m_transport->sendBroadcast(std::span(reinterpret_cast<const std::uint8_t *>(m_repeatPacket.constData()),
                                             std::size_t(m_repeatPacket.size())));
        m_repeatsLeft.fetch_sub(1);
        m_nextRepeat += m_repeatGap;
        sent = true;
    }
    return m_repeatsLeft.load() > 0 ? m_nextRepeat : CycleClock::time_point::max();
}

void BroadcastCycle::waitForReplies()
{
    if (!m_done)
        return;
    // Everything is sent: from now on the replies get at most the overall limit.
    const auto until = CycleClock::now() + searchTimeLimit();
    m_limitNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
    m_allSent.store(true, std::memory_order_release);
    m_screen.waitFor(*m_done);
}

void BroadcastCycle::stop()
{
    m_transport->stop();
}

void BroadcastCycle::close()
{
    m_allSent.store(true, std::memory_order_release); // nothing more is sent: the quiet may end it
    if (m_receiver.joinable())
        m_receiver.join();
    m_done.reset();
    if (m_open) {
        m_transport->close();
        m_open = false;
    }
    m_screen.commandStateChanged();
}

void BroadcastCycle::receive(Completion *done)
{
    pthread_setname_np(pthread_self(), "kestrel-bcast");
    const ProtocolTiming t = timing();
    const ReceiveMode mode = m_mode;
    // quietCount waits of quietWait each without a datagram end the cycle, once the caller has
    // sent everything; the quiet counts from the last datagram or the last packet sent, whichever
    // came later, so a caller that takes long between two commands still hears the answers to
    // the later one. An address change waits addressChangeExtra longer, still reading: devices
    // may answer only once they have moved. The waits are counted against one deadline, so that
    // late wake-ups on a busy machine do not add up.
    CycleClock::duration quietPeriod = t.quietWait * t.quietCount;
    if (mode == ReceiveMode::AddressChange)
        quietPeriod += t.addressChangeExtra;
    QuietDeadline deadline(CycleClock::now(), quietPeriod);
    // The quiet counts from the latest of these; a send seen after a later datagram moves
    // nothing back.
    CycleClock::time_point quietFrom = CycleClock::now();
    auto restartAt = [&](CycleClock::time_point at) {
        if (at > quietFrom) {
            quietFrom = at;
            deadline.restart(at);
        }
    };
    std::int64_t lastSendSeen = 0;
    Intake intake(*this, mode, m_searchLimit);
    // A screen that shows the search hears of new devices in batches: one post per interval
    // at most, whatever the rate of replies.
    const bool progress = mode == ReceiveMode::Search && m_liveSearch.load();
    std::uint64_t keptWhenPosted = 0;
    auto postedAt = CycleClock::now();
    bool stopped = false;
    for (;;) {
        if (const std::int64_t limitNs = m_limitNs.load())
            deadline.limit(CycleClock::time_point(std::chrono::nanoseconds(limitNs)));
        if (const std::int64_t sentNs = m_lastSendNs.load(std::memory_order_acquire); sentNs > lastSendSeen) {
            lastSendSeen = sentNs;
            restartAt(CycleClock::time_point(CycleClock::duration(sentNs)));
        }
        const bool allSent = m_allSent.load(std::memory_order_acquire);
        const auto now = CycleClock::now();
        bool copySent = false;
        const CycleClock::time_point nextRepeat = sendDueRepeats(now, copySent);
        if (copySent) // the quiet is counted from the last copy of the request
            restartAt(now);
        if (progress && intake.kept != keptWhenPosted && now - postedAt >= kSearchProgressInterval) {
            keptWhenPosted = intake.kept;
            postedAt = now;
            m_core.post(SearchProgress{});
        }
        quietEndsNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.end().time_since_epoch()).count(),
                          std::memory_order_relaxed);
        if (deadline.over(now) && allSent)
            break;
        // While the caller still sends, a quiet period that has run out ends nothing yet: the
        // receiver keeps reading in waits of quietWait.
        auto wait = deadline.over(now) ? CycleClock::duration(t.quietWait)
                                       : std::min<CycleClock::duration>(t.quietWait, deadline.end() - now);
        if (nextRepeat != CycleClock::time_point::max())
            wait = std::max<CycleClock::duration>(CycleClock::duration::zero(),
                                                  std::min<CycleClock::duration>(wait, nextRepeat - now));
        if (progress && intake.kept != keptWhenPosted) // devices not yet told wait one interval at most
            wait = std::max<CycleClock::duration>(
                CycleClock::duration::zero(), std::min<CycleClock::duration>(wait, postedAt + kSearchProgressInterval - now));
        const std::uint64_t before = intake.received;
        const std::uint64_t heardBefore = intake.heard;
        const DatagramTransport::Wait result = m_transport->receive(wait, intake);
        if (result == DatagramTransport::Wait::Stopped) {
            stopped = true;
            break;
        }
        if (intake.received == before)
            continue;
        // Every datagram, valid or not, restarts the quiet; only an interface at its bound
        // cannot keep the cycle open.
        if (intake.heard != heardBefore)
            restartAt(CycleClock::now());
        datagramsReceived.fetch_add(intake.received - before, std::memory_order_relaxed);
        lastDatagramNs.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    m_capped = intake.cappedInterfaces();
    full.store(!m_capped.empty());
    quietEndsNs.store(0, std::memory_order_relaxed);
    m_repeatsLeft.store(0);
    endedByLimit.store(!stopped && deadline.endedByLimit());
    done->signal();
}

void BroadcastCycle::searchCycle()
{
    if (open(ReceiveMode::Search, true)) {
        const ProtocolTiming t = timing();
        if (!sendRepeated(buildSearchRequest(), t.searchRepeats, t.searchRepeatGap))
            errorBox(m_screen, str::SendFailed);
        waitForReplies();
    }
    close();
    if (!m_capped.empty())
        showSearchLimitReached(m_screen, m_capped, m_searchLimit);
}

void showSearchLimitReached(Screen &screen, const std::vector<unsigned> &interfaces, std::size_t limit)
{
    QStringList names;
    for (const unsigned index : interfaces) {
        const std::string name = interfaceName(index);
        names << (name.empty() ? QStringLiteral("#%1").arg(index) : QString::fromStdString(name));
    }
    screen.messageBox(formatString(str::SearchResultsCapped, {names.join(QStringLiteral(", ")), QString::number(limit)}),
                      MessageIcon::Warning, loadString(str::AppTitle));
}

} // namespace kestrel

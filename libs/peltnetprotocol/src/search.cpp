/*
 * Sends a discovery request at a fixed period from its own thread and posts newly seen answers to
 * a window as pointers to stored records. start() prepares the socket, search id and interface
 * list before the thread exists, so run() reads them without a lock; stop() sets a flag, wakes the
 * poll and joins. Answers pass through decoding, an id check and duplicate removal before they
 * reach the store. The store has its own mutex and must outlive both the search and every receiver
 * of a posted pointer.
 */
#include "search.h"

#include "auth.h"
#include "wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelt {

// The key is the text, a NUL, then source and interface as four big-endian bytes each, so source
// 0xC0A80105 adds C0 A8 01 05. The same text from another address or interface is therefore a
// separate record. A known key gets its existing pointer even when the byte budget is spent; a new
// one then gets null.
const PeltSearchResult *RecordStore::intern(std::uint32_t source, std::uint32_t interfaceIndex, const std::string &text)
{
    std::string key = text;
    key.push_back('\0');
    for (int shift = 24; shift >= 0; shift -= 8)
        key.push_back(static_cast<char>((source >> shift) & 0xFF));
    for (int shift = 24; shift >= 0; shift -= 8)
        key.push_back(static_cast<char>((interfaceIndex >> shift) & 0xFF));

    std::lock_guard lock(m_mutex);
    if (auto it = m_records.find(key); it != m_records.end())
        return &it->second->result;
    if (m_bytes + key.size() > m_maxBytes)
        return nullptr;
    // Each record has its own heap allocation, so the returned pointer stays put while the map
    // grows. The description points into the record's own text, which must not change afterwards.
    auto record = std::make_unique<Record>();
    record->text = text;
    record->result.description = record->text.c_str();
    record->result.sourceAddress = source;
    record->result.interfaceIndex = interfaceIndex;
    const PeltSearchResult *result = &record->result;
    m_bytes += key.size() + text.size();
    m_records.emplace(std::move(key), std::move(record));
    return result;
}

std::size_t RecordStore::size() const
{
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

// Invalidates every pointer intern() has returned, including those still waiting in a window's
// queue.
void RecordStore::clear()
{
    std::lock_guard lock(m_mutex);
    m_records.clear();
    m_bytes = 0;
}

// Cuts out the clock value so that a device answering again later still counts as the same one.
// "DEVICE-TIME:10:00DEVICE-NAME:x" becomes "DEVICE-TIME:DEVICE-NAME:x". With no further "DEVICE-"
// after the time, everything behind the colon is dropped.
std::string descriptionIdentity(const std::string &text)
{
    static constexpr std::string_view kTimeKey = "DEVICE-TIME:";
    const std::size_t at = text.find(kTimeKey);
    if (at == std::string::npos)
        return text;
    const std::size_t valueStart = at + kTimeKey.size();
    const std::size_t next = text.find("DEVICE-", valueStart);
    std::string identity = text.substr(0, valueStart);
    if (next != std::string::npos)
        identity += text.substr(next);
    return identity;
}

Search::Search(RecordStore &store, DiscoveryTarget target, PeltWindow window, std::uint32_t message,
               std::chrono::milliseconds resendPeriod, std::vector<std::string> interfaces)
    : m_store(store)
    , m_target(target)
    , m_window(window)
    , m_message(message)
    , m_resendPeriod(resendPeriod)
    , m_interfaceNames(std::move(interfaces))
{
}

namespace {

/// Indexes of the IPv4 interfaces that are up, not loopback and able to broadcast, limited to
/// `names` unless it is empty.
std::vector<unsigned> broadcastInterfaces(const std::vector<std::string> &names)
{
    std::vector<unsigned> found;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs *a = list; a; a = a->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_BROADCAST))
            continue;
        if (!names.empty() && std::find(names.begin(), names.end(), std::string(a->ifa_name)) == names.end())
            continue;
        const unsigned index = ::if_nametoindex(a->ifa_name);
        // The list has one entry per address, so an interface with two IPv4 addresses shows up
        // twice but must be sent to once. Index 0 means the name no longer resolves.
        if (index != 0 && std::find(found.begin(), found.end(), index) == found.end())
            found.push_back(index);
    }
    ::freeifaddrs(list);
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

Search::~Search()
{
    // The thread uses the socket and the wake descriptor, so it has to end before the members are
    // destroyed.
    stop();
}

bool Search::start(std::string &error)
{
    if (!auth::randomU32(m_searchId)) {
        error = "no random source";
        return false;
    }
    m_wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    m_socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_wake.valid() || !m_socket.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // A loopback target gets a loopback-only socket; anything else listens on every interface
    // for the unicast answers.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The address is held in host order, so its top byte is the first octet: 0x7F000001 >> 24 is
    // 127. The port stays 0, which lets the kernel pick a free one.
    local.sin_addr.s_addr = htonl((m_target.address >> 24) == 127 ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(m_socket.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    if (isBroadcastAddress(m_target.address)) {
        // Linux refuses a send to a broadcast address without this option.
        if (::setsockopt(m_socket.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
            error = std::string("SO_BROADCAST: ") + std::strerror(errno);
            return false;
        }
        m_interfaces = broadcastInterfaces(m_interfaceNames);
        // A limit that names no broadcast interface here sends nothing; without a limit and
        // without such an interface the routing table decides.
        if (m_interfaces.empty() && !m_interfaceNames.empty())
            m_limitMatchesNothing = true;
    }
    // Without it the records carry no interface.
    ::setsockopt(m_socket.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    try {
        m_thread = std::thread(&Search::run, this);
    } catch (const std::system_error &e) {
        error = e.what();
        return false;
    }
    return true;
}

void Search::stop()
{
    // Covers a search that never started, one whose start failed and a repeated stop.
    if (!m_thread.joinable())
        return;
    // The flag goes first, so that the thread finds it set once the write ends its poll.
    m_stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake.get(), &one, sizeof one);
    m_thread.join();
}

void Search::run()
{
    pthread_setname_np(pthread_self(), "pelt-search");
    const wire::Bytes request = wire::encodeDiscoveryRequest({m_searchId});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_target.port);
    to.sin_addr.s_addr = htonl(m_target.address);

    // Due at once, so the first request goes out without waiting a period.
    auto nextSend = Clock::now();
    while (!m_stopping.load()) {
        if (Clock::now() >= nextSend) {
            // A failed send (no route yet, interface down) is retried on the next period.
            if (m_interfaces.empty()) {
                if (!m_limitMatchesNothing)
                    ::sendto(m_socket.get(), request.data(), request.size(), 0,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to);
            } else {
                for (const unsigned index : m_interfaces)
                    sendOut(request, to, index);
            }
            nextSend = Clock::now() + m_resendPeriod;
        }
        pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        // An answer can end the wait early without moving nextSend. The wake descriptor needs no
        // check of its own, because the loop condition reads the stop flag again.
        const int n = ::poll(fds, 2, msUntil(nextSend));
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && (fds[0].revents & POLLIN) != 0)
            receiveAll();
    }
}

// Picks the outgoing interface for this one datagram through an IP_PKTINFO control message,
// leaving the source address to the kernel. The const casts are needed because msghdr has no const
// pointers; sendmsg only reads through them.
void Search::sendOut(const std::vector<std::uint8_t> &request, const sockaddr_in &to, unsigned index)
{
    iovec vector{const_cast<std::uint8_t *>(request.data()), request.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in *>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(index);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ::sendmsg(m_socket.get(), &message, 0);
}

void Search::receiveAll()
{
    // The extra byte makes an oversized datagram come out longer than the largest allowed reply
    // instead of being cut to exactly that size.
    std::uint8_t buffer[wire::kDiscoveryHeaderSize + wire::kMaxDescription + 1];
    // The cap lets run() get back to its resend schedule under a flood; what is still queued makes
    // the next poll return at once. Normally the loop ends when the non-blocking socket runs
    // empty.
    for (int i = 0; i < 1024 && !m_stopping.load(); ++i) {
        sockaddr_in from{};
        iovec vector{buffer, sizeof buffer};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        // Built anew each round because recvmsg overwrites the name and control lengths.
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_socket.get(), &message, 0);
        if (n < 0)
            return;
        // Stays 0 when the kernel supplies no interface.
        std::uint32_t arrival = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                arrival = info.ipi_ifindex > 0 ? static_cast<std::uint32_t>(info.ipi_ifindex) : 0;
            }
        }
        wire::DiscoveryReply reply;
        if (wire::decodeDiscoveryReply(wire::ByteView(buffer, static_cast<std::size_t>(n)), reply) !=
                wire::DecodeError::None ||
            reply.searchId != m_searchId)
            continue;
        // The text is handed on as a C string: it ends at the first NUL.
        if (const std::size_t nul = reply.description.find('\0'); nul != std::string::npos)
            reply.description.resize(nul);
        if (reply.description.empty())
            continue;
        const std::uint32_t source = ntohl(from.sin_addr.s_addr);
        std::string identity = descriptionIdentity(reply.description);
        // The source is part of this key but the interface is not, so a device heard through two
        // interfaces is posted once, with the interface of the first accepted answer.
        for (int shift = 24; shift >= 0; shift -= 8)
            identity.push_back(static_cast<char>((source >> shift) & 0xFF));
        if (m_posted.contains(identity))
            continue;
        const PeltSearchResult *record = m_store.intern(source, arrival, reply.description);
        // Not marked as posted, so a later answer can try again once the store has room.
        if (record == nullptr)
            continue;
        m_posted.insert(std::move(identity));
        m_window->post(m_window->context, m_message, reinterpret_cast<std::uintptr_t>(record), 0);
    }
}

} // namespace pelt

#include "search.h"

#include "auth.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelt {

const PeltSearchResult *RecordStore::intern(std::uint32_t source, const std::string &text)
{
    std::string key = text;
    key.push_back('\0');
    for (int shift = 24; shift >= 0; shift -= 8)
        key.push_back(static_cast<char>((source >> shift) & 0xFF));

    std::lock_guard lock(m_mutex);
    if (auto it = m_records.find(key); it != m_records.end())
        return &it->second->result;
    if (m_bytes + key.size() > kMaxBytes)
        return nullptr;
    auto record = std::make_unique<Record>();
    record->text = text;
    record->result.description = record->text.c_str();
    record->result.sourceAddress = source;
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
               std::chrono::milliseconds resendPeriod)
    : m_store(store), m_target(target), m_window(window), m_message(message), m_resendPeriod(resendPeriod)
{
}

Search::~Search()
{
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
    local.sin_addr.s_addr = htonl((m_target.address >> 24) == 127 ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(m_socket.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        error = std::string("bind: ") + std::strerror(errno);
        return false;
    }
    if (isBroadcastAddress(m_target.address)) {
        const int one = 1;
        if (::setsockopt(m_socket.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
            error = std::string("SO_BROADCAST: ") + std::strerror(errno);
            return false;
        }
    }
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
    if (!m_thread.joinable())
        return;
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

    auto nextSend = Clock::now();
    while (!m_stopping.load()) {
        if (Clock::now() >= nextSend) {
            // A failed send (no route yet, interface down) is retried on the next period.
            ::sendto(m_socket.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
            nextSend = Clock::now() + m_resendPeriod;
        }
        pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, msUntil(nextSend));
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && (fds[0].revents & POLLIN) != 0)
            receiveAll();
    }
}

void Search::receiveAll()
{
    std::uint8_t buffer[wire::kDiscoveryHeaderSize + wire::kMaxDescription + 1];
    for (int i = 0; i < 1024 && !m_stopping.load(); ++i) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(m_socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0)
            return;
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
        for (int shift = 24; shift >= 0; shift -= 8)
            identity.push_back(static_cast<char>((source >> shift) & 0xFF));
        if (m_posted.contains(identity))
            continue;
        const PeltSearchResult *record = m_store.intern(source, reply.description);
        if (record == nullptr)
            continue;
        m_posted.insert(std::move(identity));
        m_window->post(m_window->context, m_message, reinterpret_cast<std::uintptr_t>(record), 0);
    }
}

} // namespace pelt

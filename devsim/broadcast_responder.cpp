/*
 * Plays the device end of a UDP broadcast protocol: a datagram is decoded, counted, applied to the
 * shared fleet if it is an accepted command, and answered by broadcast. serve() runs on the thread
 * made by start(), reads the socket and hands datagrams to handleDatagram(), which decides the
 * replies without touching the socket; sendAll() then sends them, paced. The fleet's mutex guards
 * the devices, m_mutex the counters and last commands, and one is released before the other is
 * taken. stop() wakes the thread through a pipe and joins it before closing the descriptors.
 */
#include "broadcast_responder.h"

#include "control_server.h"
#include "fleet.h"

#include "codec/packet_codec.h"
#include "protocol_constants.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace devsim {
namespace {

// Offsets 0 to 16 hold the signature; the parser also wants a zero at offset 17, right behind it.
constexpr std::size_t kSignatureSize = 17;
// 17 signature bytes, the zero at 17, six bytes at 18 to 23 and the packet code at 24: 17 + 1 + 6
// + 1 = 25.
constexpr std::size_t kHeaderSize = 25;
constexpr std::size_t kDigestSize = 16;
// A search from a big fleet is thousands of replies sent back to back; a larger send buffer
// keeps sendto from blocking on every few datagrams. The receive side holds a burst of requests
// plus our own replies looped back to us.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// Reads a datagram front to back; any read past the end sets a sticky failure and yields zero,
// so the decoder checks ok() once at the end.
class Cursor {
public:
    // Keeps the pointer without copying, so the datagram must outlive the cursor.
    Cursor(const std::uint8_t *data, std::size_t length) : m_data(data), m_length(length) {}

    bool ok() const { return m_ok; }
    std::size_t position() const { return m_pos; }
    // A failed read does not move m_pos, so this can be true after a failure right at the end;
    // code that reads further fields has to test ok() as well.
    bool atEnd() const { return m_pos == m_length; }

    std::uint8_t u8()
    {
        if (!canRead(1))
            return 0;
        return m_data[m_pos++];
    }

    /// Network order: first octet in the most significant byte.
    std::uint32_t ipv4FirstOctetFirst()
    {
        if (!canRead(4))
            return 0;
        const std::uint8_t *b = m_data + m_pos;
        m_pos += 4;
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    }

    template <std::size_t N>
    void bytes(std::array<std::uint8_t, N> &out)
    {
        if (!canRead(N))
            return;
        std::memcpy(out.data(), m_data + m_pos, N);
        m_pos += N;
    }

    // Leaves out untouched when fewer than size bytes remain; a size of zero succeeds and gives an
    // empty string.
    void text(std::size_t size, std::string &out)
    {
        if (!canRead(size))
            return;
        out.assign(reinterpret_cast<const char *>(m_data + m_pos), size);
        m_pos += size;
    }

    void skip(std::size_t size)
    {
        if (canRead(size))
            m_pos += size;
    }

private:
    bool canRead(std::size_t size)
    {
        // m_pos never passes m_length, so the subtraction cannot wrap, while m_pos + size could
        // for a huge size. With length 10, m_pos 8 and size 4, 2 < 4 fails, and m_ok then makes
        // later reads fail too.
        if (!m_ok || m_length - m_pos < size) {
            m_ok = false;
            return false;
        }
        return true;
    }

    const std::uint8_t *m_data;
    std::size_t m_length;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

// Packs the first byte highest, so 02:4B:00:00:00:01 becomes 0x024B00000001. Distinct addresses
// give distinct keys, since six bytes fit in 64 bits.
std::uint64_t macKey(const std::array<std::uint8_t, 6> &mac)
{
    std::uint64_t key = 0;
    for (std::uint8_t b : mac)
        key = (key << 8) | b;
    return key;
}

// Low byte first: port 8000 is 0x1F40 and goes out as 40 1F.
void putLe16(DeviceReplyBytes &r, std::size_t offset, std::uint16_t value)
{
    r[offset] = static_cast<std::uint8_t>(value & 0xFFu);
    r[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Writes no terminator. Shorter text ends in a NUL only because the record was zero-filled
// beforehand; text as long as the field fills it completely.
void putText(DeviceReplyBytes &r, std::size_t offset, std::size_t fieldSize, const std::string &text)
{
    std::memcpy(r.data() + offset, text.data(), std::min(fieldSize, text.size()));
}

// Compares every byte whatever the first difference, so a reply's timing says nothing about
// how much of a digest was right.
bool sameDigest(const std::array<std::uint8_t, 16> &a, const std::array<std::uint8_t, 16> &b)
{
    std::uint8_t diff = 0;
    // OR keeps any differing bit set through the remaining rounds, so diff ends at zero only if
    // all 16 bytes match.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// Takes LastCommand::Result as an int because that enum is private to the class. The numbers rely
// on its order None, Accepted, Refused, so reordering it would change the words shown.
const char *resultText(int result)
{
    return result == 1 ? "accepted" : result == 2 ? "refused" : "none";
}

} // namespace

BroadcastRequest parseBroadcastRequest(const std::uint8_t *data, std::size_t length, const std::string &signature)
{
    BroadcastRequest request;
    // The order matters: the pointer and both sizes are tested before memcmp reads 17 bytes from
    // each side. The early return gives a default request, whose kind is Malformed.
    if (!data || length < kHeaderSize || signature.size() != kSignatureSize
        || std::memcmp(data, signature.data(), kSignatureSize) != 0 || data[kSignatureSize] != 0)
        return request;

    Cursor in(data, length);
    // Lands on the packet code. Bytes 18 to 23 are passed over unchecked, so their values do not
    // affect the result.
    in.skip(24);
    const std::uint8_t code = in.u8();
    switch (static_cast<kestrel::PacketCode>(code)) {
    case kestrel::PacketCode::SearchRequest:
        // A search is the bare header, so anything beyond 25 bytes leaves the kind Malformed. The
        // header check already ensured that the code byte could be read.
        if (!in.atEnd())
            return request;
        request.kind = RequestKind::Search;
        return request;

    case kestrel::PacketCode::AddressChangeCommand: {
        // 25 MAC | 31 addr | 35 mask | 39 U | 40 user(U) | 40+U 16 | 41+U digest | 57+U gateway
        in.bytes(request.mac);
        request.address = in.ipv4FirstOctetFirst();
        request.mask = in.ipv4FirstOctetFirst();
        // One octet, so a user has at most 255 bytes and this command at most 61 + 255 = 316. With
        // "admin", U is 5: digest length at 45, digest at 46 to 61, gateway at 62 to 65, 66 bytes
        // in all.
        const std::size_t userSize = in.u8();
        in.text(userSize, request.user);
        const std::uint8_t digestSize = in.u8();
        in.bytes(request.digest);
        request.gateway = in.ipv4FirstOctetFirst();
        // The digest is read as 16 bytes whatever its length byte says, so that byte needs its own
        // test. A fresh request is returned on failure so that no half-read fields leak out.
        if (!in.ok() || !in.atEnd() || digestSize != kDigestSize)
            return BroadcastRequest{};
        request.kind = RequestKind::AddressChange;
        return request;
    }

    case kestrel::PacketCode::DhcpSwitchCommand: {
        // 25 MAC | 31 enable | 32 U | 33 user(U) | 33+U 16 | 34+U digest
        in.bytes(request.mac);
        // Any nonzero byte asks for DHCP on.
        request.enable = in.u8() != 0;
        const std::size_t userSize = in.u8();
        in.text(userSize, request.user);
        const std::uint8_t digestSize = in.u8();
        in.bytes(request.digest);
        if (!in.ok() || !in.atEnd() || digestSize != kDigestSize)
            return BroadcastRequest{};
        request.kind = RequestKind::DhcpSwitch;
        return request;
    }

    default:
        // Length is not checked for these codes, so a 640-byte reply of our own ends up here and
        // gets no answer.
        request.kind = RequestKind::Other;
        return request;
    }
}

// Starts from zeros, so bytes not written, such as 17, 19 to 23 and 37, go out as zero. A device
// that belongs to the fleet must be read under the fleet's mutex, which both callers hold.
DeviceReplyBytes buildDeviceReply(const SimDevice &device, std::uint8_t code, const std::string &signature)
{
    DeviceReplyBytes r{};
    std::memcpy(r.data(), signature.data(), std::min(signature.size(), kSignatureSize));
    r[18] = device.dhcp ? 1 : 0;
    r[24] = code;
    std::memcpy(r.data() + 25, device.mac.data(), device.mac.size());
    // The reply carries the address last octet first, the opposite of the commands.
    r[31] = static_cast<std::uint8_t>(device.ip & 0xFFu);
    r[32] = static_cast<std::uint8_t>((device.ip >> 8) & 0xFFu);
    r[33] = static_cast<std::uint8_t>((device.ip >> 16) & 0xFFu);
    r[34] = static_cast<std::uint8_t>(device.ip >> 24);
    putLe16(r, 35, device.modelNumber);
    r[38] = device.suffix;
    putLe16(r, 39, device.port);
    // The name field runs from 41 up to the model name at 73, which is 32 bytes.
    putText(r, 41, kNameFieldSize, device.name);
    // Keep one NUL at the very end even for an over-long model name.
    putText(r, 73, kDeviceReplySize - 73 - 1, device.modelName);
    return r;
}

// Takes its own copy of the signature, so later changes to the fleet's do not reach this object.
// The registered handlers capture this, so the control server must not run them after the
// responder is gone.
BroadcastResponder::BroadcastResponder(Fleet &fleet, ControlServer &control) : m_fleet(fleet)
{
    {
        std::lock_guard<std::mutex> lock(fleet.mutex);
        m_signature = fleet.broadcastSignature;
    }
    if (m_signature.empty())
        m_signature = kestrel::protocol::kBroadcastSignature;
    addCommands(control);
}

// Destroying a std::thread that is still joinable terminates the program, so the thread has to be
// joined here.
BroadcastResponder::~BroadcastResponder()
{
    stop();
}

ResponderStats BroadcastResponder::stats() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

BroadcastResponder::Outcome BroadcastResponder::handleDatagram(const std::uint8_t *data, std::size_t length)
{
    const BroadcastRequest request = parseBroadcastRequest(data, length, m_signature);
    {
        // Scoped so that m_mutex is free again before the handlers run: handleCommand() locks it
        // itself, and std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (request.kind) {
        case RequestKind::Search: ++m_stats.search; break;
        case RequestKind::AddressChange: ++m_stats.addressChange; break;
        case RequestKind::DhcpSwitch: ++m_stats.dhcpSwitch; break;
        case RequestKind::Other: ++m_stats.other; break;
        case RequestKind::Malformed: ++m_stats.malformed; break;
        }
    }
    // Tested after counting, so muted requests still show in the statistics but change no device.
    if (m_muted.load())
        return {};
    switch (request.kind) {
    case RequestKind::Search: return handleSearch();
    case RequestKind::AddressChange:
    case RequestKind::DhcpSwitch: return handleCommand(request);
    default: return {};
    }
}

// Builds the replies under a single fleet lock, so they describe one state of the fleet. The pause
// is only returned here; sendAll() waits it out later without holding the lock.
BroadcastResponder::Outcome BroadcastResponder::handleSearch()
{
    Outcome out;
    std::lock_guard<std::mutex> lock(m_fleet.mutex);
    // One decision for the whole search, made before any device is looked at.
    if (m_fleet.dropSearchRequest())
        return out; // lost on the way: as if never received
    out.interval = std::chrono::microseconds(m_fleet.replyIntervalUs);
    // Read once, so the whole fleet is judged against the same moment.
    const auto now = std::chrono::steady_clock::now();
    for (const SimDevice &device : m_fleet.devices) {
        if (device.family != Family::Sdk || device.silent || device.isDown(now))
            continue;
        const DeviceReplyBytes reply = buildDeviceReply(device, kSearchReplyCode, m_signature);
        // Each copy gets its own drop decision: a device with two copies may lose none, one or
        // both. Zero copies means no reply.
        for (int copy = 0; copy < device.replyCopies; ++copy) {
            if (!m_fleet.dropSearchReply())
                out.replies.push_back(reply);
        }
    }
    return out;
}

// Works in two steps under separate locks: check, apply and build the reply under the fleet's
// mutex, then record the command under m_mutex.
BroadcastResponder::Outcome BroadcastResponder::handleCommand(const BroadcastRequest &request)
{
    const bool isChange = request.kind == RequestKind::AddressChange;
    Outcome out;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(m_fleet.mutex);
        const int index = m_fleet.findByMac(request.mac, Family::Sdk);
        // The index is tested before it is used. Leaving here also skips the record in m_last, so
        // bcast-last never shows a command that no device heard.
        if (index < 0 || m_fleet.devices[static_cast<std::size_t>(index)].isDown(std::chrono::steady_clock::now()))
            return out; // unknown, or restarting: nobody hears it
        // The reference is valid only while the lock is held, since the device list belongs to the
        // fleet.
        SimDevice &device = m_fleet.devices[static_cast<std::size_t>(index)];
        const kestrel::PasswordDigest expected = kestrel::passwordDigest(
            QByteArray(device.password.data(), static_cast<qsizetype>(device.password.size())));
        // The user is compared exactly, including case. refuseConfig wins over correct
        // credentials.
        accepted = !device.refuseConfig && request.user == device.user && sameDigest(request.digest, expected);
        if (accepted && isChange) {
            device.ip = request.address;
            device.mask = request.mask;
            device.gateway = request.gateway;
        } else if (accepted) {
            device.dhcp = request.enable;
        }
        const auto code = isChange ? (accepted ? kestrel::PacketCode::AddressChangeAccepted
                                               : kestrel::PacketCode::AddressChangeRefused)
                                   : (accepted ? kestrel::PacketCode::DhcpSwitchAccepted
                                               : kestrel::PacketCode::DhcpSwitchRefused);
        // Built after the update, so an accepted change reports the new address, while a refusal
        // reports the values the device still has.
        out.replies.push_back(buildDeviceReply(device, static_cast<std::uint8_t>(code), m_signature));
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates an entry with both results at None on the first command for this MAC.
    LastCommand &last = m_last[macKey(request.mac)];
    const auto result = accepted ? LastCommand::Result::Accepted : LastCommand::Result::Refused;
    // The two kinds fill separate halves, so a DHCP switch does not erase the last address change.
    // Refused commands are stored with the values they asked for, not the ones the device kept.
    if (isChange) {
        last.change = result;
        last.address = request.address;
        last.mask = request.mask;
        last.gateway = request.gateway;
    } else {
        last.dhcpSwitch = result;
        last.dhcp = request.enable;
    }
    return out;
}

// Tries the argument as a MAC first. A MAC without any record yields "none" and "-" rather than an
// error, whereas an address has to belong to an SDK device.
std::string BroadcastResponder::lastCommandText(const std::string &deviceArg)
{
    std::array<std::uint8_t, 6> mac{};
    if (!parseMac(deviceArg, mac)) {
        std::uint32_t ip = 0;
        if (!parseIp(deviceArg, ip))
            throw std::runtime_error("expected an IPv4 address or a MAC: \"" + deviceArg + "\"");
        std::lock_guard<std::mutex> lock(m_fleet.mutex);
        // Looks for the current address, so after an accepted change the device is found under its
        // new one.
        const int index = m_fleet.findByIp(ip, Family::Sdk);
        if (index < 0)
            throw std::runtime_error("no sdk device at " + ipText(ip));
        mac = m_fleet.devices[static_cast<std::size_t>(index)].mac;
    }
    LastCommand last;
    {
        // Copies the entry out, so the text is built without the lock. The fleet's lock ended with
        // its block above.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_last.find(macKey(mac));
        if (it != m_last.end())
            last = it->second;
    }
    const bool haveChange = last.change != LastCommand::Result::None;
    const bool haveDhcp = last.dhcpSwitch != LastCommand::Result::None;
    return std::string("change=") + resultText(static_cast<int>(last.change))
        + " address=" + (haveChange ? ipText(last.address) : "-")
        + " mask=" + (haveChange ? ipText(last.mask) : "-")
        + " gateway=" + (haveChange ? ipText(last.gateway) : "-")
        + " dhcpSwitch=" + resultText(static_cast<int>(last.dhcpSwitch))
        + " dhcp=" + (haveDhcp ? (last.dhcp ? "1" : "0") : "-");
}

void BroadcastResponder::addCommands(ControlServer &control)
{
    control.addCommand("bcast-stats", [this](const std::vector<std::string> &args) {
        if (args.size() > 1 || (args.size() == 1 && args[0] != "reset"))
            throw std::runtime_error("usage: bcast-stats [reset]");
        // Lost search traffic is counted by the fleet (both families); never both locks at once.
        std::uint64_t droppedRequests = 0;
        std::uint64_t droppedReplies = 0;
        {
            // Reading and clearing under one lock means no drop can slip in between and go
            // uncounted.
            std::lock_guard<std::mutex> fleetLock(m_fleet.mutex);
            droppedRequests = m_fleet.droppedRequests;
            droppedReplies = m_fleet.droppedReplies;
            if (!args.empty())
                m_fleet.droppedRequests = m_fleet.droppedReplies = 0;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied before the reset, so "bcast-stats reset" returns the counts it clears.
        const ResponderStats s = m_stats;
        if (!args.empty())
            m_stats = ResponderStats{};
        return "search=" + std::to_string(s.search) + " addressChange=" + std::to_string(s.addressChange)
            + " dhcpSwitch=" + std::to_string(s.dhcpSwitch) + " other=" + std::to_string(s.other)
            + " malformed=" + std::to_string(s.malformed) + " replies=" + std::to_string(s.replies)
            + " sendErrors=" + std::to_string(s.sendErrors) + " droppedRequests=" + std::to_string(droppedRequests)
            + " droppedReplies=" + std::to_string(droppedReplies);
    });
    control.addCommand("bcast-last", [this](const std::vector<std::string> &args) {
        if (args.size() != 1)
            throw std::runtime_error("usage: bcast-last <ip|mac>");
        return lastCommandText(args[0]);
    });
    control.addCommand("bcast-mute", [this](const std::vector<std::string> &args) {
        if (args.size() != 1 || (args[0] != "on" && args[0] != "off"))
            throw std::runtime_error("usage: bcast-mute on|off");
        // Atomic, so no lock is needed. A datagram already past the check in handleDatagram() is
        // still carried out.
        m_muted.store(args[0] == "on");
        return std::string();
    });
}

// On failure fills error, closes what it opened and leaves no thread, so it can be called again.
// The thread starts last because it uses the socket and pipe without a lock.
bool BroadcastResponder::start(const std::string &bindAddress, std::string &error)
{
    // Stays true until stop() has joined, even if serve() has already returned.
    if (m_thread.joinable()) {
        error = "broadcast responder already running";
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kestrel::kBroadcastPort);
    // Accepts only a dotted address, not a host name; nothing is open yet, so there is nothing to
    // close.
    if (::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address to bind: " + bindAddress;
        return false;
    }
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        error = std::string("broadcast socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Linux refuses sendto to a broadcast address with EACCES without this option, so failing here
    // is an error. The message is built before close(), which may change errno.
    if (::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        error = std::string("SO_BROADCAST: ") + std::strerror(errno);
        ::close(m_socket);
        m_socket = -1;
        return false;
    }
    // The FORCE variants pass the system maximum when we run as root (we do, under ip netns exec).
    const int size = kSocketBufferBytes;
    // The FORCE option needs CAP_NET_ADMIN; without it the plain one applies, capped by the system
    // limit. Neither failure stops the start, since a smaller buffer still works.
    if (::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(m_socket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        error = "bind " + bindAddress + ":" + std::to_string(kestrel::kBroadcastPort) + ": " + std::strerror(errno);
        ::close(m_socket);
        m_socket = -1;
        return false;
    }
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("wake pipe: ") + std::strerror(errno);
        ::close(m_socket);
        m_socket = -1;
        return false;
    }
    m_thread = std::thread([this] { serve(); });
    return true;
}

// The order is wake, join, close: closing first would take the descriptors from under a thread
// still polling them. A second call does nothing, and serve()'s own thread must not call this, as
// it would join itself.
void BroadcastResponder::stop()
{
    if (m_thread.joinable()) {
        const char wake = 'q';
        // The byte is never read, so the pipe stays readable: if pauseUnlessStopping() sees it
        // first, serve() sees it again at its next poll.
        while (::write(m_wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    for (int *fd : {&m_socket, &m_wakePipe[0], &m_wakePipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool BroadcastResponder::pauseUnlessStopping(std::chrono::microseconds pause)
{
    pollfd wake{m_wakePipe[0], POLLIN, 0};
    // A fixed end time keeps interrupted waits from adding up to a longer pause.
    const auto deadline = std::chrono::steady_clock::now() + pause;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // ppoll takes nanoseconds where poll counts whole milliseconds: 1500 microseconds become 0
        // s and 1,500,000 ns.
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        const int n = ::ppoll(&wake, 1, &timeout, nullptr);
        if (n > 0)
            return false;
        // Any other error gives up the pause but not the sending. A timeout returns zero and goes
        // round to the deadline test.
        if (n < 0 && errno != EINTR)
            return true;
    }
}

// Runs without m_mutex until the end, so stats() and the control commands are not held up by a
// long burst. Its counts appear only once the burst is over.
void BroadcastResponder::sendAll(const Outcome &outcome)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kestrel::kBroadcastPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    for (std::size_t i = 0; i < outcome.replies.size(); ++i) {
        // Pauses only between replies: four at 1500 microseconds take three pauses, about 4.5 ms.
        // Replies left over when stopping count neither as sent nor as failed.
        if (i > 0 && outcome.interval.count() > 0 && !pauseUnlessStopping(outcome.interval))
            break;
        ssize_t n;
        do {
            n = ::sendto(m_socket, outcome.replies[i].data(), outcome.replies[i].size(), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to);
        } while (n < 0 && errno == EINTR);
        // One failure is counted and the next reply is still tried.
        if (n == static_cast<ssize_t>(outcome.replies[i].size()))
            ++sent;
        else
            ++failed;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats.replies += sent;
    m_stats.sendErrors += failed;
}

void BroadcastResponder::serve()
{
    pthread_setname_np(pthread_self(), "devsim-bcast");
    // One byte more than any request may be long, so an over-long datagram shows as such.
    std::vector<std::uint8_t> buffer(kDeviceReplySize + 1);
    pollfd fds[2] = {{m_wakePipe[0], POLLIN, 0}, {m_socket, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the socket, so a stop request goes ahead of waiting datagrams.
        if (fds[0].revents)
            return;
        for (;;) {
            // The socket is blocking, so without MSG_DONTWAIT the call after the last queued
            // datagram would hang and miss the wake pipe.
            const ssize_t n = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
            // An empty queue or an error leads back to poll. Zero is a real, empty datagram and is
            // counted as malformed.
            if (n < 0)
                break;
            // MSG_TRUNC reports the datagram's real length; handleDatagram must only see what
            // the buffer holds, and a cut datagram can never match an exact layout.
            const std::size_t length = std::min(static_cast<std::size_t>(n), buffer.size());
            // Handled and answered before the next recv; requests arriving meanwhile wait in the
            // socket's receive buffer.
            const Outcome outcome = handleDatagram(buffer.data(), length);
            if (!outcome.replies.empty())
                sendAll(outcome);
        }
    }
}

} // namespace devsim

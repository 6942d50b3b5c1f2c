#include "net_discovery.h"

#include "fleet.h"
#include "net_server.h"

#include "peltnetprotocol/src/wire.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace devsim {

namespace w = pelt::wire;

namespace {

/// Datagrams read per wake-up before the stop descriptor is looked at again.
constexpr int kReceiveBatch = 256;

std::string formatUtc(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr)
        return "1970-01-01 00:00:00";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

/// The values of the 19 description keys, in the order of kNetDescriptionKeys.
std::array<std::string, 19> descriptionValues(const SimDevice &device, std::int64_t nowUtc)
{
    const NetSimState &net = device.net;
    std::string mac = macText(device.mac);
    if (net.lowerCaseMac)
        std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string id = net.deviceId;
    if (id.empty()) {
        id = macText(device.mac);
        id.erase(std::remove(id.begin(), id.end(), ':'), id.end());
    }
    return {
        device.name,
        net.config,
        net.devType,
        net.update,
        net.jcpVer,
        net.channels,
        net.mode,
        std::to_string(device.port),
        net.webPort,
        id,
        net.verKernel,
        net.verServer,
        net.verWeb,
        device.dhcp ? "DHCP" : "STATIC",
        ipText(device.ip),
        ipText(device.mask),
        ipText(device.gateway),
        mac,
        formatUtc(nowUtc + net.clockOffset),
    };
}

std::vector<w::Bytes> junkDatagrams(std::uint32_t searchId)
{
    // A reply header that claims more text than any datagram may carry, one that claims more
    // than it holds, and plain text.
    w::Writer tooLong(64);
    tooLong.text("PLTD");
    tooLong.u8(1);
    tooLong.u8(2);
    tooLong.u16(0xFFFF);
    tooLong.u32(searchId);
    tooLong.text("DEVICE-NAME:junk");
    w::Writer shortText(64);
    shortText.text("PLTD");
    shortText.u8(1);
    shortText.u8(2);
    shortText.u16(40);
    shortText.u32(searchId);
    shortText.text("DEVICE-NAME:");
    const std::string plain = "DEVICE-NAME:not a reply";
    return {tooLong.take(), shortText.take(), w::Bytes(plain.begin(), plain.end())};
}

/// The address a datagram was sent to, from its IP_PKTINFO; the limited broadcast when absent.
std::uint32_t destinationOf(msghdr &msg)
{
    std::uint32_t destination = 0xFFFFFFFFu;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(cm), sizeof info);
            destination = ntohl(info.ipi_addr.s_addr);
        }
    }
    return destination;
}

/// Waits between answers; false when stopping.
bool pause(int stopFd, std::uint32_t us)
{
    pollfd p{stopFd, POLLIN, 0};
    const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    return ::ppoll(&p, 1, &ts, nullptr) == 0;
}

} // namespace

std::string describeNetDevice(const SimDevice &device, std::int64_t nowUtc)
{
    const NetSimState &net = device.net;
    if (!net.rawDescription.empty())
        return net.rawDescription;

    const std::array<std::string, 19> values = descriptionValues(device, nowUtc);
    std::string text;
    for (std::size_t n = 0; n < values.size(); ++n) {
        const std::size_t i = net.keysOutOfOrder ? values.size() - 1 - n : n;
        const std::string key = kNetDescriptionKeys[i];
        if ((net.noTime && i == 18) || std::find(net.omitKeys.begin(), net.omitKeys.end(), key) != net.omitKeys.end())
            continue;
        text += key;
        text += values[i];
        if (net.trailingBlanks)
            text += "  ";
    }
    return text;
}

NetDiscovery::NetDiscovery(Fleet &fleet) : m_fleet(fleet) {}

std::uint16_t NetDiscovery::defaultPort()
{
    const char *text = std::getenv("PELT_DISCOVERY_PORT");
    if (text != nullptr) {
        char *end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && v > 0 && v <= 65535)
            return static_cast<std::uint16_t>(v);
    }
    return w::kDiscoveryPort;
}

bool NetDiscovery::open(std::uint32_t bindIp, std::string &error)
{
    m_udp = bindSocket(SOCK_DGRAM, bindIp, m_port, error);
    if (!m_udp.valid())
        return false;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(m_udp.get(), reinterpret_cast<sockaddr *>(&bound), &len);
    m_port = ntohs(bound.sin_port);
    m_everyDevice = isLoopback(bindIp);
    return true;
}

void NetDiscovery::close()
{
    m_udp.reset();
}

void NetDiscovery::run(int stopFd)
{
    pthread_setname_np(pthread_self(), "net-discovery");
    for (;;) {
        pollfd fds[2] = {{m_udp.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        receiveBatch(stopFd);
    }
}

void NetDiscovery::receiveBatch(int stopFd)
{
    std::uint8_t buffer[256];
    for (int i = 0; i < kReceiveBatch; ++i) {
        sockaddr_in from{};
        iovec iov{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_udp.get(), &msg, 0);
        if (n < 0)
            break;
        // The address the request was sent to decides which devices it is for.
        const std::uint32_t destination = destinationOf(msg);
        w::DiscoveryRequest request;
        if (w::decodeDiscoveryRequest(w::ByteView(buffer, static_cast<std::size_t>(n)), request) ==
            w::DecodeError::None)
            answer(stopFd, from, destination, request.searchId);
    }
}

// A device answers a request sent to the limited broadcast address, to its subnet's directed
// broadcast or to its own address. On loopback, which has no broadcast, the one discovery
// socket stands for the segment: every device answers what reaches it.
std::vector<NetDiscovery::Answer> NetDiscovery::answersFor(std::uint32_t destination, std::uint32_t searchId,
                                                           std::uint32_t &intervalUs)
{
    std::vector<Answer> answers;
    const std::int64_t now = std::time(nullptr);
    const auto clock = std::chrono::steady_clock::now();
    std::lock_guard lock(m_fleet.mutex);
    if (m_fleet.dropSearchRequest())
        return answers; // lost on the way: as if never received
    intervalUs = m_fleet.replyIntervalUs;
    for (const SimDevice &d : m_fleet.devices) {
        if (d.family != Family::Net || d.net.offline || d.isDown(clock))
            continue;
        const bool forThisDevice = m_everyDevice || destination == 0xFFFFFFFFu || destination == d.ip ||
                                   destination == (d.ip | ~d.mask);
        if (!forThisDevice)
            continue;
        // Each copy is a reply of its own that may be lost.
        int copies = 0;
        for (int i = 0; i < d.net.replyCopies; ++i)
            copies += m_fleet.dropSearchReply() ? 0 : 1;
        answers.push_back({d.ip, w::encodeDiscoveryReply({searchId, describeNetDevice(d, now)}), copies,
                           d.net.garbageDiscovery});
    }
    return answers;
}

void NetDiscovery::answer(int stopFd, const sockaddr_in &to, std::uint32_t destination, std::uint32_t searchId)
{
    std::uint32_t intervalUs = 0;
    const std::vector<Answer> answers = answersFor(destination, searchId, intervalUs);
    for (const Answer &a : answers) {
        if (a.garbage) {
            for (const w::Bytes &junk : junkDatagrams(searchId))
                sendFrom(a.ip, to, junk);
        }
        for (int i = 0; i < a.copies && !a.datagram.empty(); ++i)
            sendFrom(a.ip, to, a.datagram);
        if (intervalUs > 0 && !pause(stopFd, intervalUs))
            return;
    }
}

// The answer leaves from the device's own address when that address is local (a namespace with
// a local route for the fleet's prefix); otherwise from the socket's address.
void NetDiscovery::sendFrom(std::uint32_t deviceIp, const sockaddr_in &to, const std::vector<std::uint8_t> &datagram)
{
    iovec iov{const_cast<std::uint8_t *>(datagram.data()), datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in *>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(deviceIp);
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    if (::sendmsg(m_udp.get(), &msg, 0) >= 0)
        return;
    ::sendto(m_udp.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

} // namespace devsim

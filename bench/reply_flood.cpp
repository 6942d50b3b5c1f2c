// Floods the segment with search replies, back to back, as a large fleet answering one search
// at once would. Runs on the fleet side of the project's network namespaces only:
//   ip netns exec "$KESTREL_FLEET_NS" reply_flood [--count N] [--macs M] [--size BYTES] [--rate PER_SECOND]
// Every datagram is a valid reply (signature, code 0xA9, MAC, address with a nonzero last
// octet) to 255.255.255.255:27156; the MACs cycle through M values 02:4B:EE:xx:xx:xx. A full
// socket or device queue is waited out (1 ms) and the datagram sent again, so all N leave.
// Prints one line: sent=N ms=T waits=W.

#include "platform/netns_guard.h"
#include "codec/packet_codec.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t kBroadcastPort = 27156;
constexpr std::size_t kMinReplySize = 35; // up to the address
constexpr std::size_t kMaxReplySize = 640;

struct Options {
    long count = 10000;
    long macs = 5000;
    std::size_t size = kMaxReplySize;
    long rate = 0; ///< datagrams per second; 0 = as fast as the link takes them
};

int usage(const char *self)
{
    std::fprintf(stderr, "usage: %s [--count N] [--macs M] [--size %zu..%zu] [--rate PER_SECOND]\n", self,
                 kMinReplySize, kMaxReplySize);
    return 2;
}

bool number(const char *text, long min, long max, long &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Reply of device `m`: MAC 02:4B:EE:..:m, address 198.18.(m / 254).(m % 254 + 1), `size` bytes.
QByteArray replyOf(long m, std::size_t size)
{
    const auto mac = static_cast<unsigned long>(m);
    kestrel::ReplyFields f;
    f.mac = kestrel::MacAddress{0x02, 0x4B, 0xEE, static_cast<std::uint8_t>(mac >> 16),
                                static_cast<std::uint8_t>(mac >> 8), static_cast<std::uint8_t>(mac)};
    f.address = (198u << 24) | (18u << 16) | (static_cast<std::uint32_t>(m / 254) << 8)
        | static_cast<std::uint32_t>(m % 254 + 1);
    f.name = QStringLiteral("flood");
    QByteArray reply = kestrel::encodeReply(f);
    reply.resize(qsizetype(size), '\0'); // fields past the end read as zero
    return reply;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long v = 0;
        if (i + 1 >= argc)
            return usage(argv[0]);
        const char *value = argv[++i];
        if (arg == "--count" && number(value, 1, 100000000, v))
            o.count = v;
        else if (arg == "--macs" && number(value, 1, 1 << 24, v))
            o.macs = v;
        else if (arg == "--size" && number(value, kMinReplySize, kMaxReplySize, v))
            o.size = static_cast<std::size_t>(v);
        else if (arg == "--rate" && number(value, 0, 100000000, v))
            o.rate = v;
        else
            return usage(argv[0]);
    }

    if (!kestrel::inProjectNetworkNamespace()) {
        std::fprintf(stderr, "reply_flood: run on the fleet side of the test namespaces only: "
                             "ip netns exec \"$KESTREL_FLEET_NS\" %s ...\n", argv[0]);
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("reply_flood: socket");
        return 1;
    }
    const int on = 1;
    const int sendBuffer = 1 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        std::perror("reply_flood: SO_BROADCAST");
        return 1;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kBroadcastPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);

    // Every reply built once, by the product's codec, before the clock starts.
    std::vector<QByteArray> replies;
    replies.reserve(static_cast<std::size_t>(o.macs));
    for (long m = 0; m < o.macs; ++m)
        replies.push_back(replyOf(m, o.size));

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long waits = 0;
    for (long i = 0; i < o.count; ++i) {
        if (o.rate > 0) {
            const auto due = start + std::chrono::nanoseconds(i * 1000000000LL / o.rate);
            if (Clock::now() < due)
                std::this_thread::sleep_until(due);
        }
        const QByteArray &reply = replies[static_cast<std::size_t>(i % o.macs)];
        for (;;) {
            if (::sendto(fd, reply.constData(), static_cast<std::size_t>(reply.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != ENOBUFS && errno != EAGAIN) {
                std::perror("reply_flood: sendto");
                ::close(fd);
                return 1;
            }
            ++waits;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    std::printf("sent=%ld ms=%.1f waits=%ld\n", o.count, ms, waits);
    return 0;
}

/*
 * Turns the environment's texts into timers and a discovery target, and tells whether an address
 * is a broadcast one. Both readers fill a local value first and copy it out only when every text
 * was valid, so a failure leaves the caller's value as it was and explains itself in error.
 */
#include "config.h"

#include "wire.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace pelt {

namespace {

/// Decimal text in [min, max], nothing else.
std::optional<long> parseNumber(const char *text, long min, long max)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + (*p - '0');
        // Tested after each digit, so that a text of any length stops before the value can
        // overflow: with max 65535, "99999999999" ends at 99999.
        if (value > max)
            return std::nullopt;
    }
    // The minimum can only be judged at the end: with min 10, "10" passes through 1.
    if (value < min)
        return std::nullopt;
    return value;
}

bool readMs(const char *name, std::chrono::milliseconds &out, std::string &error)
{
    const char *text = std::getenv(name);
    // Unset is not an error; out keeps the default it came with.
    if (text == nullptr)
        return true;
    const auto value = parseNumber(text, 10, 600000);
    if (!value) {
        error = std::string(name) + " must be a number of milliseconds from 10 to 600000";
        return false;
    }
    out = std::chrono::milliseconds(*value);
    return true;
}

} // namespace

bool timingFromEnvironment(Timing &out, std::string &error)
{
    Timing t;
    if (!readMs("PELT_CONNECT_TIMEOUT_MS", t.connect, error) || !readMs("PELT_REPLY_TIMEOUT_MS", t.reply, error) ||
        !readMs("PELT_KEEPALIVE_MS", t.keepAlive, error))
        return false;
    out = t;
    return true;
}

bool resolveDiscoveryTarget(const char *addressText, const char *portText, DiscoveryTarget &out,
                            std::string &error)
{
    DiscoveryTarget target;
    target.port = wire::kDiscoveryPort;
    if (addressText != nullptr) {
        const auto address = wire::parseIpv4(addressText);
        if (!address || *address == 0) {
            error = "PELT_DISCOVERY_ADDRESS is not a dotted IPv4 address";
            return false;
        }
        target.address = *address;
    }
    if (portText != nullptr) {
        const auto port = parseNumber(portText, 1, 65535);
        if (!port) {
            error = "PELT_DISCOVERY_PORT is not a port number";
            return false;
        }
        target.port = static_cast<std::uint16_t>(*port);
    }
    out = target;
    return true;
}

bool isBroadcastAddress(std::uint32_t address)
{
    if (address == 0xFFFFFFFFu)
        return true;
    ifaddrs *list = nullptr;
    // Without an interface list the answer is no, so broadcasting stays off.
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs *it = list; it != nullptr && !found; it = it->ifa_next) {
        // ifa_broadaddr has a meaning only when IFF_BROADCAST is set, so the flag is tested before
        // the address is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_BROADCAST) == 0 ||
            it->ifa_broadaddr == nullptr)
            continue;
        const auto *b = reinterpret_cast<const sockaddr_in *>(it->ifa_broadaddr);
        found = ntohl(b->sin_addr.s_addr) == address;
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace pelt

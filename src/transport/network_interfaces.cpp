// The interfaces a broadcast goes out of: IPv4, up, not loopback, able to broadcast. A laptop on
// a bench has several (wired, a USB adapter on the camera switch, Wi-Fi), and a camera on a
// factory subnet is reached only through the interface its switch hangs on.

#include "transport/datagram_transport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace kestrel {

std::vector<BroadcastInterface> broadcastInterfaces(const std::vector<std::string> &names)
{
    std::vector<BroadcastInterface> found;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        const unsigned flags = a->ifa_flags;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST))
            continue;
        const std::string name = a->ifa_name;
        if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end())
            continue;
        const unsigned index = ::if_nametoindex(a->ifa_name);
        if (index == 0)
            continue;
        // An interface with several addresses is listed once: the datagram goes out of it once.
        if (std::any_of(found.begin(), found.end(), [&](const BroadcastInterface &i) { return i.index == index; }))
            continue;
        BroadcastInterface entry;
        entry.index = index;
        entry.name = name;
        entry.address = ntohl(reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
        found.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    std::sort(found.begin(), found.end(),
              [](const BroadcastInterface &a, const BroadcastInterface &b) { return a.index < b.index; });
    return found;
}

std::string interfaceName(unsigned index)
{
    if (index == 0)
        return {};
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(index, name) ? std::string(name) : std::string();
}

} // namespace kestrel

/*
 * Compares the process's own network namespace with the "kt" entries in /run/netns, and answers
 * false when its own or the folder cannot be read.
 */
#include "platform/netns_guard.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

namespace kestrel {

bool inProjectNetworkNamespace()
{
    struct stat self{};
    if (::stat("/proc/self/ns/net", &self) != 0)
        return false;
    DIR *dir = ::opendir("/run/netns");
    if (!dir)
        return false;
    bool found = false;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "kt", 2) != 0)
            continue;
        const std::string path = std::string("/run/netns/") + entry->d_name;
        struct stat ns{};
        // An inode number is unique only within its device, so both must match.
        if (::stat(path.c_str(), &ns) == 0 && ns.st_dev == self.st_dev && ns.st_ino == self.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace kestrel

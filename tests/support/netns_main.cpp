// Built twice: into kestrel_testsupport without KESTREL_NETNS_MAIN (the helpers only, so that
// no test binary pulls this main() out of the static library by accident), and as the object
// library kestrel_netns_main with it (main() only), which integration binaries link instead of
// gtest_main.
#include "netns_main.h"

#include <cstdlib>
#include <cstring>

#ifndef KESTREL_NETNS_MAIN

namespace kestrel::test {
namespace {

// Turns an unset variable into "", so callers can pass the result to strcmp or read its first
// character without a null check.
const char *env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

} // namespace

bool netnsAvailable()
{
    // Both variables must hold: an empty KESTREL_FLEET_NS counts as being outside even when
    // KESTREL_IN_NETNS is 1.
    return std::strcmp(env("KESTREL_IN_NETNS"), "1") == 0 && env("KESTREL_FLEET_NS")[0] != '\0';
}

bool runningInCi()
{
    // The match is exact, so CI=1 or CI=TRUE does not count.
    return std::strcmp(env("CI"), "true") == 0;
}

std::string netnsUnavailableReason()
{
    // main() sets this variable after its attempt to enter the namespaces has failed, which
    // separates that case from a binary that never tried.
    if (std::strcmp(env("KESTREL_NETNS_UNAVAILABLE"), "1") == 0)
        return "network namespaces cannot be created here (see `scripts/netns check`: root and iproute2 needed)";
    return "not running inside the test namespaces (start the binary directly, or through scripts/netns run)";
}

} // namespace kestrel::test

#else // KESTREL_NETNS_MAIN

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

extern char **environ;

namespace {

std::string netnsScript()
{
    return std::string(KESTREL_SOURCE_DIR) + "/scripts/netns";
}

// `scripts/netns check`; its own reason goes to our stderr when it fails.
bool namespacesCanBeCreated()
{
    const std::string script = netnsScript();
    if (::access(script.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "netns_main: %s is missing or not executable\n", script.c_str());
        return false;
    }
    char *args[] = {const_cast<char *>(script.c_str()), const_cast<char *>("check"), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number directly. With no file actions the child inherits our
    // stderr, which is how its reason gets there.
    if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, args, environ) != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries instead of being taken for a failed check.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // A script killed by a signal has no exit code and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool onlyListsTests(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0 || std::strcmp(argv[i], "--help") == 0
            || std::strcmp(argv[i], "-h") == 0)
            return true;
    }
    return false;
}

std::string selfPath()
{
    std::vector<char> buf(4096);
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

} // namespace

int main(int argc, char **argv)
{
    using namespace kestrel::test;
    // The script must set both variables netnsAvailable() reads; otherwise the re-run process
    // would come through here again.
    if (!netnsAvailable() && !onlyListsTests(argc, argv)) {
        const std::string self = selfPath();
        if (!self.empty() && namespacesCanBeCreated()) {
            const std::string script = netnsScript();
            // These pointers borrow from script and self, which must live until execv.
            std::vector<char *> args = {const_cast<char *>(script.c_str()), const_cast<char *>("run"),
                                        const_cast<char *>("--"), const_cast<char *>(self.c_str())};
            // argv is still complete here, because InitGoogleTest, which removes the flags it
            // recognises, runs later. So `--gtest_filter=A.*` reaches the second run.
            for (int i = 1; i < argc; ++i)
                args.push_back(argv[i]);
            args.push_back(nullptr);
            // execv discards unwritten stdio buffers along with the old process image.
            std::fflush(nullptr);
            ::execv(script.c_str(), args.data());
            // Reached only when execv fails; control then goes on to the CI or skip handling
            // below.
            std::fprintf(stderr, "netns_main: cannot run %s: %s\n", script.c_str(), std::strerror(errno));
        }
        if (runningInCi()) {
            std::fprintf(stderr, "netns_main: these tests need private network namespaces, which cannot be "
                                 "created here; with CI=true that is a failure (run as root with iproute2)\n");
            return 1;
        }
        ::setenv("KESTREL_NETNS_UNAVAILABLE", "1", 1);
        std::fprintf(stderr, "netns_main: network namespaces unavailable; tests that need them are skipped\n");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#endif // KESTREL_NETNS_MAIN

#pragma once
// main() of the integration test binaries (netns_main.cpp, linked as the object library
// kestrel_netns_main instead of gtest_main; see tests/CMakeLists.txt). Every test that opens a
// broadcast socket must run inside the project's own network namespaces, never in the
// machine's. Started outside them, the binary runs itself again through
// `scripts/netns run -- <self> <args>`, so each process (and with gtest_discover_tests, each
// test case) gets a fresh namespace pair: the tool side, where the test runs, and the fleet
// side, where FleetProcess starts kestrel-devsim. Listing the tests (--gtest_list_tests)
// needs no namespaces and skips that.
//
// When namespaces cannot be created here (no root, no iproute2): with CI=true the binary fails
// with a message; otherwise it runs with KESTREL_NETNS_UNAVAILABLE=1 and every fixture that
// calls KESTREL_REQUIRE_NETNS() is skipped.

#include <gtest/gtest.h>

#include <string>

namespace kestrel::test {

/// True when this process runs on the tool side of the test namespaces.
bool netnsAvailable();
/// True when CI=true: missing namespaces are then a failure, not a reason to skip.
bool runningInCi();
/// Why netnsAvailable() is false, for skip and failure messages.
std::string netnsUnavailableReason();

} // namespace kestrel::test

/// First statement of a fixture's SetUp() (or a test) that needs the namespaces: skips without
/// them, or fails in CI.
#define KESTREL_REQUIRE_NETNS()                                                                    \
    do {                                                                                           \
        if (!::kestrel::test::netnsAvailable()) {                                                  \
            if (::kestrel::test::runningInCi())                                                    \
                FAIL() << ::kestrel::test::netnsUnavailableReason();                               \
            else                                                                                   \
                GTEST_SKIP() << ::kestrel::test::netnsUnavailableReason();                         \
        }                                                                                          \
    } while (0)

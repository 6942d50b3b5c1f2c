/*
 * Checks the release by what can be seen from outside: the resident size the kernel reports and
 * the count of finished runs. Each test reads the count, makes its requests, then polls until the
 * count moves, because the trim runs on another thread. The count has to be read before the first
 * request, or a quick run could be missed and the wait would time out.
 */
#include "platform/memory_release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// stol skips the blanks after "VmRSS:" and stops at the unit, so only the number is left; -1 when
// no such line is found.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

bool waitForRelease(unsigned before)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kestrel::releasesDone() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return kestrel::releasesDone() != before;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true; // the sanitizer's allocator, which this does not reach
#else
constexpr bool kOwnAllocator = false;
#endif

} // namespace

// Small blocks freed below one still in use stay with the process until the release.
TEST(MemoryRelease, GivesFreedMemoryBack)
{
    if (kOwnAllocator)
        GTEST_SKIP() << "built with a sanitizer's allocator";
    constexpr std::size_t kBlocks = 96 * 1024; // 96 MiB in 1 KiB blocks
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[1024]);
        // Writing to the blocks makes their pages resident; untouched pages would not count in
        // VmRSS.
        std::fill_n(blocks.back().get(), 1024, char(i));
    }
    auto pin = std::make_unique<char[]>(1024); // above them all: the heap's top cannot shrink
    blocks.clear();
    blocks.shrink_to_fit();
    const long held = residentKiB();

    const unsigned before = kestrel::releasesDone();
    kestrel::releaseFreeMemorySoon();
    ASSERT_TRUE(waitForRelease(before));
    const long after = residentKiB();
    EXPECT_LT(after, held - 64 * 1024) << "resident " << held << " KiB before, " << after << " KiB after";
    pin.reset();
}

TEST(MemoryRelease, RequestsMadeTogetherRunOnceOrMore)
{
    const unsigned before = kestrel::releasesDone();
    for (int i = 0; i < 100; ++i)
        kestrel::releaseFreeMemorySoon();
    ASSERT_TRUE(waitForRelease(before));
    // Leaves time for a second run, requested after the first had cleared the pending flag, to be
    // counted too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const unsigned ran = kestrel::releasesDone() - before;
    EXPECT_GE(ran, 1u);
    EXPECT_LT(ran, 100u);
}

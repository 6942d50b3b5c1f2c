// Connect-all at scale: 1000 first-family cameras whose login answer takes 200 ms each. Reports
// the connect time, the threads the process ran at its peak, and peak memory.
//   scripts/netns run -- build/bench/connect_bench [count] [login-delay-ms]

#include "fake_screen.h"
#include "fleet_process.h"

#include "platform/string_table.h"
#include "platform/timing.h"

#include <peltnetprotocol.h>
#include <vardasdk.h>

#include <sys/resource.h>

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace kestrel;
using namespace kestrel::test;
using Clock = std::chrono::steady_clock;

namespace {

// The kernel's own count: listing /proc/self/task instead costs the sampler time in proportion to
// the threads, and at thousands of them that is a good part of what the connect is timed at.
int threadCount()
{
    int n = 0;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Threads: %d", &n) == 1)
                break;
        std::fclose(f);
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("KESTREL_IN_NETNS")) {
        std::fprintf(stderr, "run inside the test namespaces: scripts/netns run -- %s\n", argv[0]);
        return 2;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int delay = argc > 2 ? std::atoi(argv[2]) : 200;
    scaleTiming(0.1); // shorter search; the logins are what is measured
    QZ_SDVR_Init();
    NetProtocolInit();
    int rc = 0;
    {
        FleetProcess fleet;
        if (!fleet.start(FleetConfig::sdkDevices(count, "198.18.0.1", {{"sdk", QJsonObject{{"loginDelayMs", delay}}}}))) {
            std::fprintf(stderr, "fleet did not start: %s\n", fleet.stderrText().c_str());
            return 1;
        }
        ViewHarness v;
        v.screen.password = QStringLiteral("135790");
        const int before = v.core.refresh().intakeCount();
        v.core.initialUpdate();
        v.screen.runUntil([&] { return v.core.refresh().intakeCount() > before; }, std::chrono::seconds(60));
        std::printf("devices listed: %d\n", v.screen.listRowCount());

        std::atomic<bool> sampling{true};
        std::atomic<int> peakThreads{0};
        const int threadsBefore = threadCount();
        std::thread sampler([&] {
            while (sampling.load()) {
                peakThreads.store(std::max(peakThreads.load(), threadCount()));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const long rssBefore = [] { rusage u{}; getrusage(RUSAGE_SELF, &u); return u.ru_maxrss; }();
        const auto start = Clock::now();
        v.core.onCommand(ID_CONNECT_ALL);
        const auto elapsed = Clock::now() - start;
        sampling = false;
        sampler.join();
        const long rssAfter = [] { rusage u{}; getrusage(RUSAGE_SELF, &u); return u.ru_maxrss; }();

        int connected = 0;
        for (int r = 0; r < v.screen.listRowCount(); ++r)
            connected += v.screen.listText(r, ColState) == loadString(str::Connected);
        std::printf("connect all, %d devices, login delay %d ms: %.1f ms\n", count, delay,
                    std::chrono::duration<double, std::milli>(elapsed).count());
        std::printf("connected: %d of %d\n", connected, v.screen.listRowCount());
        std::printf("threads: %d before, %d at the peak (one connect worker per device, if they overlap)\n", threadsBefore,
                    peakThreads.load());
        std::printf("peak RSS growth during connect: %ld KiB\n", rssAfter - rssBefore);
        rc = connected == v.screen.listRowCount() ? 0 : 1;
    }
    QZ_SDVR_Cleanup();
    NetProtocolCleanup();
    return rc;
}

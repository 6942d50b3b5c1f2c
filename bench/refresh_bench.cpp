// Refresh at scale against the simulated fleet, inside the project's network namespaces.
// For each fleet size: datagrams the fleet sent, entries received, devices lost, the time from
// the last datagram to the end of the cycle (the protocol's 6 s of quiet plus our overhead), the
// time of the intake, sort and row rebuild after the searches, and peak memory per device.
//   scripts/netns run -- build/bench/refresh_bench [sizes...]     (default: 1000 10000)

#include "fake_screen.h"
#include "fleet_process.h"

#include "platform/timing.h"

#include <peltnetprotocol.h>
#include <vardasdk.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kestrel;
using namespace kestrel::test;
using Clock = std::chrono::steady_clock;

namespace {

long peakRssKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// CPU time of this thread: on a busy machine wall time mostly measures the other processes.
double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

int runOne(int count)
{
    FleetProcess fleet;
    if (!fleet.start(FleetConfig::sdkDevices(count, "198.18.0.1", {{"modelName", "IPC-BENCH"}}))) {
        std::fprintf(stderr, "fleet did not start: %s\n", fleet.stderrText().c_str());
        return 1;
    }
    const long rssBefore = peakRssKb();
    ViewHarness v;
    v.core.table().ClearTable();
    const auto start = Clock::now();
    // The refresh as the window runs it, with the intake message sent by hand so that the work
    // after the searches (intake, sort, FillRows) can be timed on its own.
    v.core.refresh().searchBothFamilies();
    const auto cycleEnd = Clock::now();
    const std::int64_t lastNs = v.core.cycle().lastDatagramNs.load();
    const auto received = v.core.table().count();
    // Net window: timer 140 has run out during the cycle; its tick and the watcher's message
    // follow at once. Time the intake, sort and FillRows on their own.
    v.screen.runUntil([&] { return v.core.refresh().netSearchDoneFlag.load() != 0; }, std::chrono::seconds(30));
    // The steps of the WM_SEARCH_DONE handler, one by one.
    const auto intakeStart = Clock::now();
    const double cpu0 = cpuMs();
    v.core.refresh().intake();
    const auto sortStart = Clock::now();
    const double cpu1 = cpuMs();
    v.core.table().SortTable(v.core.rows().sortMode());
    const auto fillStart = Clock::now();
    const double cpu2 = cpuMs();
    v.core.rows().FillRows();
    v.core.rows().UpdateDeviceCount();
    const auto intakeEnd = Clock::now();
    const double cpu3 = cpuMs();
    const long rssAfter = peakRssKb();

    const std::string stats = fleet.command("bcast-stats");
    const auto lastDatagram = Clock::time_point(Clock::duration(lastNs));
    std::printf("fleet %d devices\n", count);
    std::printf("  fleet says:                      %s\n", stats.c_str());
    std::printf("  datagrams received:              %llu\n",
                static_cast<unsigned long long>(v.core.cycle().datagramsReceived.load()));
    std::printf("  entries after the search:        %zu (lost: %d)\n", received,
                count - static_cast<int>(received));
    std::printf("  rows after intake:               %d\n", v.screen.listRowCount());
    std::printf("  search cycle:                    %.1f ms\n", ms(cycleEnd - start));
    std::printf("  last datagram -> cycle end:      %.1f ms (protocol quiet period %.0f ms)\n",
                lastNs ? ms(cycleEnd - lastDatagram) : -1.0,
                std::chrono::duration<double, std::milli>(timing().quietWait * timing().quietCount).count());
    std::printf("  intake + sort + FillRows:        %.1f ms (intake %.1f, sort %.1f, rows %.1f)\n",
                ms(intakeEnd - intakeStart), ms(sortStart - intakeStart), ms(fillStart - sortStart),
                ms(intakeEnd - fillStart));
    std::printf("  the same in CPU time:            %.1f ms (intake %.1f, sort %.1f, rows %.1f)\n", cpu3 - cpu0,
                cpu1 - cpu0, cpu2 - cpu1, cpu3 - cpu2);
    std::printf("  peak RSS growth:                 %ld KiB (%.1f KiB per device)\n", rssAfter - rssBefore,
                static_cast<double>(rssAfter - rssBefore) / count);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("KESTREL_IN_NETNS")) {
        std::fprintf(stderr, "run inside the test namespaces: scripts/netns run -- %s\n", argv[0]);
        return 2;
    }
    QZ_SDVR_Init();
    NetProtocolInit();
    int rc = 0;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            rc |= runOne(std::atoi(argv[i]));
    } else {
        rc |= runOne(1000);
        rc |= runOne(10000);
    }
    QZ_SDVR_Cleanup();
    NetProtocolCleanup();
    return rc;
}

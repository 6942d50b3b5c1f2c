// What many refreshes leave behind: second-family devices only, refreshed again and again
// through the view core with the waits shortened to a tenth (the soak's refresh once a minute,
// faster). Per refresh: the rows listed, and the process's heap in use and resident memory.
// Every device answers with its clock in its description, so each search brings new texts.
//   scripts/netns run -- build/bench/soak_search_records [devices] [refreshes]   (5000 80)

#include "fake_screen.h"
#include "fleet_process.h"

#include "platform/timing.h"

#include <peltnetprotocol.h>
#include <vardasdk.h>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace kestrel;
using namespace kestrel::test;

namespace {

long rssKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("KESTREL_IN_NETNS")) {
        std::fprintf(stderr, "run inside the test namespaces: scripts/netns run -- %s\n", argv[0]);
        return 2;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int refreshes = argc > 2 ? std::atoi(argv[2]) : 80;
    scaleTiming(0.1);
    QZ_SDVR_Init();
    NetProtocolInit();
    int rc = 0;
    {
        FleetProcess fleet;
        if (!fleet.start(FleetConfig::netDevices(count, "198.18.128.1"))) {
            std::fprintf(stderr, "fleet did not start: %s\n", fleet.stderrText().c_str());
            return 1;
        }
        ViewHarness v;
        v.screen.password = QStringLiteral("135790");
        int listedLast = 0;
        for (int i = 1; i <= refreshes; ++i) {
            const int before = v.core.refresh().intakeCount();
            if (i == 1)
                v.core.initialUpdate();
            else
                v.core.onCommand(ID_REFRESH_DEVICES);
            v.screen.runUntil([&] { return v.core.refresh().intakeCount() > before; }, std::chrono::seconds(60));
            listedLast = v.screen.listRowCount();
            const struct mallinfo2 heap = mallinfo2();
            std::printf("refresh %3d: %5d rows, heap in use %7zu KiB, VmRSS %7ld KiB\n", i, listedLast,
                        (heap.uordblks + heap.hblkhd) / 1024, rssKb());
            std::fflush(stdout);
            // Descriptions carry the device's clock in seconds: the next search sees new texts.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        }
        rc = listedLast == count ? 0 : 1;
    }
    QZ_SDVR_Cleanup();
    NetProtocolCleanup();
    return rc;
}

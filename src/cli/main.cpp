#include "cli/cli_commands.h"

#include <QCoreApplication>

#include <vardasdk.h>
#include <peltnetprotocol.h>

#include <clocale>

#ifdef KESTREL_CLI_TESTING
#include "platform/timing.h"

#include <cstdlib>

namespace {

// The integration tests' build of the tool (kestrel-cli-testing, never installed) shortens the
// protocol's waits by the factor in KESTREL_TIME_SCALE, in (0, 1], and sends each search
// request KESTREL_SEARCH_REPEATS times (1 to 16; for the loss benchmark). The installed tool has
// no such hook: this block is not compiled into it.
void applyTestTimeScale()
{
    if (const char *v = std::getenv("KESTREL_TIME_SCALE")) {
        char *end = nullptr;
        const double f = std::strtod(v, &end);
        if (end != v)
            kestrel::scaleTiming(f);
    }
    if (const char *v = std::getenv("KESTREL_SEARCH_REPEATS")) {
        const int n = std::atoi(v);
        if (n >= 1 && n <= 16)
            kestrel::timing().searchRepeats = n;
    }
}

} // namespace
#endif

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
#ifdef KESTREL_CLI_TESTING
    applyTestTimeScale();
#endif
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    // Help, the version and usage errors are answered before the libraries start.
    if (const std::optional<int> rc = kestrel::cli::runWithoutDevices(args))
        return *rc;
    if (QZ_SDVR_Init() == 0) {
        QZ_SDVR_Cleanup();
        NetProtocolCleanup();
        return kestrel::cli::kExitStartFailed;
    }
    if (NetProtocolInit() != 0) {
        QZ_SDVR_Cleanup();
        NetProtocolCleanup();
        return kestrel::cli::kExitStartFailed;
    }
    const int rc = kestrel::cli::run(args);
    QZ_SDVR_Cleanup();
    NetProtocolCleanup();
    return rc;
}

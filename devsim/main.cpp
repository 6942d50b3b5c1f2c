// kestrel-devsim: a simulated fleet of cameras of both families (docs/devsim.md).
//
//   kestrel-devsim --config FILE [--control PATH] [--bind ADDR] [--no-broadcast]
//
// Prints "ready" on stdout once every server listens; runs until SIGTERM, SIGINT or the
// control verb "quit". Exit status: 0 after a clean stop, 2 for bad arguments or config, 1 when
// a server cannot start.

#include "platform/netns_guard.h"
#include "broadcast_responder.h"
#include "control_server.h"
#include "fleet.h"
#include "fleet_config.h"
#include "net_server.h"
#include "sdk_server.h"

#include "protocol_constants.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

struct Options {
    std::string configPath;
    std::string controlPath;
    std::string bindAddress = "0.0.0.0";
    bool broadcast = true;
};

void usage(std::ostream &out)
{
    out << "usage: kestrel-devsim --config FILE [--control PATH] [--bind ADDR] [--no-broadcast]\n"
           "  --config FILE    the fleet (JSON; see docs/devsim.md)\n"
           "  --control PATH   UNIX socket for the control channel\n"
           "  --bind ADDR      IPv4 address the servers listen on (default 0.0.0.0)\n"
           "  --no-broadcast   do not answer the broadcast protocol on UDP 27156\n"
           "Run it inside the project's network namespaces (scripts/netns).\n";
}

bool parseArguments(int argc, char **argv, Options &options, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "--config") {
            if (!value(options.configPath))
                return false;
        } else if (arg == "--control") {
            if (!value(options.controlPath))
                return false;
        } else if (arg == "--bind") {
            if (!value(options.bindAddress))
                return false;
        } else if (arg == "--no-broadcast") {
            options.broadcast = false;
        } else {
            error = "unknown argument: " + arg;
            return false;
        }
    }
    if (options.configPath.empty()) {
        error = "--config is required";
        return false;
    }
    std::uint32_t ignored = 0;
    if (!devsim::parseIp(options.bindAddress, ignored)) {
        error = "--bind needs a dotted IPv4 address: " + options.bindAddress;
        return false;
    }
    return true;
}

// 10 000 simulated devices each holding sessions need far more descriptors than the usual
// soft limit of 1024.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    std::string error;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(std::cout);
        return 0;
    }
    if (!parseArguments(argc, argv, options, error)) {
        std::cerr << "kestrel-devsim: " << error << "\n";
        usage(std::cerr);
        return 2;
    }
    if (options.broadcast && !kestrel::inProjectNetworkNamespace()) {
        std::cerr << "kestrel-devsim: refusing to answer broadcasts outside the project's network namespaces;\n"
                     "run it through scripts/netns (or pass --no-broadcast)\n";
        return 2;
    }

    std::optional<devsim::FleetConfig> config = devsim::loadFleetConfig(options.configPath, error);
    if (!config) {
        std::cerr << "kestrel-devsim: " << error << "\n";
        return 2;
    }

    raiseDescriptorLimit();
    // Every thread inherits this mask, so the stop signals reach only the sigwait below; a
    // client that hangs up must not kill us with SIGPIPE.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    devsim::Fleet fleet;
    fleet.broadcastSignature = kestrel::protocol::kBroadcastSignature;
    devsim::applyFleetConfig(std::move(*config), fleet);

    devsim::ControlServer control;
    devsim::addFleetCommands(control, fleet);
    // "quit" ends the process the same way SIGTERM does; the reply goes out before the stop.
    control.addCommand("quit", [](const std::vector<std::string> &) {
        ::kill(::getpid(), SIGTERM);
        return std::string("bye");
    });

    devsim::BroadcastResponder responder(fleet, control);
    devsim::SdkServer sdkServer(fleet, control);
    devsim::NetServer netServer(fleet, control);
    devsim::addRestartCommand(control, fleet, sdkServer, netServer);

    if (!options.controlPath.empty() && !control.start(options.controlPath, error)) {
        std::cerr << "kestrel-devsim: " << error << "\n";
        return 1;
    }
    if (options.broadcast && !responder.start(options.bindAddress, error)) {
        std::cerr << "kestrel-devsim: " << error << "\n";
        return 1;
    }
    if (!sdkServer.start(options.bindAddress, error)) {
        std::cerr << "kestrel-devsim: sdk server: " << error << "\n";
        return 1;
    }
    if (!netServer.start(options.bindAddress, error)) {
        std::cerr << "kestrel-devsim: net server: " << error << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }

    // Family servers first: they may still use the control channel's verbs while stopping.
    netServer.stop();
    sdkServer.stop();
    responder.stop();
    control.stop();
    return 0;
}

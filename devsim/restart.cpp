// The fleet-wide restart verb: every device of both families is power cycled at once.
#include "fleet.h"

#include "control_server.h"
#include "net_server.h"
#include "sdk_server.h"

#include <stdexcept>

namespace devsim {

void addRestartCommand(ControlServer &control, Fleet &fleet, SdkServer &sdk, NetServer &net)
{
    control.addCommand("restart", [&fleet, &sdk, &net](const std::vector<std::string> &args) {
        if (args.size() != 1)
            throw std::runtime_error("usage: restart <seconds 0..3600>");
        std::chrono::milliseconds down{};
        if (!parseDownTime(args[0], down))
            throw std::runtime_error("\"" + args[0] + "\" is not a number of seconds from 0 to 3600");
        std::size_t devices = 0;
        {
            std::lock_guard<std::mutex> lock(fleet.mutex);
            const auto until = std::chrono::steady_clock::now() + down;
            for (SimDevice &d : fleet.devices)
                powerCycle(d, until);
            devices = fleet.devices.size();
        }
        // Marked down first, so a connection racing the resets is refused rather than served.
        sdk.resetConnections(true);
        net.resetAllSessions();
        return "restarted " + std::to_string(devices);
    });
}

} // namespace devsim

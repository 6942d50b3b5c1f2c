// set-ip: new addresses in sequence for the chosen devices, refused before anything is sent
// when the window would refuse them.

#include "cli/cli_choice.h"
#include "cli/cli_commands.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "cli/cli_verbs.h"
#include "codec/address_check.h"
#include "codec/packet_codec.h"
#include "platform/string_table.h"
#include "view/messages.h"

#include <cstdint>
#include <optional>

namespace kestrel::cli {
namespace {

constexpr std::uint32_t kDefaultMask = 0xFFFFFF00u; ///< 255.255.255.0

/// The address option `name` as a number, or `fallback` when it is not given; nothing when its
/// value is not a dotted address.
std::optional<std::uint32_t> addressOption(const Options &opt, const char *name, std::uint32_t fallback)
{
    return opt.hasValue(name) ? parseIpv4(opt.value(name)) : std::optional<std::uint32_t>(fallback);
}

} // namespace

int commandSetIp(const Options &opt)
{
    const auto start = parseIpv4(opt.value("--start"));
    const auto mask = addressOption(opt, "--mask", kDefaultMask);
    const auto gateway = addressOption(opt, "--gateway", 0);
    if (!start || !mask || !gateway) {
        printErr(QStringLiteral("--start, --mask and --gateway take dotted IPv4 addresses"));
        return kExitUsage;
    }
    // The window's own checks, before any device is searched for or told anything.
    if (const AddressPlanCheck plan = checkAddressPlan(*start, *mask, *gateway); !plan.ok()) {
        printErr(formatString(str::CliAddressRefused, {loadString(plan.messageId)}));
        return kExitUsage;
    }
    // The window asks before it changes the mask; here --yes answers, and without it nothing
    // runs, not even the search.
    const bool otherMask = *mask != kDefaultMask;
    if (otherMask && !opt.has("--yes")) {
        printErr(loadString(str::CliMaskNeedsYes));
        return kExitUsage;
    }
    Session s;
    // The address changes carry the password's digest: without a password nothing is sent.
    if (!applyCredentials(s, opt, true))
        return kExitUsage;
    s.refresh();
    const Choice choice = chooseRows(s, opt);
    if (!choice.usable)
        return kExitUsage;
    // The addresses checked against the listed devices as the window checks them, before
    // anything is sent: a shortfall or the gateway handed out is refused, and so is an address
    // another listed device uses unless --skip-taken passes over it.
    const AddressChangePlan planned = s.core.addressChange().plan(*start, *mask, *gateway);
    if (const QString why = planned.refusal(*gateway); !why.isEmpty()) {
        printErr(escapeControls(formatString(str::CliAddressRefused, {why})));
        return kExitUsage;
    }
    if (!planned.assignment.clashes.empty() && !opt.has("--skip-taken")) {
        QStringList taken;
        for (std::size_t i = 0; i < planned.assignment.clashes.size(); ++i)
            taken << ipv4Text(planned.assignment.clashes[i]) + QStringLiteral(" (")
                    + escapeControls(planned.clashHolders[i]) + QLatin1Char(')');
        printErr(formatString(str::CliAddressesInUse, {taken.join(QStringLiteral(", "))}));
        return kExitUsage;
    }
    AddressRequest request;
    request.start = *start;
    request.mask = *mask;
    request.gateway = *gateway;
    request.targets = planned.chosen;
    request.panel = {s.screen.user, s.screen.password};
    request.otherMaskAgreed = otherMask;                          // --yes
    request.skipInUseAgreed = !planned.assignment.clashes.empty(); // --skip-taken
    const qsizetype messagesBefore = s.messages.size();
    bool reached = false;
    for (const DeviceRow &row : choice.rows)
        reached = reached || row.row >= 0;
    bool ran = true;
    if (reached) {
        // What the window would ask, in its order, said as the command goes ahead.
        if (otherMask)
            s.noteQuestion(loadString(str::MaskQuestion));
        if (request.skipInUseAgreed)
            s.noteQuestion(planned.addressesInUse() + QLatin1Char('\n') + loadString(str::SkipAddressesInUse));
        ran = s.core.commands().runAddressChange(request);
        s.screen.pump();
    }
    // Nothing ran: the core refused the input itself (by a check beyond the plan's), and its
    // message says why.
    if (!ran) {
        const QString why = s.messages.size() > messagesBefore ? s.messages.at(messagesBefore) : QString();
        printErr(formatString(str::CliAddressRefused, {why}));
        return kExitUsage;
    }
    std::vector<Reported> devices;
    for (const DeviceRow &chosen : choice.rows)
        devices.push_back(chosen.row < 0 ? reportedNotFound(chosen) : reportedResult(s, ID_MODIFY_IP, chosen));
    return report(devices, opt.has("--json"), {kFamilyColumn, ColIp, ColMac, kOutcomeColumn, kDetailColumn});
}

} // namespace kestrel::cli

#include "cli/cli_choice.h"

#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "operations/credential_store.h"
#include "platform/string_table.h"

#include <optional>

namespace kestrel::cli {
namespace {

/// The MACs of --mac, each once, in the order given.
struct WantedMacs {
    QStringList keys;  ///< in one form: see credentialKey()
    QStringList given; ///< as typed
};

/// The --mac list; nothing, after saying why, when it is empty or holds what is not a MAC.
std::optional<WantedMacs> wantedMacs(const Options &opt)
{
    const QStringList items = opt.value("--mac").split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (items.isEmpty()) {
        printErr(QStringLiteral("choose devices with --mac LIST or --all"));
        return std::nullopt;
    }
    WantedMacs wanted;
    for (const QString &item : items) {
        // credentialKey(): a MAC in one form (twelve upper-case ASCII hex digits), empty for a
        // text that is not one.
        const QString key = credentialKey(item);
        if (key.isEmpty()) {
            printErr(QStringLiteral("not a MAC address: %1").arg(escapeControls(item.trimmed())));
            return std::nullopt;
        }
        if (!wanted.keys.contains(key)) {
            wanted.keys << key;
            wanted.given << item.trimmed();
        }
    }
    return wanted;
}

} // namespace

bool choiceOptionsUsable(const Options &opt)
{
    if (opt.has("--all") && opt.hasValue("--mac")) {
        printErr(QStringLiteral("choose devices with either --mac LIST or --all, not both"));
        return false;
    }
    return opt.has("--all") || wantedMacs(opt).has_value();
}

Choice chooseRows(Session &s, const Options &opt)
{
    Choice choice;
    const std::vector<DeviceRow> rows = s.rows();
    s.screen.clearSelection();
    if (opt.has("--all")) {
        for (const DeviceRow &row : rows) {
            s.screen.select(row.row);
            choice.rows.push_back(row);
        }
        choice.usable = true;
        return choice;
    }
    const std::optional<WantedMacs> wanted = wantedMacs(opt);
    if (!wanted)
        return choice;
    for (qsizetype i = 0; i < wanted->keys.size(); ++i) {
        const QString &key = wanted->keys.at(i);
        bool found = false;
        for (const DeviceRow &row : rows) {
            if (row.macKey == key) {
                s.screen.select(row.row);
                choice.rows.push_back(row);
                found = true;
            }
        }
        if (!found) {
            DeviceRow missing;
            missing.cells[ColMac] = wanted->given.at(i);
            choice.rows.push_back(missing);
        }
    }
    choice.usable = true;
    return choice;
}

Reported reportedNotFound(const DeviceRow &chosen)
{
    Reported d;
    d.row = chosen;
    d.outcome = Outcome::NotFound;
    d.detail = formatString(str::CliNoSuchMac, {chosen.cells[ColMac]});
    return d;
}

Reported reportedResult(Session &s, int id, const DeviceRow &chosen)
{
    Reported d;
    d.row = s.row(chosen.row);
    const CommandResult result = commandResult(id, d.row);
    d.outcome = result.outcome;
    d.detail = result.detail;
    return d;
}

} // namespace kestrel::cli

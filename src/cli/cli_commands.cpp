/*
 * Turns one command line into an exit status. A first pass answers help and version requests and
 * refuses lines that cannot run, all without a device library. A line that gets through is parsed
 * again, its code page and search interfaces are put in place for the whole process, and only then
 * is the command handed to its own function or to the shared batch path.
 */
#include "cli/cli_commands.h"

#include "cli/cli_choice.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "cli/cli_verbs.h"
#include "codec/packet_codec.h"
#include "platform/codepage.h"

#include <cstdio>

namespace kestrel::cli {
namespace {

/// The commands with a function of their own; the others are batch commands (view/batch_commands.h).
struct Verb {
    const char *name;
    int (*run)(const Options &opt);
};

// These names have to match the command table in cli_options.cpp. A command that is known there
// but has neither an entry here nor one in the batch table would still end up in commandBatch().
constexpr Verb kVerbs[] = {
    {"search", commandSearch},
    {"refresh", commandRefresh},
    {"status", commandStatus},
    {"set-ip", commandSetIp},
};

int unknownCommand(const QString &name)
{
    printErr(QStringLiteral("unknown command %1").arg(escapeControls(name)));
    printErr(usage());
    return kExitUsage;
}

/// The values the tool can judge alone, checked before anything starts: the device choice, the
/// dotted addresses and the code page.
bool inputUsable(const CommandSpec &command, const Options &opt)
{
    // The command's own option list decides, so search, refresh and status, which take no --mac,
    // are not asked for a device choice.
    if (optionNamesOf(command).contains(QStringLiteral("mac")) && !choiceOptionsUsable(opt))
        return false;
    for (const char *name : {"--start", "--mask", "--gateway"}) {
        if (opt.hasValue(name) && !parseIpv4(opt.value(name))) {
            printErr(QStringLiteral("%1: not a dotted IPv4 address: %2 (four numbers from 0 to 255, without "
                                    "leading zeros)")
                         .arg(QLatin1String(name), escapeControls(opt.value(name))));
            return false;
        }
    }
    if (opt.hasValue("--codepage")) {
        QString reason;
        if (!codePageUsable(opt.value("--codepage").toUtf8(), &reason)) {
            printErr(QStringLiteral("--codepage: ") + escapeControls(reason));
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<int> runWithoutDevices(const QStringList &args)
{
    Options opt;
    QString error;
    if (!parse(args, opt, error)) {
        printErr(error);
        printErr(usage());
        return kExitUsage;
    }
    // Help is answered before the command is looked up, so --help with no command or an unknown
    // one prints the general usage and exits with 0.
    if (opt.has("--help")) {
        std::fputs(commandHelp(opt.command).toLocal8Bit().constData(), stdout);
        return kExitOk;
    }
    if (opt.has("--version")) {
        printOut(QStringLiteral("kestrel-cli " KESTREL_CLI_VERSION));
        return kExitOk;
    }
    if (opt.command.isEmpty()) {
        printErr(usage());
        return kExitUsage;
    }
    if (opt.hasValue("--seconds") && opt.command != QLatin1String("talk")) {
        printErr(QStringLiteral("--seconds goes with talk on"));
        return kExitUsage;
    }
    const CommandSpec *command = findCommand(opt.command);
    if (!command)
        return unknownCommand(opt.command);
    // Only the on/off word follows a command; anything more is a mistake, not to be ignored.
    const qsizetype words = takesOnOff(*command) ? 1 : 0;
    // parse() has already taken the command itself off the list. After a command with an on/off
    // word, "on now" leaves two words and the message names "now"; after search, which takes no
    // word, a single "x" is refused.
    if (opt.positional.size() > words) {
        printErr(QStringLiteral("unexpected argument %1").arg(escapeControls(opt.positional.at(words))));
        printErr(helpOf(*command));
        return kExitUsage;
    }
    if (!inputUsable(*command, opt))
        return kExitUsage;
    return std::nullopt;
}

QStringList commandNames()
{
    QStringList names;
    for (const CommandSpec &c : knownCommands())
        names << QLatin1String(c.name);
    return names;
}

QStringList commandOptions(const QString &command)
{
    QStringList options;
    if (const CommandSpec *c = findCommand(command)) {
        for (const QString &name : optionNamesOf(*c))
            options << QStringLiteral("--") + name;
        options << QStringLiteral("--help");
    }
    return options;
}

QString commandHelp(const QString &command)
{
    const CommandSpec *c = findCommand(command);
    return c ? helpOf(*c) : usage();
}

int run(const QStringList &args)
{
    // Asked here even if the caller has asked before, so run() never goes on with a refused line.
    if (const std::optional<int> rc = runWithoutDevices(args))
        return *rc;
    Options opt;
    QString error;
    // The result needs no check: the same arguments have just been parsed without an error in
    // runWithoutDevices().
    parse(args, opt, error);
    if (opt.hasValue("--codepage"))
        setCodePageOverride(opt.value("--codepage").toUtf8());
    // limitSearchInterfaces() prints the reason itself, so only the status is left to return.
    if (opt.hasValue("--interface") && !limitSearchInterfaces(opt.value("--interface")))
        return kExitUsage;
    for (const Verb &verb : kVerbs)
        if (opt.command == QLatin1String(verb.name))
            return verb.run(opt);
    // The name is known by now and has no verb, which leaves the batch commands.
    return commandBatch(opt);
}

} // namespace kestrel::cli

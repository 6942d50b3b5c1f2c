/*
 * Turns the words of a command line into Options and writes the help texts. One table describes
 * the options and another the commands with a verb of their own; the batch commands are appended
 * to the latter from their own table on first use. The parser, the command lookup and the
 * per-command help all read these tables, so an option or command is described once for them. Only
 * the general usage repeats part of this by hand.
 */
#include "cli/cli_options.h"

#include "cli/device_report.h"
#include "view/batch_commands.h"

#include <QCommandLineParser>

#include <algorithm>
#include <vector>

namespace kestrel::cli {
namespace {

// A null value name makes an entry a flag, both for the parser and in the help. Each option a
// command lists has to be here, because helpOf() looks it up by name.
constexpr OptionSpec kOptionSpecs[] = {
    {"user", 0, "U", "user name of the login (default admin)"},
    {"password", 0, "P", "password of the login (other users see it in the process list)"},
    // Password sources that keep it out of the process list; see passwordFromSources().
    {"password-file", 0, "FILE", "the password: the first line of FILE"},
    {"mac", 0, "LIST", "the devices: MAC addresses, comma-separated, any case, with or without separators"},
    {"all", 0, nullptr, "every listed device (not with --mac)"},
    {"start", 0, "A", "address of the first chosen device; the next ones get the following addresses"},
    {"mask", 0, "M", "subnet mask (default 255.255.255.0; another one needs --yes)"},
    {"gateway", 0, "G", "default gateway (default 0.0.0.0)"},
    {"seconds", 0, "N", "ends the talk after N seconds (1 to 86400) instead of at Ctrl+C"},
    {"yes", 0, nullptr, "confirms what the window would ask about"},
    {"skip-taken", 0, nullptr,
     "passes over new addresses that other listed devices use; the sequence goes on after them\n"
     "(without it such a clash is refused)"},
    {"codepage", 0, "NAME", "code page of the devices' texts (e.g. GBK, UTF-8; one that keeps ASCII as it is)"},
    {"interface", 0, "NAME",
     "searches only on this network interface (repeatable, or comma-separated; default: every\n"
     "interface that is up and can broadcast)"},
    {"json", 0, nullptr, "standard output holds only a JSON document; messages go to standard error"},
    {"help", 'h', nullptr, "this help"},
    {"version", 0, nullptr, "the tool's version"},
};

/// The commands with a verb of their own; the batch commands follow from their table
/// (view/batch_commands.cpp).
const CommandSpec kCommandSpecs[] = {
    {"search", "search [--json]",
     "One search of both device families. Prints the raw results as they came: every reply, of\n"
     "any device type, before the list's filtering.",
     {"json", "codepage", "interface"}},
    {"refresh", "refresh [--json]",
     "A refresh as the window does it: the devices the list shows (cameras, one row per MAC).",
     {"json", "codepage", "interface"}},
    {"status", "status --password P [options]",
     "Refreshes, connects every device and prints its state, version and alarms. Exits 0 only\n"
     "when every device connected.",
     {"user", "password", "codepage", "interface", "json"}},
    {"set-ip", "set-ip --start A [--mask M] [--gateway G] (--mac LIST | --all) [options]",
     "Gives the chosen devices new addresses in sequence, from --start on. A mask other than\n"
     "255.255.255.0 needs --yes. Refused before anything is sent (exit status 2): a sequence that\n"
     "runs past the subnet's end before the last chosen device, a gateway among the new\n"
     "addresses, and new addresses that other listed devices use unless --skip-taken is given.",
     {"start", "mask", "gateway", "yes", "skip-taken", "mac", "all", "user", "password", "codepage", "interface",
      "json"}},
};

// Takes the bare name without dashes, and gives null for a name that is not in the table.
const OptionSpec *findOption(const QString &name)
{
    for (const OptionSpec &o : kOptionSpecs)
        if (name == QLatin1String(o.name))
            return &o;
    return nullptr;
}

/// How the user wrote option `name` on the command line: "--name", or "-n" for a short one.
QString spelledOption(const QStringList &args, const QString &name)
{
    // The parser reports an unknown option without its dashes, so the arguments are searched for
    // the long form, with or without "=value". For "--x=1" the message then says "--x" and not
    // "-x".
    const QString asLong = QStringLiteral("--") + name;
    for (const QString &a : args)
        if (a == asLong || a.startsWith(asLong + QLatin1Char('=')))
            return asLong;
    // Not found as a long option: one letter must have come from a short option or a group of
    // them, which is why it gets a single dash.
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

/// The message for a command line the parser refused, naming the option at fault.
QString parseError(const QCommandLineParser &parser, const QStringList &args)
{
    // Unknown options are reported first; the checks below can then take the names they look at as
    // far as the table knows them.
    if (!parser.unknownOptionNames().isEmpty())
        return QStringLiteral("unknown option %1")
            .arg(escapeControls(spelledOption(args, parser.unknownOptionNames().constFirst())));
    // Words after a bare "--" are positional. They are cut off so that one of them is not blamed
    // for a missing or superfluous value.
    QStringList options = args;
    if (const qsizetype end = options.indexOf(QStringLiteral("--")); end >= 0)
        options.resize(end);
    // An option that wants a value can only lack it at the very end, since otherwise the next word
    // is taken as its value. So "set-ip --mac" gives "option --mac needs a value".
    if (!options.isEmpty() && options.constLast().startsWith(QLatin1String("--"))) {
        const OptionSpec *last = findOption(options.constLast().mid(2));
        if (last && last->valueName)
            return QStringLiteral("option %1 needs a value").arg(options.constLast());
    }
    for (const QString &a : options) {
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        if (!a.startsWith(QLatin1String("--")) || eq < 0)
            continue;
        // The name lies between the dashes and the equals sign: in "--json=1" the sign is at 6, so
        // four characters from position 2 give "json", a flag, and the line is refused.
        const OptionSpec *flag = findOption(a.mid(2, eq - 2));
        if (flag && !flag->valueName)
            return QStringLiteral("option --%1 takes no value").arg(QLatin1String(flag->name));
    }
    // The parser's own text is the last resort. It can quote what the user typed, hence the
    // escaping.
    return escapeControls(parser.errorText());
}

const char *const kPasswordSourcesText =
    "password: --password P, else --password-file FILE (not both), else the environment\n"
    "          variable KESTREL_PASSWORD, else a prompt without echo when standard input is\n"
    "          a terminal. --password shows in the process list; the others do not.\n";

// The numbers repeat the kExit constants of cli_commands.h and have to change together with them.
const char *const kExitStatusText =
    "exit status: 0 every chosen device succeeded or does not support the command\n"
    "             (status: every device connected);\n"
    "             1 a device failed, was passed over or not found, or a search failed;\n"
    "             2 bad usage or refused input (nothing was sent);\n"
    "             3 the device libraries did not start\n";

/// The batch commands' lines of the general usage: those without lines of their own named on
/// one line, then the others' lines, in the order of the help.
QString batchUsage()
{
    // Commands without usage lines are collected and joined at the end, while the others' lines
    // are added as they stand, so each such text has to bring its own indentation and line break.
    QStringList named;
    QString lines;
    for (const BatchCommand *batch : cliBatchCommands()) {
        if (batch->cli.usage)
            lines += QLatin1String(batch->cli.usage);
        else
            named << QLatin1String(batch->cli.name) + (batch->cli.word ? QStringLiteral(" on|off") : QString());
    }
    return QStringLiteral("  ") + named.join(QStringLiteral(" | ")) + QLatin1Char('\n') + lines;
}

} // namespace

std::span<const CommandSpec> knownCommands()
{
    // Built once and never changed afterwards, so the pointers findCommand() returns stay valid.
    // Copying a CommandSpec does not copy its option names, only the reference to them, so the
    // arrays behind the tables' lists have to live as long as this vector.
    static const std::vector<CommandSpec> commands = [] {
        std::vector<CommandSpec> all(std::begin(kCommandSpecs), std::end(kCommandSpecs));
        for (const BatchCommand *batch : cliBatchCommands())
            all.push_back({batch->cli.name, batch->cli.synopsis, batch->cli.description, batch->cli.options});
        return all;
    }();
    return commands;
}

const CommandSpec *findCommand(const QString &name)
{
    for (const CommandSpec &c : knownCommands())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

QStringList optionNamesOf(const CommandSpec &command)
{
    QStringList names;
    // A command's table entry should list only "password"; naming "password-file" there as well
    // would show it twice in the help.
    for (const char *name : command.options) {
        names << QLatin1String(name);
        if (names.constLast() == QLatin1String("password"))
            names << QStringLiteral("password-file");
    }
    return names;
}

bool takesOnOff(const CommandSpec &command)
{
    // The synopsis text itself is the switch. Rewording " on|off" in a synopsis, even dropping the
    // space before it, makes runWithoutDevices() refuse the word after that command.
    return QLatin1String(command.synopsis).contains(QLatin1String(" on|off"));
}

// On failure `opt` stays as it was. On success the options found are added to what it holds, so
// callers pass a fresh one.
bool parse(const QStringList &args, Options &opt, QString &error)
{
    QCommandLineParser parser;
    // A single dash starts a group of one-letter options: "-mac" is read as -m, -a and -c, not as
    // --mac.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // Options may follow the command word, as in "search --json"; otherwise they would end up
    // among the positional words.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    for (const OptionSpec &o : kOptionSpecs) {
        QStringList names{QLatin1String(o.name)};
        if (o.shortName)
            names.prepend(QString(QLatin1Char(o.shortName)));
        parser.addOption(o.valueName ? QCommandLineOption(names, QLatin1String(o.help), QLatin1String(o.valueName))
                                     : QCommandLineOption(names, QLatin1String(o.help)));
    }
    // The parser takes the first item for the program's name.
    if (!parser.parse(QStringList{QStringLiteral("kestrel-cli")} + args)) {
        error = parseError(parser, args);
        return false;
    }
    for (const OptionSpec &o : kOptionSpecs) {
        const QString name = QLatin1String(o.name);
        // An option that was not given leaves no entry at all. That is how hasValue() tells an
        // omitted option from one given with an empty value.
        if (!parser.isSet(name))
            continue;
        // Repeats of --interface are joined, so "--interface a --interface b,c" is stored as
        // "a,b,c" and limitSearchInterfaces() has one form to split. For the other options the
        // last value given counts.
        if (o.valueName && name == QLatin1String("interface"))
            opt.values[QStringLiteral("--") + name] = parser.values(name).join(QLatin1Char(','));
        else if (o.valueName)
            opt.values[QStringLiteral("--") + name] = parser.value(name);
        else
            opt.flags.insert(QStringLiteral("--") + name);
    }
    // The first word that is no option is the command, wherever it stands. What remains in
    // `positional` are the words after it, which runWithoutDevices() counts.
    opt.positional = parser.positionalArguments();
    if (!opt.positional.isEmpty())
        opt.command = opt.positional.takeFirst();
    return true;
}

QString usage()
{
    // The lines of the commands with a verb are written out here, apart from kCommandSpecs, so a
    // new verb needs a line in both places. The batch commands' lines come from their table.
    return QStringLiteral(
        "usage: kestrel-cli COMMAND [options]\n"
        "  search                      one search of both families; raw results\n"
        "  refresh                     a refresh as the window does it (filtered, de-duplicated)\n"
        "  status                      refresh, connect every device, print state/version/alarms\n"
        "  set-ip --start A [--mask M] [--gateway G]   new addresses in sequence (--yes if the mask\n"
        "                              is not 255.255.255.0; --skip-taken passes over addresses\n"
        "                              other listed devices use)\n")
        + batchUsage()
        + QStringLiteral(
        "options: --user U --password P (login), --mac LIST | --all (devices), --json,\n"
        "         --password-file FILE (the password from the file's first line)\n"
        "         --codepage NAME (device text code page)\n"
        "         --help (after a command: that command's options), --version\n"
        "The device commands print one line per chosen device with its outcome: ok, failed,\n"
        "not connected (passed over) or not found. With --json standard output holds only the\n"
        "JSON document; progress and messages go to standard error.\n")
        + QLatin1String(kPasswordSourcesText) + QLatin1String(kExitStatusText);
}

QString helpOf(const CommandSpec &command)
{
    // Both texts go in with one arg() call, which replaces the two markers at once. A percent sign
    // and digit inside the synopsis would be taken for a marker if the calls were chained.
    QString text = QStringLiteral("usage: kestrel-cli %1\n%2\noptions:\n")
                       .arg(QLatin1String(command.synopsis), QLatin1String(command.description));
    const QStringList names = optionNamesOf(command);
    std::vector<const OptionSpec *> options;
    // The result is used below without a null check, so each name in a command's list must exist
    // in kOptionSpecs.
    for (const QString &name : names)
        options.push_back(findOption(name));
    options.push_back(findOption(QStringLiteral("help")));
    // Gives "--mac LIST" for an option with a value and "-h, --help" for one with a short name.
    auto label = [](const OptionSpec &o) {
        QString l = o.shortName ? QStringLiteral("-%1, --%2").arg(QLatin1Char(o.shortName)).arg(QLatin1String(o.name))
                                : QStringLiteral("--%1").arg(QLatin1String(o.name));
        if (o.valueName)
            l += QLatin1Char(' ') + QLatin1String(o.valueName);
        return l;
    };
    qsizetype width = 0;
    // The widest label sets the column. For search that is "--interface NAME" with 16 characters,
    // so labels are padded to 18 and the help texts start after 20, counting the two leading
    // spaces.
    for (const OptionSpec *o : options)
        width = std::max(width, label(*o).size());
    for (const OptionSpec *o : options)
        text += QStringLiteral("  ") + label(*o).leftJustified(width + 2) + QLatin1String(o->help) + QLatin1Char('\n');
    // Only commands that log in explain where the password may come from.
    if (names.contains(QStringLiteral("password")))
        text += QLatin1String(kPasswordSourcesText);
    return text + QLatin1String(kExitStatusText);
}

} // namespace kestrel::cli

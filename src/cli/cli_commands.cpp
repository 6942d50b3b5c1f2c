#include "cli/cli_commands.h"

#include "codec/address_check.h"
#include "codec/packet_codec.h"
#include "cli/device_report.h"
#include "cli/password_sources.h"
#include "netprotocol/net_device_data.h"
#include "operations/credential_store.h"
#include "platform/codepage.h"
#include "platform/settings.h"
#include "platform/string_table.h"
#include "sdk/qz_device_data.h"
#include "transport/datagram_transport.h"
#include "view/headless_screen.h"
#include "view/view_core.h"

#include <QCommandLineParser>
#include <QSet>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>

namespace kestrel::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoopLimit = std::chrono::hours(1);
constexpr int kMaxTalkSeconds = 24 * 3600;
/// Extra columns of the printed tables, after the list's eleven.
constexpr int kFamilyColumn = ColumnCount;
constexpr int kOutcomeColumn = ColumnCount + 1;
constexpr int kDetailColumn = ColumnCount + 2;
constexpr int kInterfaceColumn = ColumnCount + 3; ///< the network interface the device was found on
constexpr int kPrintedColumns = ColumnCount + 4;

const char *const kJsonKeys[ColumnCount] = {"ip",      "port",  "mac",  "type", "name",  "state",
                                            "version", "alarm", "disk", "dhcp", "status"};

using PrintedRow = std::array<QString, kPrintedColumns>;

struct Options {
    QString command;
    QStringList positional;
    std::map<QString, QString> values;
    QSet<QString> flags;

    bool has(const QString &flag) const { return flags.contains(flag); }
    bool hasValue(const QString &name) const { return values.count(name) != 0; }
    QString value(const QString &name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? QString() : it->second;
    }
};

void printErr(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void printOut(const QString &text)
{
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}


/// An option of the command line. `valueName`: the placeholder of its value in the help, null
/// for a flag.
struct OptionSpec {
    const char *name;
    char shortName; ///< 0 when the option has only its long name
    const char *valueName;
    const char *help;
};

constexpr OptionSpec kOptionSpecs[] = {
    {"user", 0, "U", "user name of the login (default admin)"},
    {"password", 0, "P", "password of the login (other users see it in the process list)"},
    // Password sources that keep it out of the process list; see passwordSources().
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

/// A command: its usage line, what it does, and the options it takes besides --help.
struct CommandSpec {
    const char *name;
    const char *synopsis;
    const char *description;
    std::initializer_list<const char *> options;
};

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
    {"sync-time", "sync-time --password P (--mac LIST | --all) [options]",
     "Sets the chosen devices' clocks to this computer's time.", {"mac", "all", "user", "password", "codepage", "interface", "json"}},
    {"disk-state", "disk-state --password P (--mac LIST | --all) [options]",
     "Reads the state of the chosen devices' SD cards.", {"mac", "all", "user", "password", "codepage", "interface", "json"}},
    {"alarm-out", "alarm-out on|off --password P (--mac LIST | --all) [options]",
     "Switches the chosen devices' alarm output on or off.", {"mac", "all", "user", "password", "codepage", "interface", "json"}},
    {"dhcp", "dhcp on|off --password P (--mac LIST | --all) [options]",
     "Switches DHCP on or off on the chosen devices.", {"mac", "all", "user", "password", "codepage", "interface", "json"}},
    {"format", "format --yes --password P (--mac LIST | --all) [options]",
     "Erases the chosen devices' SD cards (--yes confirms) and follows the progress to the end.",
     {"yes", "mac", "all", "user", "password", "codepage", "interface", "json"}},
    {"restore", "restore --yes --password P (--mac LIST | --all) [options]",
     "Restores the chosen devices' factory settings (--yes confirms).",
     {"yes", "mac", "all", "user", "password", "codepage", "interface", "json"}},
    {"talk", "talk on|off --password P (--mac LIST | --all) [--seconds N] [options]",
     "talk on keeps the chosen devices' voice talk until Ctrl+C (or SIGTERM), or for N seconds,\n"
     "then switches it off. talk off switches a device's talk off, whoever started it.",
     {"seconds", "mac", "all", "user", "password", "codepage", "interface", "json"}},
};

/// The options `command` takes besides --help: its own list, with --password-file wherever
/// --password is taken.
QStringList optionNamesOf(const CommandSpec &command)
{
    QStringList names;
    for (const char *name : command.options) {
        names << QLatin1String(name);
        if (names.constLast() == QLatin1String("password"))
            names << QStringLiteral("password-file");
    }
    return names;
}

const CommandSpec *findCommand(const QString &name)
{
    for (const CommandSpec &c : kCommandSpecs)
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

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
    const QString asLong = QStringLiteral("--") + name;
    for (const QString &a : args)
        if (a == asLong || a.startsWith(asLong + QLatin1Char('=')))
            return asLong;
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

/// The message for a command line the parser refused, naming the option at fault.
QString parseError(const QCommandLineParser &parser, const QStringList &args)
{
    if (!parser.unknownOptionNames().isEmpty())
        return QStringLiteral("unknown option %1")
            .arg(escapeControls(spelledOption(args, parser.unknownOptionNames().constFirst())));
    QStringList options = args;
    if (const qsizetype end = options.indexOf(QStringLiteral("--")); end >= 0)
        options.resize(end);
    if (!options.isEmpty() && options.constLast().startsWith(QLatin1String("--"))) {
        const OptionSpec *last = findOption(options.constLast().mid(2));
        if (last && last->valueName)
            return QStringLiteral("option %1 needs a value").arg(options.constLast());
    }
    for (const QString &a : options) {
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        if (!a.startsWith(QLatin1String("--")) || eq < 0)
            continue;
        const OptionSpec *flag = findOption(a.mid(2, eq - 2));
        if (flag && !flag->valueName)
            return QStringLiteral("option --%1 takes no value").arg(QLatin1String(flag->name));
    }
    return escapeControls(parser.errorText());
}

bool parse(const QStringList &args, Options &opt, QString &error)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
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
        if (!parser.isSet(name))
            continue;
        if (o.valueName && name == QLatin1String("interface"))
            opt.values[QStringLiteral("--") + name] = parser.values(name).join(QLatin1Char(','));
        else if (o.valueName)
            opt.values[QStringLiteral("--") + name] = parser.value(name);
        else
            opt.flags.insert(QStringLiteral("--") + name);
    }
    opt.positional = parser.positionalArguments();
    if (!opt.positional.isEmpty())
        opt.command = opt.positional.takeFirst();
    return true;
}

const char *const kPasswordSourcesText =
    "password: --password P, else --password-file FILE (not both), else the environment\n"
    "          variable KESTREL_PASSWORD, else a prompt without echo when standard input is\n"
    "          a terminal. --password shows in the process list; the others do not.\n";

const char *const kExitStatusText =
    "exit status: 0 every chosen device succeeded or does not support the command\n"
    "             (status: every device connected);\n"
    "             1 a device failed, was passed over or not found, or a search failed;\n"
    "             2 bad usage or refused input (nothing was sent);\n"
    "             3 the device libraries did not start\n";

QString usage()
{
    return QStringLiteral(
        "usage: kestrel-cli COMMAND [options]\n"
        "  search                      one search of both families; raw results\n"
        "  refresh                     a refresh as the window does it (filtered, de-duplicated)\n"
        "  status                      refresh, connect every device, print state/version/alarms\n"
        "  set-ip --start A [--mask M] [--gateway G]   new addresses in sequence (--yes if the mask\n"
        "                              is not 255.255.255.0; --skip-taken passes over addresses\n"
        "                              other listed devices use)\n"
        "  sync-time | disk-state | alarm-out on|off | dhcp on|off\n"
        "  format --yes                erases the SD cards; follows the progress to the end\n"
        "  restore --yes               factory settings\n"
        "  talk on [--seconds N]       keeps the talk until Ctrl+C (or SIGTERM), or for N seconds,\n"
        "                              then switches it off\n"
        "  talk off                    switches a device's talk off, whoever started it\n"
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
    QString text = QStringLiteral("usage: kestrel-cli %1\n%2\noptions:\n")
                       .arg(QLatin1String(command.synopsis), QLatin1String(command.description));
    std::vector<const OptionSpec *> options;
    for (const QString &name : optionNamesOf(command))
        options.push_back(findOption(name));
    options.push_back(findOption(QStringLiteral("help")));
    auto label = [](const OptionSpec &o) {
        QString l = o.shortName ? QStringLiteral("-%1, --%2").arg(QLatin1Char(o.shortName)).arg(QLatin1String(o.name))
                                : QStringLiteral("--%1").arg(QLatin1String(o.name));
        if (o.valueName)
            l += QLatin1Char(' ') + QLatin1String(o.valueName);
        return l;
    };
    qsizetype width = 0;
    for (const OptionSpec *o : options)
        width = std::max(width, label(*o).size());
    for (const OptionSpec *o : options)
        text += QStringLiteral("  ") + label(*o).leftJustified(width + 2) + QLatin1String(o->help) + QLatin1Char('\n');
    if (optionNamesOf(command).contains(QStringLiteral("password")))
        text += QLatin1String(kPasswordSourcesText);
    return text + QLatin1String(kExitStatusText);
}

class Session {
public:
    Session()
    {
        screen.attach(&core);
        screen.onBox = [this](const HeadlessScreen::Box &box) {
            printErr(escapeControls(box.text));
            if (box.icon == MessageIcon::Error)
                ++errors;
            if (!box.question)
                messages << box.text;
            else
                ++questions;
        };
    }
    ~Session() { core.windowDestroyed(); }

    /// A full refresh: both searches and the intake.
    bool refresh()
    {
        const int before = core.refresh().intakeCount();
        core.initialUpdate();
        return screen.runUntil([&] { return core.refresh().intakeCount() > before; }, kLoopLimit);
    }

    /// Both searches without the intake: the raw entries.
    bool searchOnly()
    {
        core.refresh().searchBothFamilies();
        return screen.runUntil([&] { return core.refresh().netSearchDoneFlag.load() != 0; }, kLoopLimit);
    }

    void runCommand(int id)
    {
        core.onCommand(id);
        screen.pump();
    }

    HeadlessScreen screen;
    ViewCore core{screen};
    int errors = 0;
    int questions = 0;
    QStringList messages; ///< texts of the message boxes (not questions), in order
};

QString columnTitle(int c)
{
    switch (c) {
    case kFamilyColumn:
        return QStringLiteral("family");
    case kOutcomeColumn:
        return QStringLiteral("outcome");
    case kDetailColumn:
        return QStringLiteral("result");
    case kInterfaceColumn:
        return QStringLiteral("interface");
    default:
        return loadString(columnTitleId(c));
    }
}

/// Terminal columns a text takes: East Asian wide and full-width characters take two.
qsizetype displayWidth(const QString &text)
{
    qsizetype width = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool wide = (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF) || (u >= 0xAC00 && u <= 0xD7A3)
            || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60)
            || (u >= 0xFFE0 && u <= 0xFFE6);
        if (!c.isLowSurrogate())
            width += wide ? 2 : 1;
    }
    return width;
}

void printTable(const std::vector<PrintedRow> &rows, const std::vector<int> &columns)
{
    std::vector<PrintedRow> shown;
    shown.reserve(rows.size());
    for (const PrintedRow &r : rows) {
        PrintedRow e;
        for (int c = 0; c < kPrintedColumns; ++c)
            e[static_cast<std::size_t>(c)] = escapeControls(r[static_cast<std::size_t>(c)]);
        shown.push_back(e);
    }
    std::vector<qsizetype> widths(columns.size(), 0);
    for (std::size_t k = 0; k < columns.size(); ++k)
        widths[k] = displayWidth(columnTitle(columns[k]));
    for (const auto &r : shown)
        for (std::size_t k = 0; k < columns.size(); ++k)
            widths[k] = std::max(widths[k], displayWidth(r[static_cast<std::size_t>(columns[k])]));
    auto line = [&](const std::function<QString(int)> &cell) {
        QString out;
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const QString text = cell(columns[k]);
            out += text + QString(widths[k] + 2 - displayWidth(text), QLatin1Char(' '));
        }
        printOut(out.trimmed());
    };
    line(columnTitle);
    for (const auto &r : shown)
        line([&](int c) { return r[static_cast<std::size_t>(c)]; });
}

/// The JSON fields of a printed row: its family and columns `first`..`last`, and the outcome.
std::vector<JsonField> rowFields(const PrintedRow &cells, bool withOutcome, int first = 0, int last = ColumnCount - 1)
{
    std::vector<JsonField> fields;
    fields.reserve(std::size_t(last - first) + 4);
    fields.push_back({"family", &cells[kFamilyColumn]});
    fields.push_back({"interface", &cells[kInterfaceColumn]});
    for (int c = first; c <= last; ++c)
        fields.push_back({kJsonKeys[c], &cells[static_cast<std::size_t>(c)]});
    if (withOutcome) {
        fields.push_back({"outcome", &cells[kOutcomeColumn]});
        fields.push_back({"result", &cells[kDetailColumn]});
    }
    return fields;
}

/// Prints `rows` as a JSON array of objects.
void printJsonRows(const std::vector<PrintedRow> &rows, bool withOutcome, int first = 0, int last = ColumnCount - 1)
{
    std::vector<std::vector<JsonField>> objects;
    objects.reserve(rows.size());
    for (const PrintedRow &cells : rows)
        objects.push_back(rowFields(cells, withOutcome, first, last));
    QByteArray out;
    out.reserve(qsizetype(rows.size()) * 384 + 8);
    appendJsonRows(out, std::move(objects));
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

PrintedRow printedRow(const DeviceRow &row)
{
    PrintedRow cells;
    for (int c = 0; c < ColumnCount; ++c)
        cells[static_cast<std::size_t>(c)] = row.cells[static_cast<std::size_t>(c)];
    cells[kFamilyColumn] = row.family;
    cells[kInterfaceColumn] = row.interfaceName;
    return cells;
}

void printRows(Session &s, bool json, const std::vector<int> &columns)
{
    std::vector<PrintedRow> rows;
    const std::vector<DeviceRow> shown = readRows(s.core, s.screen);
    rows.reserve(shown.size());
    for (const DeviceRow &row : shown)
        rows.push_back(printedRow(row));
    if (json)
        printJsonRows(rows, false);
    else
        printTable(rows, columns);
}

// Raw search results: SDK replies as received, net-protocol descriptions as parsed.
int commandSearch(const Options &opt)
{
    Session s;
    s.searchOnly();
    std::vector<PrintedRow> rows;
    for (const DeviceEntry &e : s.core.table()) {
        PrintedRow cells;
        if (const CQZDeviceData *sdk = e.sdk()) {
            cells[ColIp] = sdk->m_reply.addressText();
            cells[ColPort] = sdk->m_reply.portText();
            cells[ColMac] = sdk->m_reply.macText();
            cells[ColType] = sdk->m_reply.typeText;
            cells[ColName] = sdk->m_reply.name;
            cells[kFamilyColumn] = QStringLiteral("sdk");
        } else if (CNetDeviceData *net = e.net()) {
            net->ParseDescription();
            cells[ColIp] = net->m_strValue[KeyIp];
            cells[ColPort] = net->m_strValue[KeyRtspPort];
            cells[ColMac] = net->m_strValue[KeyMac];
            cells[ColType] = net->m_strValue[KeyDevType];
            cells[ColName] = net->m_strValue[KeyName];
            cells[kFamilyColumn] = QStringLiteral("net");
        }
        cells[kInterfaceColumn] = QString::fromStdString(interfaceName(e.arrivalInterface()));
        rows.push_back(cells);
    }
    if (opt.has("--json"))
        printJsonRows(rows, false, ColIp, ColName);
    else
        printTable(rows, {kFamilyColumn, ColIp, kInterfaceColumn, ColPort, ColMac, ColType, ColName});
    return s.errors ? kExitFailed : kExitOk;
}

/// --interface: the searches of this run go out of these interfaces only. Every name must be an
/// interface that is up and can broadcast; otherwise nothing is sent.
bool limitSearchInterfaces(const QString &list)
{
    std::vector<std::string> names;
    for (const QString &part : list.split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names.push_back(name.toStdString());
    }
    const std::vector<BroadcastInterface> usable = broadcastInterfaces();
    QStringList usableNames;
    for (const BroadcastInterface &i : usable)
        usableNames << QString::fromStdString(i.name);
    for (const std::string &name : names) {
        if (!usableNames.contains(QString::fromStdString(name))) {
            printErr(QStringLiteral("--interface: no interface %1 that is up and can broadcast (there are: %2)")
                         .arg(escapeControls(QString::fromStdString(name)),
                              usableNames.isEmpty() ? QStringLiteral("none") : usableNames.join(QStringLiteral(", "))));
            return false;
        }
    }
    if (names.empty()) {
        printErr(QStringLiteral("--interface: no interface named"));
        return false;
    }
    Settings::overrideSearchInterfaces(names);
    return true;
}

/// The password given without --password: the first line of --password-file, KESTREL_PASSWORD,
/// or a prompt on the terminal. Sets `failed` (after saying why) when a source is unusable.
std::optional<QString> passwordFromSources(const Options &opt, const QString &user, bool mayPrompt, bool &failed)
{
    failed = false;
    if (opt.hasValue("--password-file")) {
        const QString path = opt.value("--password-file");
        QString error;
        std::optional<QString> password = readPasswordFile(path, &error);
        if (!password) {
            printErr(formatString(str::CliPasswordFileUnreadable, {escapeControls(path), error}));
            failed = true;
        }
        return password;
    }
    if (const QByteArray env = qgetenv(kPasswordVariable); !env.isEmpty())
        return QString::fromLocal8Bit(env);
    if (mayPrompt && ::isatty(STDIN_FILENO)) {
        std::optional<QString> password = promptPassword(formatString(str::CliPasswordPrompt, {escapeControls(user)}));
        if (!password)
            failed = true; // end of input or an interrupt: the user gave none
        return password;
    }
    return std::nullopt;
}

/// The panel's credentials from the command line and the password sources (in the order the
/// help gives). `needPassword`: the command logs in.
bool applyCredentials(Session &s, const Options &opt, bool needPassword)
{
    if (opt.hasValue("--password") && opt.hasValue("--password-file")) {
        printErr(loadString(str::CliPasswordSourcesConflict));
        return false;
    }
    s.screen.user = opt.hasValue("--user") ? opt.value("--user") : QStringLiteral("admin");
    if (opt.hasValue("--password")) {
        s.screen.password = opt.value("--password");
    } else {
        bool failed = false;
        const std::optional<QString> password = passwordFromSources(opt, s.screen.user, needPassword, failed);
        if (failed)
            return false;
        s.screen.password = password.value_or(QString());
    }
    if (s.screen.user.size() > 30 || s.screen.password.size() > 30) {
        printErr(QStringLiteral("user name and password are limited to 30 characters"));
        return false;
    }
    if (needPassword && (s.screen.user.isEmpty() || s.screen.password.isEmpty())) {
        printErr(loadString(str::CliPasswordMissing));
        return false;
    }
    return true;
}

/// The devices a command is for: --all, or the --mac list (comma-separated, any case, with or
/// without separators). A listed MAC that no row has comes back as a row of its own (row -1).
struct Choice {
    std::vector<DeviceRow> rows;
    bool usable = false;
};

/// The --all / --mac options alone, checked before any device is reached.
bool choiceOptionsUsable(const Options &opt)
{
    if (opt.has("--all") && opt.hasValue("--mac")) {
        printErr(QStringLiteral("choose devices with either --mac LIST or --all, not both"));
        return false;
    }
    if (opt.has("--all"))
        return true;
    const QStringList items = opt.value("--mac").split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (items.isEmpty()) {
        printErr(QStringLiteral("choose devices with --mac LIST or --all"));
        return false;
    }
    // credentialKey(): a MAC in one form (twelve upper-case ASCII hex digits), empty for a text
    // that is not one.
    for (const QString &item : items) {
        if (credentialKey(item).isEmpty()) {
            printErr(QStringLiteral("not a MAC address: %1").arg(escapeControls(item.trimmed())));
            return false;
        }
    }
    return true;
}

Choice chooseRows(Session &s, const Options &opt)
{
    Choice choice;
    const std::vector<DeviceRow> rows = readRows(s.core, s.screen);
    s.screen.clearSelection();
    if (opt.has("--all")) {
        for (const DeviceRow &row : rows) {
            s.screen.select(row.row);
            choice.rows.push_back(row);
        }
        choice.usable = true;
        return choice;
    }
    const QStringList items = opt.value("--mac").split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (items.isEmpty()) {
        printErr(QStringLiteral("choose devices with --mac LIST or --all"));
        return choice;
    }
    QStringList wanted;
    QStringList given;
    for (const QString &item : items) {
        const QString key = credentialKey(item);
        if (key.isEmpty()) {
            printErr(QStringLiteral("not a MAC address: %1").arg(escapeControls(item.trimmed())));
            return choice;
        }
        if (!wanted.contains(key)) {
            wanted << key;
            given << item.trimmed();
        }
    }
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const QString &key = wanted.at(i);
        bool found = false;
        for (const DeviceRow &row : rows) {
            if (credentialKey(row.cells[ColMac]) == key) {
                s.screen.select(row.row);
                choice.rows.push_back(row);
                found = true;
            }
        }
        if (!found) {
            DeviceRow missing;
            missing.cells[ColMac] = given.at(i);
            choice.rows.push_back(missing);
        }
    }
    choice.usable = true;
    return choice;
}

/// One reported device: the row as it is now, its outcome and the result text.
struct Reported {
    DeviceRow row;
    Outcome outcome = Outcome::Failed;
    QString detail;
};

/// Prints the chosen devices with their outcomes and returns the exit status they give.
int report(const std::vector<Reported> &devices, bool json, const std::vector<int> &columns)
{
    std::vector<PrintedRow> rows;
    bool allOk = !devices.empty();
    for (const Reported &d : devices) {
        PrintedRow cells = printedRow(d.row);
        cells[kOutcomeColumn] = json ? outcomeKey(d.outcome) : outcomeText(d.outcome);
        cells[kDetailColumn] = d.detail;
        rows.push_back(cells);
        allOk = allOk && outcomeCountsAsDone(d.outcome);
    }
    if (devices.empty())
        printErr(loadString(str::CliNoDevices));
    if (json)
        printJsonRows(rows, true);
    else
        printTable(rows, columns);
    return allOk ? kExitOk : kExitFailed;
}

/// The row `r` of the list as it is now.
DeviceRow currentRow(Session &s, int r)
{
    const std::vector<DeviceRow> rows = readRows(s.core, s.screen);
    return r >= 0 && r < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(r)] : DeviceRow{};
}

int commandRefresh(const Options &opt)
{
    Session s;
    s.refresh();
    printRows(s, opt.has("--json"), {kFamilyColumn, ColIp, kInterfaceColumn, ColPort, ColMac, ColType, ColName});
    printErr(formatString(str::DeviceCount, {QString::number(s.screen.deviceCount)}));
    return s.errors ? kExitFailed : kExitOk;
}

/// Says on standard error why first-family devices stay disconnected with these credentials.
QString noteCredentialProblem(Session &s)
{
    const QString problem = sdkCredentialProblem(s.screen.user, s.screen.password);
    if (!problem.isEmpty())
        printErr(problem);
    return problem;
}

int commandStatus(const Options &opt)
{
    Session s;
    if (!applyCredentials(s, opt, true))
        return kExitUsage;
    noteCredentialProblem(s);
    s.refresh();
    s.runCommand(ID_CONNECT_ALL);
    printRows(s, opt.has("--json"), {kFamilyColumn, ColIp, ColMac, ColState, ColVersion, ColAlarm, ColStatus});
    for (const DeviceRow &row : readRows(s.core, s.screen))
        if (!row.connected)
            return kExitFailed;
    return s.screen.boxes.empty() ? kExitOk : kExitFailed;
}

int commandSetIp(const Options &opt)
{
    const auto start = parseIpv4(opt.value("--start"));
    const auto mask = opt.hasValue("--mask") ? parseIpv4(opt.value("--mask")) : std::optional<std::uint32_t>(0xFFFFFF00u);
    const auto gateway = opt.hasValue("--gateway") ? parseIpv4(opt.value("--gateway")) : std::optional<std::uint32_t>(0);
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
    const bool otherMask = *mask != 0xFFFFFF00u;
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
    s.screen.configIp = *start;
    s.screen.subnetMask = *mask;
    s.screen.gateway = *gateway;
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
    // The window's questions, in the order it asks them: the mask, then the addresses to skip.
    if (otherMask)
        s.screen.answers.push_back(Answer::Ok);
    if (!planned.assignment.clashes.empty())
        s.screen.answers.push_back(Answer::Ok);
    const qsizetype messagesBefore = s.messages.size();
    bool reached = false;
    for (const DeviceRow &row : choice.rows)
        reached = reached || row.row >= 0;
    if (reached)
        s.runCommand(ID_MODIFY_IP);
    // A message box before any device was addressed is the refusal of the input itself (by a
    // check the core makes beyond the plan's).
    if (s.messages.size() > messagesBefore) {
        printErr(formatString(str::CliAddressRefused, {s.messages.at(messagesBefore)}));
        return kExitUsage;
    }
    std::vector<Reported> devices;
    for (const DeviceRow &chosen : choice.rows) {
        Reported d;
        if (chosen.row < 0) {
            d.row = chosen;
            d.outcome = Outcome::NotFound;
            d.detail = formatString(str::CliNoSuchMac, {chosen.cells[ColMac]});
        } else {
            d.row = currentRow(s, chosen.row);
            const CommandResult result = commandResult(ID_MODIFY_IP, d.row);
            d.outcome = result.outcome;
            d.detail = result.detail;
        }
        devices.push_back(d);
    }
    return report(devices, opt.has("--json"), {kFamilyColumn, ColIp, ColMac, kOutcomeColumn, kDetailColumn});
}

struct BatchCommand {
    const char *name;
    int onId;
    int offId; ///< 0 when the command takes no on/off word
};

constexpr BatchCommand kBatchCommands[] = {
    {"sync-time", ID_SYNC_TIME, 0}, {"restore", ID_RESTORE_FACTORY, 0}, {"alarm-out", ID_ALARM_OUT_ON, ID_ALARM_OUT_OFF},
    {"talk", ID_TALK_ON, ID_TALK_OFF}, {"disk-state", ID_DISK_STATE, 0}, {"format", ID_FORMAT_DISK, 0},
    {"dhcp", ID_DHCP_ON, ID_DHCP_OFF},
};

// Set by SIGINT, SIGTERM and SIGHUP while a talk is held.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int)
{
    g_interrupted = 1;
}

/// Catches SIGINT, SIGTERM and SIGHUP for its lifetime, so that a held talk is ended properly.
class InterruptGuard {
public:
    InterruptGuard()
    {
        g_interrupted = 0;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &m_saved[i]);
    }
    ~InterruptGuard()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &m_saved[i], nullptr);
    }
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_saved[std::size(kSignals)] {};
};

/// The outcome of command `id` on every chosen device: those that were not connected when it
/// ran were passed over.
std::vector<Reported> batchOutcomes(Session &s, int id, const std::vector<DeviceRow> &chosen,
                                    const QString &credentialProblem)
{
    std::vector<Reported> devices;
    for (const DeviceRow &before : chosen) {
        Reported d;
        if (before.row < 0) {
            d.row = before;
            d.outcome = Outcome::NotFound;
            d.detail = formatString(str::CliNoSuchMac, {before.cells[ColMac]});
        } else if (!before.connected) {
            d.row = currentRow(s, before.row);
            d.outcome = Outcome::NotConnected;
            d.detail = before.kind == SdkDevice && !credentialProblem.isEmpty() ? credentialProblem
                                                                                : before.cells[ColState];
        } else {
            d.row = currentRow(s, before.row);
            const CommandResult result = commandResult(id, d.row);
            d.outcome = result.outcome;
            d.detail = result.detail;
        }
        devices.push_back(d);
    }
    return devices;
}

/// Follows a running format until the last one has ended; each change of a row's status goes
/// to standard error.
void followFormat(Session &s)
{
    std::map<std::uint64_t, QString> last;
    auto progress = [&] {
        for (const DeviceEntry &entry : s.core.table()) {
            const QString &text = entry.texts[ColStatus];
            QString &seen = last[entry.id];
            if (text != seen) {
                seen = text;
                printErr(escapeControls(entry.texts[ColMac] + QStringLiteral("  ") + text));
            }
        }
    };
    progress();
    s.screen.runUntil([&] {
        progress();
        return !s.core.format().busy();
    }, kLoopLimit);
}

/// Keeps the talks of `devices` until interrupted or `seconds` (0: no limit), then switches
/// them off. Returns false when a talk ended early or could not be switched off.
bool holdTalk(Session &s, const std::vector<Reported> &devices, int seconds, const InterruptGuard &)
{
    std::vector<DeviceRow> talking;
    for (const Reported &d : devices)
        if (d.outcome == Outcome::Ok)
            talking.push_back(d.row);
    if (talking.empty())
        return true;
    printErr(seconds > 0 ? formatString(str::CliTalkOnFor, {QString::number(seconds)})
                         : loadString(str::CliTalkOnUntilInterrupted));
    const auto deadline = seconds > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(seconds)
                                      : std::chrono::steady_clock::time_point::max();
    while (!g_interrupted && std::chrono::steady_clock::now() < deadline)
        s.screen.runUntil([] { return g_interrupted != 0; }, 100ms);

    // A first-family talk lives only as long as its connection: say so when one was lost.
    bool allHeld = true;
    {
        const std::vector<DeviceRow> now = readRows(s.core, s.screen);
        for (const DeviceRow &row : talking) {
            if (!now[static_cast<std::size_t>(row.row)].talkOn) {
                printErr(escapeControls(row.cells[ColMac] + QStringLiteral("  ") + loadString(str::CliTalkLost)));
                allHeld = false;
            }
        }
    }

    s.screen.clearSelection();
    for (const DeviceRow &row : talking) {
        s.screen.select(row.row);
        assumeTalkMayRun(s.core, row.row);
    }
    const std::vector<DeviceRow> before = readRows(s.core, s.screen);
    std::vector<DeviceRow> chosen;
    for (const DeviceRow &row : talking)
        chosen.push_back(before[static_cast<std::size_t>(row.row)]);
    s.runCommand(ID_TALK_OFF);
    bool allOff = true;
    for (const Reported &d : batchOutcomes(s, ID_TALK_OFF, chosen, QString())) {
        printErr(escapeControls(d.row.cells[ColMac] + QStringLiteral("  ") + outcomeText(d.outcome)
                                + QStringLiteral("  ") + d.detail));
        allOff = allOff && d.outcome == Outcome::Ok;
    }
    printErr(loadString(str::CliTalkEnded));
    return allOff && allHeld;
}

int commandBatch(const BatchCommand &cmd, const Options &opt)
{
    int id = cmd.onId;
    if (cmd.offId) {
        const QString word = opt.positional.value(0);
        if (word != QLatin1String("on") && word != QLatin1String("off")) {
            printErr(QStringLiteral("%1 takes on or off").arg(QLatin1String(cmd.name)));
            return kExitUsage;
        }
        id = word == QLatin1String("on") ? cmd.onId : cmd.offId;
    }
    int seconds = 0;
    if (opt.hasValue("--seconds")) {
        bool ok = false;
        seconds = opt.value("--seconds").toInt(&ok);
        if (id != ID_TALK_ON || !ok || seconds < 1 || seconds > kMaxTalkSeconds) {
            printErr(QStringLiteral("--seconds takes a whole number of seconds from 1 to %1, with talk on")
                         .arg(kMaxTalkSeconds));
            return kExitUsage;
        }
    }
    if (id == ID_RESTORE_FACTORY && !opt.has("--yes")) {
        printErr(loadString(str::CliRestoreNeedsYes));
        return kExitUsage;
    }
    if (id == ID_FORMAT_DISK && !opt.has("--yes")) {
        printErr(loadString(str::CliFormatNeedsYes));
        return kExitUsage;
    }
    Session s;
    if (!applyCredentials(s, opt, true))
        return kExitUsage;
    const QString credentialProblem = noteCredentialProblem(s);
    s.refresh();
    s.runCommand(ID_CONNECT_ALL);
    const Choice choice = chooseRows(s, opt);
    if (!choice.usable)
        return kExitUsage;
    if (id == ID_TALK_OFF) {
        // A talk started by an earlier run is not known to this process: always send the off.
        for (const DeviceRow &row : choice.rows)
            if (row.row >= 0 && row.connected)
                assumeTalkMayRun(s.core, row.row);
    }
    if (id == ID_RESTORE_FACTORY || id == ID_FORMAT_DISK)
        s.screen.answers.push_back(Answer::Ok); // --yes was given
    std::vector<DeviceRow> chosen;
    {
        // The state the command goes by is the one at the moment it runs.
        const std::vector<DeviceRow> now = readRows(s.core, s.screen);
        for (const DeviceRow &row : choice.rows)
            chosen.push_back(row.row >= 0 ? now[static_cast<std::size_t>(row.row)] : row);
    }
    std::optional<InterruptGuard> interrupts;
    if (id == ID_TALK_ON)
        interrupts.emplace();
    s.runCommand(id);
    if (id == ID_FORMAT_DISK)
        followFormat(s);
    const std::vector<Reported> devices = batchOutcomes(s, id, chosen, credentialProblem);
    int rc = report(devices, opt.has("--json"), {kFamilyColumn, ColIp, ColMac, ColState, kOutcomeColumn, kDetailColumn});
    if (id == ID_TALK_ON && !holdTalk(s, devices, seconds, *interrupts))
        rc = kExitFailed;
    return s.errors ? kExitFailed : rc;
}

/// The values the tool can judge alone, checked before anything starts: the device choice, the
/// dotted addresses and the code page.
bool inputUsable(const CommandSpec &command, const Options &opt)
{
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
    if (opt.has("--help")) {
        const CommandSpec *command = findCommand(opt.command);
        std::fputs((command ? helpOf(*command) : usage()).toLocal8Bit().constData(), stdout);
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
    if (!command) {
        printErr(QStringLiteral("unknown command %1").arg(escapeControls(opt.command)));
        printErr(usage());
        return kExitUsage;
    }
    // Only the on/off word follows a command; anything more is a mistake, not to be ignored.
    const qsizetype words = QLatin1String(command->synopsis).contains(QLatin1String(" on|off")) ? 1 : 0;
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
    for (const CommandSpec &c : kCommandSpecs)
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
    if (const std::optional<int> rc = runWithoutDevices(args))
        return *rc;
    Options opt;
    QString error;
    parse(args, opt, error);
    if (opt.hasValue("--codepage"))
        setCodePageOverride(opt.value("--codepage").toUtf8());
    if (opt.hasValue("--interface") && !limitSearchInterfaces(opt.value("--interface")))
        return kExitUsage;
    if (opt.command == QLatin1String("search"))
        return commandSearch(opt);
    if (opt.command == QLatin1String("refresh"))
        return commandRefresh(opt);
    if (opt.command == QLatin1String("status"))
        return commandStatus(opt);
    if (opt.command == QLatin1String("set-ip"))
        return commandSetIp(opt);
    for (const BatchCommand &cmd : kBatchCommands)
        if (opt.command == QLatin1String(cmd.name))
            return commandBatch(cmd, opt);
    printErr(QStringLiteral("unknown command %1").arg(escapeControls(opt.command)));
    printErr(usage());
    return kExitUsage;
}

} // namespace kestrel::cli

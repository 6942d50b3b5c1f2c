#include "cli/cli_commands.h"

#include "broadcast/packet_codec.h"
#include "netprotocol/net_device_data.h"
#include "platform/codepage.h"
#include "platform/string_table.h"
#include "platform/timing.h"
#include "sdk/qz_device_data.h"
#include "view/headless_screen.h"
#include "view/view_core.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cstdio>
#include <functional>
#include <map>

namespace kestrel::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoopLimit = std::chrono::hours(1);

const char *const kJsonKeys[ColumnCount] = {"ip",      "port",  "mac",  "type", "name",  "state",
                                            "version", "alarm", "disk", "dhcp", "status"};

struct Options {
    QString command;
    QStringList positional;
    std::map<QString, QString> values;
    QSet<QString> flags;

    bool has(const QString &flag) const { return flags.contains(flag); }
    QString value(const QString &name) const
    {
        const auto it = values.find(name);
        return it == values.end() ? QString() : it->second;
    }
};

void printErr(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

void printOut(const QString &text)
{
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

bool parse(const QStringList &args, Options &opt, QString &error)
{
    static const QSet<QString> kValueOptions = {"--user", "--password", "--mac",     "--start",
                                                "--mask", "--gateway",  "--codepage"};
    static const QSet<QString> kFlags = {"--json", "--all", "--yes", "--help"};
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (kValueOptions.contains(a)) {
            if (i + 1 >= args.size()) {
                error = QStringLiteral("option %1 needs a value").arg(a);
                return false;
            }
            opt.values[a] = args[++i];
        } else if (kFlags.contains(a)) {
            opt.flags.insert(a);
        } else if (a.startsWith(QLatin1String("--"))) {
            error = QStringLiteral("unknown option %1").arg(a);
            return false;
        } else if (opt.command.isEmpty()) {
            opt.command = a;
        } else {
            opt.positional << a;
        }
    }
    return true;
}

QString usage()
{
    return QStringLiteral(
        "usage: kestrel-cli COMMAND [options]\n"
        "  search                      one search of both families; raw results\n"
        "  refresh                     a refresh as the window does it (filtered, de-duplicated)\n"
        "  status                      refresh, connect every device, print state/version/alarms\n"
        "  set-ip --start A [--mask M] [--gateway G]   new addresses in sequence (--yes if the mask\n"
        "                              is not 255.255.255.0)\n"
        "  sync-time | restore --yes | alarm-out on|off | talk on|off | disk-state | format | dhcp on|off\n"
        "options: --user U --password P (login), --mac LIST | --all (devices), --json,\n"
        "         --codepage NAME (device text code page)\n");
}

class Session {
public:
    Session()
    {
        screen.attach(&core);
        screen.onBox = [this](const HeadlessScreen::Box &box) {
            printErr(box.text);
            if (box.icon == MessageIcon::Error)
                ++errors;
        };
    }
    ~Session() { core.windowDestroyed(); }

    /// A full refresh: both searches and the intake.
    bool refresh()
    {
        const int before = core.m_intakeCount;
        core.initialUpdate();
        return screen.runUntil([&] { return core.m_intakeCount > before; }, kLoopLimit);
    }

    /// Both searches without the intake: the raw entries.
    bool searchOnly()
    {
        core.SearchBothFamilies();
        return screen.runUntil([&] { return core.NetSearchDoneFlag.load() != 0; }, kLoopLimit);
    }

    void runCommand(int id)
    {
        core.onCommand(id);
        screen.pump();
    }

    HeadlessScreen screen;
    ViewCore core{screen};
    int errors = 0;
};

QJsonObject rowJson(const HeadlessScreen &screen, int row, const QString &family)
{
    QJsonObject o;
    o.insert(QStringLiteral("family"), family);
    for (int c = 0; c < ColumnCount; ++c)
        o.insert(QLatin1String(kJsonKeys[c]), screen.listText(row, c));
    return o;
}

QString familyOf(const ViewCore &core, int row)
{
    int i = 0;
    for (const DeviceEntry &e : core.m_table) {
        if (i++ == row)
            return e.kind == SdkDevice ? QStringLiteral("sdk") : QStringLiteral("net");
    }
    return {};
}

void printTable(const std::vector<std::array<QString, ColumnCount + 1>> &rows, const std::vector<int> &columns)
{
    std::vector<qsizetype> widths(columns.size(), 0);
    auto titleOf = [](int c) { return c < ColumnCount ? loadString(columnTitleId(c)) : QStringLiteral("family"); };
    for (std::size_t k = 0; k < columns.size(); ++k)
        widths[k] = titleOf(columns[k]).size();
    for (const auto &r : rows)
        for (std::size_t k = 0; k < columns.size(); ++k)
            widths[k] = std::max(widths[k], r[static_cast<std::size_t>(columns[k])].size());
    auto line = [&](const std::function<QString(int)> &cell) {
        QString out;
        for (std::size_t k = 0; k < columns.size(); ++k)
            out += cell(columns[k]).leftJustified(widths[k] + 2);
        printOut(out.trimmed());
    };
    line(titleOf);
    for (const auto &r : rows)
        line([&](int c) { return r[static_cast<std::size_t>(c)]; });
}

void printRows(Session &s, bool json, const std::vector<int> &columns)
{
    std::vector<std::array<QString, ColumnCount + 1>> rows;
    QJsonArray array;
    for (int r = 0; r < s.screen.listRowCount(); ++r) {
        std::array<QString, ColumnCount + 1> cells;
        for (int c = 0; c < ColumnCount; ++c)
            cells[static_cast<std::size_t>(c)] = s.screen.listText(r, c);
        cells[ColumnCount] = familyOf(s.core, r);
        rows.push_back(cells);
        array.append(rowJson(s.screen, r, cells[ColumnCount]));
    }
    if (json)
        printOut(QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented)));
    else
        printTable(rows, columns);
}

// Raw search results: SDK replies as received, net-protocol descriptions as parsed.
int commandSearch(const Options &opt)
{
    Session s;
    s.searchOnly();
    std::vector<std::array<QString, ColumnCount + 1>> rows;
    QJsonArray array;
    for (const DeviceEntry &e : s.core.m_table) {
        std::array<QString, ColumnCount + 1> cells;
        if (const CQZDeviceData *sdk = e.sdk()) {
            cells[ColIp] = replyAddressText(sdk->m_reply);
            cells[ColPort] = replyPortText(sdk->m_reply);
            cells[ColMac] = replyMacText(sdk->m_reply);
            cells[ColType] = replyDeviceTypeText(sdk->m_reply);
            cells[ColName] = replyDeviceName(sdk->m_reply);
            cells[ColumnCount] = QStringLiteral("sdk");
        } else if (CNetDeviceData *net = e.net()) {
            net->ParseDescription();
            cells[ColIp] = net->m_strValue[KeyIp];
            cells[ColPort] = net->m_strValue[KeyRtspPort];
            cells[ColMac] = net->m_strValue[KeyMac];
            cells[ColType] = net->m_strValue[KeyDevType];
            cells[ColName] = net->m_strValue[KeyName];
            cells[ColumnCount] = QStringLiteral("net");
        }
        QJsonObject o;
        o.insert(QStringLiteral("family"), cells[ColumnCount]);
        for (int c = ColIp; c <= ColName; ++c)
            o.insert(QLatin1String(kJsonKeys[c]), cells[static_cast<std::size_t>(c)]);
        array.append(o);
        rows.push_back(cells);
    }
    if (opt.has("--json"))
        printOut(QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented)));
    else
        printTable(rows, {ColumnCount, ColIp, ColPort, ColMac, ColType, ColName});
    return s.errors ? 1 : 0;
}

bool applyCredentials(Session &s, const Options &opt)
{
    s.screen.user = opt.values.count("--user") ? opt.value("--user") : QStringLiteral("admin");
    s.screen.password = opt.value("--password");
    if (s.screen.user.size() > 30 || s.screen.password.size() > 30) {
        printErr(QStringLiteral("user name and password are limited to 30 characters"));
        return false;
    }
    return true;
}

/// Selects the rows named by --mac (comma-separated, case-insensitive) or every row with --all.
bool selectRows(Session &s, const Options &opt)
{
    if (opt.has("--all")) {
        s.screen.listSelectAll();
        return true;
    }
    const QString list = opt.value("--mac");
    if (list.isEmpty()) {
        printErr(QStringLiteral("choose devices with --mac LIST or --all"));
        return false;
    }
    QSet<QString> wanted;
    for (const QString &m : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        wanted.insert(m.trimmed().toUpper());
    QSet<QString> found;
    for (int r = 0; r < s.screen.listRowCount(); ++r) {
        const QString mac = s.screen.listText(r, ColMac).trimmed().toUpper();
        if (wanted.contains(mac)) {
            s.screen.select(r);
            found.insert(mac);
        }
    }
    for (const QString &m : wanted)
        if (!found.contains(m))
            printErr(QStringLiteral("no device with MAC %1").arg(m));
    return found.size() == wanted.size();
}

int commandRefresh(const Options &opt)
{
    Session s;
    s.refresh();
    printRows(s, opt.has("--json"), {ColumnCount, ColIp, ColPort, ColMac, ColType, ColName});
    printErr(formatString(str::DeviceCount, {QString::number(s.screen.deviceCount)}));
    return s.errors ? 1 : 0;
}

int commandStatus(const Options &opt)
{
    Session s;
    if (!applyCredentials(s, opt))
        return 2;
    s.refresh();
    s.runCommand(ID_CONNECT_ALL);
    printRows(s, opt.has("--json"), {ColumnCount, ColIp, ColMac, ColState, ColVersion, ColAlarm});
    const QString connected = loadString(str::Connected);
    for (int r = 0; r < s.screen.listRowCount(); ++r)
        if (s.screen.listText(r, ColState) != connected)
            return 1;
    return s.screen.boxes.empty() ? 0 : 1;
}

int commandSetIp(const Options &opt)
{
    const auto start = parseIpv4(opt.value("--start"));
    const auto mask = opt.values.count("--mask") ? parseIpv4(opt.value("--mask")) : std::optional<std::uint32_t>(0xFFFFFF00u);
    const auto gateway = opt.values.count("--gateway") ? parseIpv4(opt.value("--gateway")) : std::optional<std::uint32_t>(0);
    if (!start || !mask || !gateway) {
        printErr(QStringLiteral("--start, --mask and --gateway take dotted IPv4 addresses"));
        return 2;
    }
    Session s;
    if (!applyCredentials(s, opt))
        return 2;
    s.refresh();
    if (!selectRows(s, opt))
        return 2;
    s.screen.configIp = *start;
    s.screen.subnetMask = *mask;
    s.screen.gateway = *gateway;
    if (opt.has("--yes"))
        s.screen.answers.push_back(Answer::Ok);
    const std::size_t boxesBefore = s.screen.boxes.size();
    s.runCommand(ID_MODIFY_IP);
    printRows(s, opt.has("--json"), {ColumnCount, ColIp, ColMac, ColStatus});
    return s.screen.boxes.size() > boxesBefore && !opt.has("--yes") ? 1 : 0;
}

struct BatchCommand {
    const char *name;
    int onId;
    int offId; ///< 0 when the command takes no on/off word
    int column;
};

constexpr BatchCommand kBatchCommands[] = {
    {"sync-time", ID_SYNC_TIME, 0, ColStatus},          {"restore", ID_RESTORE_FACTORY, 0, ColStatus},
    {"alarm-out", ID_ALARM_OUT_ON, ID_ALARM_OUT_OFF, ColStatus}, {"talk", ID_TALK_ON, ID_TALK_OFF, ColStatus},
    {"disk-state", ID_DISK_STATE, 0, ColDisk},          {"format", ID_FORMAT_DISK, 0, ColStatus},
    {"dhcp", ID_DHCP_ON, ID_DHCP_OFF, ColStatus},
};

int commandBatch(const BatchCommand &cmd, const Options &opt)
{
    int id = cmd.onId;
    if (cmd.offId) {
        const QString word = opt.positional.value(0);
        if (word != QLatin1String("on") && word != QLatin1String("off")) {
            printErr(QStringLiteral("%1 takes on or off").arg(QLatin1String(cmd.name)));
            return 2;
        }
        id = word == QLatin1String("on") ? cmd.onId : cmd.offId;
    }
    if (id == ID_RESTORE_FACTORY && !opt.has("--yes")) {
        printErr(QStringLiteral("restore needs --yes"));
        return 2;
    }
    Session s;
    if (!applyCredentials(s, opt))
        return 2;
    s.refresh();
    s.runCommand(ID_CONNECT_ALL);
    if (!selectRows(s, opt))
        return 2;
    if (id == ID_RESTORE_FACTORY)
        s.screen.answers.push_back(Answer::Ok);
    s.runCommand(id);
    if (id == ID_FORMAT_DISK) {
        // Show every change of a row's progress until the last format has ended.
        std::vector<QString> last(static_cast<std::size_t>(s.screen.listRowCount()));
        auto report = [&] {
            for (int r = 0; r < s.screen.listRowCount(); ++r) {
                const QString text = s.screen.listText(r, ColStatus);
                if (text != last[static_cast<std::size_t>(r)]) {
                    last[static_cast<std::size_t>(r)] = text;
                    printOut(s.screen.listText(r, ColMac) + QStringLiteral("  ") + text);
                }
            }
        };
        report();
        s.screen.runUntil([&] {
            report();
            return s.core.m_formatBusy == 0;
        }, kLoopLimit);
    }
    printRows(s, opt.has("--json"), {ColumnCount, ColIp, ColMac, ColState, cmd.column});
    return s.errors ? 1 : 0;
}

} // namespace

int run(const QStringList &args)
{
    applyTimingFromEnvironment();
    Options opt;
    QString error;
    if (!parse(args, opt, error)) {
        printErr(error);
        printErr(usage());
        return 2;
    }
    if (opt.command.isEmpty() || opt.has("--help")) {
        printErr(usage());
        return opt.command.isEmpty() ? 2 : 0;
    }
    if (opt.values.count("--codepage"))
        setCodePageOverride(opt.value("--codepage").toLatin1());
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
    printErr(QStringLiteral("unknown command %1").arg(opt.command));
    printErr(usage());
    return 2;
}

} // namespace kestrel::cli

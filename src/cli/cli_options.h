#pragma once
// The grammar of kestrel-cli's command line: the options and commands it knows, the parse of a
// command line into Options, and the help texts, all made from the same two tables.

#include <QSet>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <map>
#include <span>

namespace kestrel::cli {

/// A parsed command line: the command, the words after it, and the options given ("--name").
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

/// An option of the command line. `valueName`: the placeholder of its value in the help, null
/// for a flag.
struct OptionSpec {
    const char *name;
    char shortName; ///< 0 when the option has only its long name
    const char *valueName;
    const char *help;
};

/// A command: its usage line, what it does, and the options it takes besides --help.
struct CommandSpec {
    const char *name;
    const char *synopsis;
    const char *description;
    std::initializer_list<const char *> options;
};

/// Every command, in the order of the help.
std::span<const CommandSpec> knownCommands();

/// The command called `name`; null for an unknown one.
const CommandSpec *findCommand(const QString &name);

/// The options `command` takes besides --help, without their dashes: its own list, with
/// --password-file wherever --password is taken.
QStringList optionNamesOf(const CommandSpec &command);

/// True when `command` is followed by an on/off word.
bool takesOnOff(const CommandSpec &command);

/// Parses `args` (without the program name) into `opt`. False, with the message naming the
/// option at fault in `error`, for a command line the parser refuses.
bool parse(const QStringList &args, Options &opt, QString &error);

/// The general usage: every command, the common options, the password sources, exit statuses.
QString usage();

/// The help of one command: its usage line, description and options.
QString helpOf(const CommandSpec &command);

} // namespace kestrel::cli

#pragma once
// kestrel-cli: the device view's core on a headless screen. Each command runs the same core
// operations as the window and prints the rows as the window would show them.

#include <QStringList>

#include <optional>

namespace kestrel::cli {

/// Exit statuses of the tool.
inline constexpr int kExitOk = 0;           ///< every chosen device did what was asked
inline constexpr int kExitFailed = 1;       ///< a device failed, was not connected or not found
inline constexpr int kExitUsage = 2;        ///< bad command line or refused input
inline constexpr int kExitStartFailed = 3;  ///< the device libraries did not start

/// Runs one command line (without the program name). Returns the process exit status.
int run(const QStringList &args);

/// Answers what needs no device library: --help, --version and a command line that cannot run
/// (the error goes to standard error). Returns the exit status then, nothing when the command
/// is to run.
std::optional<int> runWithoutDevices(const QStringList &args);

/// The commands, in the order of the help.
QStringList commandNames();

/// The options `command` takes, as typed ("--mac"), with --help; empty for an unknown command.
QStringList commandOptions(const QString &command);

/// The help text of `command`; the general usage for an unknown one.
QString commandHelp(const QString &command);

} // namespace kestrel::cli

#pragma once
// kestrel-cli: the device view's core on a headless screen. Each command runs the same core
// operations as the window and prints the rows as the window would show them.

#include <QStringList>

namespace kestrel::cli {

/// Exit statuses of the tool.
inline constexpr int kExitOk = 0;           ///< every chosen device did what was asked
inline constexpr int kExitFailed = 1;       ///< a device failed, was not connected or not found
inline constexpr int kExitUsage = 2;        ///< bad command line or refused input
inline constexpr int kExitStartFailed = 3;  ///< the device libraries did not start

/// Runs one command line (without the program name). Returns the process exit status.
int run(const QStringList &args);

} // namespace kestrel::cli

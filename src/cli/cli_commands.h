#pragma once
// kestrel-cli: the device view's core on a headless screen. Each command runs the same core
// operations as the window and prints the rows as the window would show them.

#include <QStringList>

namespace kestrel::cli {

/// Runs one command line (without the program name). Returns the process exit code.
int run(const QStringList &args);

} // namespace kestrel::cli

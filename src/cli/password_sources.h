#pragma once
// Where kestrel-cli takes a password from besides --password, which every user on the machine
// can read in the process list: a file's first line, the environment, or the terminal.

#include <QString>

#include <optional>

namespace kestrel::cli {

/// The environment variable that holds the password.
inline constexpr char kPasswordVariable[] = "KESTREL_PASSWORD";

/// The first line of the file at `path`, without its line end ("\n" or "\r\n"). Nothing, with
/// the reason in `error`, when the file cannot be read, is not a regular file (a FIFO or a
/// device is never waited on), or its first line is empty or holds a NUL byte. At most 4 KiB
/// are read: a password file is one short line.
std::optional<QString> readPasswordFile(const QString &path, QString *error);

/// Asks on standard error with `prompt` and reads one line from the terminal on standard input
/// with echo off; the terminal's settings come back also when SIGINT, SIGTERM, SIGHUP or SIGQUIT
/// end the process meanwhile. Nothing at the end of input.
std::optional<QString> promptPassword(const QString &prompt);

} // namespace kestrel::cli

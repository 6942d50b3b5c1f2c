#pragma once
// Crash reports: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT a text report is written into a
// folder, then the signal is raised again with its default action so the process still ends
// (and the exit status still names the signal).
//
// The report holds the signal number and name, the fault address, the thread id and name, the
// registers, a backtrace and the memory map. It holds no heap or stack contents, so no password
// or session data can end up in it. The file is named after the local time of the crash,
// "YYYY-MM-DD hh-mm-ss-mmm.dmp", created with mode 0600; a second crash in the same millisecond
// replaces it.
//
// Everything the handler needs is prepared by installCrashHandler(): the folder, opened once
// (the report is created relative to it, so the folder cannot be swapped for a link later), the
// local-time offsets (localtime_r is not async-signal-safe), an alternate signal stack so a
// stack overflow can still be reported, and the unwinder (backtrace() loads it on first use).
// The alternate stack belongs to the installing thread; a stack overflow on another thread
// ends the process without a report.

#include <QString>

namespace kestrel {

/// Creates `dir` (and missing parents, mode 0700), opens it and installs the handlers. Call once
/// at start-up on the main thread; a later call replaces the folder. False when the folder
/// cannot be created, is a symbolic link, is not owned by this user or can be written by others
/// (reports hold addresses and registers; nobody else may read, replace or plant them), or a
/// handler cannot be installed; `reason` then says why, naming the folder.
bool installCrashHandler(const QString &dir, QString *reason = nullptr);

/// File name of a report written at the given local time ("2024-03-07 09-05-03-007.dmp").
QString crashFileName(int year, int month, int day, int hour, int minute, int second, int millisecond);

} // namespace kestrel

/*
 * Tests the file name format, the folders that installation refuses, and real crashes. A crash
 * ends the process, so those tests fork: the child installs the handler and crashes, while the
 * parent waits, checks the signal that ended it and then inspects the files left behind. Calls
 * made in the test process itself are ones that must be refused, so its own signal handling stays
 * as it was. Children that do not reach the crash leave with a distinct exit code.
 */
#include "platform/crash_report.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks the fixed field widths, which make names sort by time, through the same formatter that
// the handler uses.
TEST(CrashFileName, LocalTimeFieldsZeroPadded)
{
    struct Row {
        const char *name;
        int year, month, day, hour, minute, second, millisecond;
        const char *expected;
    };
    const Row rows[] = {
        {"single_digits_padded", 2024, 3, 7, 9, 5, 3, 7, "2024-03-07 09-05-03-007.dmp"},
        {"largest_values", 1999, 12, 31, 23, 59, 59, 999, "1999-12-31 23-59-59-999.dmp"},
        {"midnight_new_year", 2000, 1, 1, 0, 0, 0, 0, "2000-01-01 00-00-00-000.dmp"},
        {"two_digit_millisecond", 2031, 10, 15, 12, 30, 45, 42, "2031-10-15 12-30-45-042.dmp"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kestrel::crashFileName(row.year, row.month, row.day, row.hour, row.minute, row.second,
                                         row.millisecond)
                      .toStdString(),
                  row.expected);
    }
}

TEST(CrashHandler, RefusesFolderThatCannotBeCreated)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    QFile blocker(tmp.filePath(QStringLiteral("plain-file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // mkdir on the plain file gives EEXIST, which is tolerated, but creating a folder below it
    // then fails. Both calls leave out the reason, so they also cover refusing with a null
    // pointer.
    EXPECT_FALSE(kestrel::installCrashHandler(blocker.fileName() + QStringLiteral("/crashes")));
    EXPECT_FALSE(kestrel::installCrashHandler(QString()));
}

TEST(CrashHandler, RefusesFolderOthersCouldWriteOrThatIsNotOurs)
{
    // Reports hold registers and stack addresses: another user must not be able to read,
    // replace or plant them.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    struct Case {
        const char *name;
        mode_t mode;
        // Gives the folder another owner while its mode stays private, so that the owner check
        // alone can refuse it.
        bool otherOwner;
    };
    const Case cases[] = {
        {"writable_by_others", 0777, false},
        {"writable_by_group", 0770, false},
        {"owned_by_someone_else", 0700, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0)
            continue; // only root can give a folder away
        const QByteArray path = QFile::encodeName(tmp.filePath(QString::fromLatin1(c.name)));
        ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
        // The mode given to mkdir is reduced by the umask, which would usually remove the write
        // bits under test; chmod sets them exactly.
        ASSERT_EQ(::chmod(path.constData(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
        }
        QString reason;
        EXPECT_FALSE(kestrel::installCrashHandler(QFile::decodeName(path), &reason));
        EXPECT_TRUE(reason.contains(QFile::decodeName(path))) << reason.toStdString();
    }
    // A folder it creates itself is private and accepted (checked in a child, which keeps the
    // handlers to itself).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so its copy of the temporary folder object is not destroyed
    // and does not delete the tree that the parent still uses.
    if (child == 0) {
        QString reason;
        const bool ok = kestrel::installCrashHandler(tmp.filePath(QStringLiteral("fresh/crashes")), &reason);
        struct stat st {};
        // Both "fresh" and "crashes" are missing beforehand, so this also covers creating a
        // parent.
        const bool privateDir = ::stat(QFile::encodeName(tmp.filePath(QStringLiteral("fresh/crashes"))).constData(), &st) == 0
            && (st.st_mode & 0777) == 0700;
        ::_exit(ok && reason.isEmpty() && privateDir ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

enum class Fault { NullDereference, Abort, StackOverflow, Trap, RaisedBus, RaisedFpe };

// Being volatile, it must be read at run time, so the compiler cannot treat the recursion as
// endless and change it.
volatile bool g_neverTrue = false;

__attribute__((noinline)) int recurse(int depth)
{
    // Uses up the stack by at least 512 bytes a call; volatile keeps the array from being
    // optimised away.
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (g_neverTrue)
        return frame[0];
    // Adding to the result after the call keeps this from being a tail call, which could be turned
    // into a loop that does not grow the stack.
    return recurse(depth + 1) + frame[0];
}

// The null store must reach the processor even in sanitizer builds, which would otherwise
// report it themselves and exit.
__attribute__((noinline, no_sanitize("undefined"))) void storeThrough(volatile int *p)
{
    *p = 42;
}

// Runs in the forked child: installs the handler with the given time zone, keeps a secret on
// the heap and crashes. Exit codes 2 and 3 say that it did not get as far as crashing.
[[noreturn]] void crashInChild(const QString &dir, const char *tz, Fault fault)
{
    // Keeps the deliberate crashes from leaving core files behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Has to come before installation, because the handler's table of UTC offsets is built there.
    setenv("TZ", tz, 1);
    if (!kestrel::installCrashHandler(dir))
        _exit(2);
    auto *secret = new std::string("password=hunter2-must-not-leak");
    // Tells the compiler that the pointer and the memory behind it are used, so the string really
    // exists on the heap at the time of the crash.
    asm volatile("" : : "r"(secret) : "memory");
    switch (fault) {
    case Fault::NullDereference: {
        // The pointer itself is volatile as well, so the compiler cannot see that it is null and
        // drop or replace the store.
        volatile int *volatile p = nullptr;
        storeThrough(p);
        break;
    }
    case Fault::Abort:
        std::abort();
    case Fault::StackOverflow:
        recurse(0);
        break;
    case Fault::Trap:
        __builtin_trap();
    case Fault::RaisedBus:
        raise(SIGBUS);
        break;
    case Fault::RaisedFpe:
        raise(SIGFPE);
        break;
    }
    // Reached if a fault is survived, for example when raise() returns and the signal did not end
    // the process.
    _exit(3);
}

// The local time of now in `tz`, as seconds of a naive calendar (for comparing with a name).
long long localNowIn(const char *tz)
{
    const char *saved = getenv("TZ");
    // Copied because the setenv() call below may invalidate the string that getenv() returned.
    const std::string savedValue = saved ? saved : "";
    setenv("TZ", tz, 1);
    tzset();
    const time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    if (saved)
        setenv("TZ", savedValue.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // timegm() reads the local fields as if they were UTC. With "IST-5:30" at 12:00 UTC they say
    // 17:30, so the result is 19800 above the real time.
    return static_cast<long long>(timegm(&parts));
}

TEST(CrashHandler, WritesOneReportAndEndsWithTheSignal)
{
    struct Row {
        const char *name;
        Fault fault;
        int signal;
        const char *signalText;
        // In POSIX zone strings the sign is reversed: "IST-5:30" lies east, at UTC+05:30, and
        // "XST+3" lies west, at UTC-03:00. Together the rows cover both signs, a half hour and
        // daylight saving in both hemispheres.
        const char *tz;
        const char *faultAddress; ///< nullptr: any
    };
    const Row rows[] = {
        {"null_dereference", Fault::NullDereference, SIGSEGV, "SIGSEGV", "UTC0", "fault address: 0x0000000000000000\n"},
        {"abort", Fault::Abort, SIGABRT, "SIGABRT", "IST-5:30", nullptr},
        {"stack_overflow", Fault::StackOverflow, SIGSEGV, "SIGSEGV", "XST+3", nullptr},
        {"illegal_instruction", Fault::Trap, SIGILL, "SIGILL", "CET-1CEST,M3.5.0,M10.5.0/3", nullptr},
        {"bus_error", Fault::RaisedBus, SIGBUS, "SIGBUS", "NZST-12NZDT,M9.5.0,M4.1.0/3", nullptr},
        {"floating_point", Fault::RaisedFpe, SIGFPE, "SIGFPE", "UTC0", nullptr},
    };
    const QRegularExpression namePattern(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2})-(\\d{2})-(\\d{2})-(\\d{3})\\.dmp$"));

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        // Three levels are missing, so installation has to create the whole chain.
        const QString dir = tmp.filePath(QStringLiteral("state/kestrel/crashes"));

        // Empties the stdio buffers, so the child does not inherit pending output that could
        // appear twice.
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            crashInChild(dir, row.tz, row.fault);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Ending by signal shows that the handler passed the crash on instead of swallowing it.
        // Exit code 2 means that installation was refused, 3 that the fault did not end the child.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), row.signal);

        struct stat dirStat {};
        ASSERT_EQ(stat(QFile::encodeName(dir).constData(), &dirStat), 0);
        EXPECT_EQ(dirStat.st_mode & 0777, 0700u);

        // Hidden and special files are listed too, so a stray file of another kind also breaks the
        // count of one.
        const QStringList files = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(',')).toStdString();
        const QString fileName = files.front();
        const QRegularExpressionMatch m = namePattern.match(fileName);
        ASSERT_TRUE(m.hasMatch()) << fileName.toStdString();

        // struct tm counts years from 1900 and months from 0, unlike the file name.
        tm named{};
        named.tm_year = m.captured(1).toInt() - 1900;
        named.tm_mon = m.captured(2).toInt() - 1;
        named.tm_mday = m.captured(3).toInt();
        named.tm_hour = m.captured(4).toInt();
        named.tm_min = m.captured(5).toInt();
        named.tm_sec = m.captured(6).toInt();
        const long long namedSeconds = static_cast<long long>(timegm(&named));
        // The minute allows for the time between the crash and this check. A wrong offset is still
        // noticed, since the zones used here differ from UTC by hours.
        EXPECT_LE(std::llabs(namedSeconds - localNowIn(row.tz)), 60) << fileName.toStdString();

        const QString path = QDir(dir).filePath(fileName);
        struct stat fileStat {};
        ASSERT_EQ(stat(QFile::encodeName(path).constData(), &fileStat), 0);
        EXPECT_EQ(fileStat.st_mode & 0777, 0600u);

        QFile report(path);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        const QByteArray text = report.readAll();
        EXPECT_TRUE(text.contains(QByteArray("signal: ") + QByteArray::number(row.signal) + ' ' + row.signalText))
            << text.left(400).toStdString();
        // Just the null store has a known address. Signals sent by raise() or abort() come from no
        // memory access, so for them the label and prefix are enough.
        EXPECT_TRUE(text.contains(row.faultAddress ? row.faultAddress : "fault address: 0x"));
        EXPECT_TRUE(text.contains("thread: "));
        EXPECT_TRUE(text.contains("registers:\n"));
        EXPECT_TRUE(text.contains("backtrace:\n"));
        EXPECT_TRUE(text.contains("memory map:\n"));
        // The stack is listed near the end of the map, so finding it shows that copying went on
        // past the first read.
        EXPECT_TRUE(text.contains("[stack]")) << "memory map not copied";
        EXPECT_FALSE(text.contains("hunter2"));
    }
}

// The folder checked at start is the one written into: swapping it for a symbolic link later
// (possible for whoever owns its parent) does not send the report where the link points.
TEST(CrashHandler, WritesIntoTheFolderCheckedAtStartEvenWhenItIsSwapped)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QByteArray folder = QFile::encodeName(tmp.filePath(QStringLiteral("crashes")));
    const QByteArray moved = QFile::encodeName(tmp.filePath(QStringLiteral("moved")));
    const QByteArray elsewhere = QFile::encodeName(tmp.filePath(QStringLiteral("elsewhere")));
    // The link's target has to exist, or a report sent through the link could not be created and
    // the emptiness check below would prove nothing.
    ASSERT_EQ(::mkdir(elsewhere.constData(), 0700), 0);

    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (!kestrel::installCrashHandler(QFile::decodeName(folder)))
            _exit(2);
        // Swaps the folder after installation. The handler's open descriptor stays with the
        // renamed folder, so the report should turn up under "moved".
        if (::rename(folder.constData(), moved.constData()) != 0 || ::symlink(elsewhere.constData(), folder.constData()) != 0)
            _exit(3);
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const QDir::Filters files = QDir::Files | QDir::Hidden | QDir::System;
    EXPECT_TRUE(QDir(QFile::decodeName(elsewhere)).entryList(files).isEmpty()) << "followed the swapped-in link";
    // The count of one rules out that the other folder is empty merely because no report was
    // written.
    EXPECT_EQ(QDir(QFile::decodeName(moved)).entryList(files).size(), 1);
}

// A symbolic link given as the folder itself is refused, even one to a private folder.
TEST(CrashHandler, RefusesASymbolicLinkAsTheFolder)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QByteArray target = QFile::encodeName(tmp.filePath(QStringLiteral("target")));
    const QByteArray link = QFile::encodeName(tmp.filePath(QStringLiteral("link")));
    // The target is private and owned by this user, so being reached through a link is the one
    // reason left to refuse it.
    ASSERT_EQ(::mkdir(target.constData(), 0700), 0);
    ASSERT_EQ(::symlink(target.constData(), link.constData()), 0);
    QString reason;
    EXPECT_FALSE(kestrel::installCrashHandler(QFile::decodeName(link), &reason));
    // The message has to name the link that was passed in, not the folder it points to.
    EXPECT_TRUE(reason.contains(QFile::decodeName(link))) << reason.toStdString();
}

} // namespace

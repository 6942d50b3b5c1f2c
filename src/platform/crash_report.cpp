/*
 * Writes a text report when the process gets a fatal signal, then lets the signal's default action
 * end it. The work is split in two: installCrashHandler() runs in normal context, checks the
 * folder, fills g_state and g_dirFd, and registers the handler last; crashHandler() later runs in
 * signal context and reads what was prepared. The handler claims g_reportingThread, then
 * writeReport() names the file from localNow(), sends the fields through a ReportWriter and closes
 * the file before the signal is raised again. crashFileName() offers the same name formatting to
 * ordinary code.
 */
#include "platform/crash_report.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// Everything reachable from crashHandler() must be async-signal-safe: no allocation, no stdio,
// no locks, no locale or time-zone lookups. It uses only the state prepared by
// installCrashHandler(), its own stack buffers, and open/openat/read/write/close/fchmod,
// clock_gettime, syscall(gettid), sigaction and raise. backtrace() is safe once libgcc is
// loaded, which installCrashHandler() forces.

namespace kestrel {
namespace {

// A signal added here also needs a case in signalName(), or its report says "unknown".
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kFileNameMax = 96;
// Has to hold the whole handler call chain, including three 1024-byte areas on 64-bit (the
// writer's buffer, the read buffer, 128 frame pointers) and whatever the unwinder needs.
constexpr std::size_t kAltStackSize = 128 * 1024;
constexpr int kMaxFrames = 128;

// Local time in the handler comes from a table of UTC offsets prepared at install time: the
// offset in force then, and every change (daylight saving) found in the next kOffsetHorizon.
struct OffsetChange {
    // First second at which the offset applies; entries are in ascending order, which offsetAt()
    // relies on to stop early.
    time_t fromUtc;
    // Added to UTC to get local time, so it is negative west of Greenwich.
    long offsetSeconds;
};
constexpr std::size_t kMaxOffsetChanges = 32;
// 400 days in hourly steps makes captureOffsets() probe up to 9600 times. A process that runs
// longer keeps the last offset found.
constexpr time_t kOffsetHorizon = 400L * 24 * 3600;

struct HandlerState {
    OffsetChange offsets[kMaxOffsetChanges] = {};
    std::size_t offsetCount = 0;
};

HandlerState g_state;
// The report folder, opened and checked once by installCrashHandler(): the report is created
// relative to it, so a folder swapped for a symbolic link afterwards is not followed.
std::atomic<int> g_dirFd{-1};
// An atomic that is not lock-free may take a hidden lock, and a handler that interrupted the
// lock's holder would then wait for ever.
static_assert(std::atomic<int>::is_always_lock_free);
alignas(16) char g_altStack[kAltStackSize];
bool g_altStackInstalled = false;
// Thread writing the report; a second crashing thread waits for it to end the process.
std::atomic<pid_t> g_reportingThread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
    long offsetSeconds;
};

// ---- async-signal-safe formatting ----

// Decimal digits of `value`, at least `width` of them (zero-padded). Returns the count written.
std::size_t putDecimal(char *out, unsigned long long value, int width)
{
    // 20 digits are enough for the largest 64-bit value. The width is capped at the array size, so
    // a larger one pads to 24 and no further.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width && n < static_cast<int>(sizeof digits))
        digits[n++] = '0';
    // The digits were collected from the lowest up, so they are copied out in reverse: 7 with
    // width 3 is stored as 7, 0, 0 and comes out as "007".
    for (int i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return static_cast<std::size_t>(n);
}

// Keeps a negative field from turning into a 20-digit number when converted to unsigned.
unsigned long long nonNegative(int v)
{
    return v < 0 ? 0 : static_cast<unsigned long long>(v);
}

// "YYYY-MM-DD hh-mm-ss-mmm.dmp" into `out` (at least kFileNameMax bytes), NUL-terminated.
void formatFileName(char *out, int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    // Even out-of-range arguments fit: seven fields of at most 10 digits, six separators and the 5
    // bytes of the suffix make 81, below kFileNameMax.
    std::size_t n = 0;
    n += putDecimal(out + n, nonNegative(year), 4);
    out[n++] = '-';
    n += putDecimal(out + n, nonNegative(month), 2);
    out[n++] = '-';
    n += putDecimal(out + n, nonNegative(day), 2);
    out[n++] = ' ';
    n += putDecimal(out + n, nonNegative(hour), 2);
    out[n++] = '-';
    n += putDecimal(out + n, nonNegative(minute), 2);
    out[n++] = '-';
    n += putDecimal(out + n, nonNegative(second), 2);
    out[n++] = '-';
    n += putDecimal(out + n, nonNegative(millisecond), 3);
    // Five bytes, so the terminating NUL is copied along with the suffix.
    std::memcpy(out + n, ".dmp", 5);
}

// Buffered writer over a file descriptor; write errors are ignored (nothing better to do).
class ReportWriter {
public:
    explicit ReportWriter(int fd)
        : m_fd(fd)
    {
    }
    // The last partial buffer goes out here, so the writer has to be destroyed before its
    // descriptor is closed; it does not close the descriptor itself.
    ~ReportWriter() { flush(); }
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    ReportWriter &text(const char *s) { return bytes(s, std::strlen(s)); }
    ReportWriter &bytes(const char *s, std::size_t n)
    {
        // Input longer than the buffer is split: the loop fills the free space, flushes and goes
        // on. This ends even if writing fails, because flush() empties the buffer either way.
        while (n > 0) {
            if (m_used == sizeof m_buf)
                flush();
            std::size_t chunk = sizeof m_buf - m_used;
            if (chunk > n)
                chunk = n;
            std::memcpy(m_buf + m_used, s, chunk);
            m_used += chunk;
            s += chunk;
            n -= chunk;
        }
        return *this;
    }
    ReportWriter &decimal(long long v)
    {
        char tmp[24];
        std::size_t n = 0;
        unsigned long long magnitude = static_cast<unsigned long long>(v);
        if (v < 0) {
            tmp[n++] = '-';
            // Negating in unsigned arithmetic also works for the smallest long long, whose
            // magnitude does not fit in the signed type.
            magnitude = 0 - magnitude;
        }
        n += putDecimal(tmp + n, magnitude, 1);
        return bytes(tmp, n);
    }
    ReportWriter &padded(unsigned long long v, int width)
    {
        char tmp[24];
        return bytes(tmp, putDecimal(tmp, v, width));
    }
    ReportWriter &hex(unsigned long long v)
    {
        static const char kDigits[] = "0123456789abcdef";
        char tmp[18] = {'0', 'x'};
        // Takes the highest four bits first and keeps leading zeros, so a null address prints as
        // 0x followed by 16 zeros. The array has no NUL, hence the explicit length below.
        for (int i = 0; i < 16; ++i)
            tmp[2 + i] = kDigits[(v >> (60 - 4 * i)) & 0xF];
        return bytes(tmp, sizeof tmp);
    }
    void flush()
    {
        // write() may accept part of the data or be interrupted by a signal, so the loop continues
        // from the first unwritten byte. On another error the rest of the buffer is dropped.
        std::size_t done = 0;
        while (done < m_used) {
            const ssize_t w = ::write(m_fd, m_buf + done, m_used - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += static_cast<std::size_t>(w);
        }
        m_used = 0;
    }

private:
    int m_fd;
    char m_buf[1024];
    std::size_t m_used = 0;
};

// ---- time ----

long offsetAt(time_t utc)
{
    // Entry 0 also serves times before it, as when the clock was set back after installation. If
    // nothing was captured, the zeroed table gives UTC.
    long offset = g_state.offsets[0].offsetSeconds;
    for (std::size_t i = 1; i < g_state.offsetCount; ++i) {
        if (g_state.offsets[i].fromUtc > utc)
            break;
        offset = g_state.offsets[i].offsetSeconds;
    }
    return offset;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civilFromDays(long long days, int &year, int &month, int &day)
{
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year.
    // For 19789 the sum is 739257: era 5, day 8772 of the era, year 24 of the era, day 6 of that
    // year, month index 0, which gives 2024-03-07.
    days += 719468;
    // Division truncates towards zero, so negative counts are shifted first to round down and keep
    // doe within 0 to 146096.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the counted year that began the March before, so the calendar
    // year is one higher.
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

LocalTime localNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    LocalTime t{};
    t.offsetSeconds = offsetAt(ts.tv_sec);
    const long long local = static_cast<long long>(ts.tv_sec) + t.offsetSeconds;
    long long days = local / 86400;
    long long secs = local % 86400;
    // Before 1970 the remainder is negative: -1 second becomes second 86399 of day -1.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
}

long offsetOf(time_t utc)
{
    tm parts{};
    localtime_r(&utc, &parts);
    return parts.tm_gmtoff;
}

// Not signal-safe: runs at install time.
void captureOffsets()
{
    // localtime_r() need not read TZ by itself, so the zone is loaded explicitly before the first
    // lookup.
    tzset();
    const time_t now = time(nullptr);
    std::size_t count = 0;
    long current = offsetOf(now);
    g_state.offsets[count++] = {now, current};
    // Compares the offset hour by hour with the last one recorded. A change that is undone between
    // two probes goes unnoticed, and the scan stops early once the table is full.
    for (time_t t = now + 3600; t <= now + kOffsetHorizon && count < kMaxOffsetChanges; t += 3600) {
        const long offset = offsetOf(t);
        if (offset == current)
            continue;
        time_t before = t - 3600;
        time_t after = t;
        // Halves the hour in which the offset changed until the bounds are one second apart, at
        // most 12 rounds. Throughout, before still has the old offset and after does not, so after
        // ends up as the first second of the change.
        while (after - before > 1) {
            const time_t mid = before + (after - before) / 2;
            if (offsetOf(mid) == current)
                before = mid;
            else
                after = mid;
        }
        g_state.offsets[count++] = {after, offset};
        current = offset;
    }
    g_state.offsetCount = count;
}

// ---- report ----

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "unknown";
    }
}

void writeRegisters(ReportWriter &w, const void *context)
{
    w.text("registers:\n");
    if (!context) {
        w.text("  (no context)\n");
        return;
    }
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    static const struct {
        const char *name;
        int index;
    } kRegisters[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
        {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
        {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
        {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
        {"cr2", REG_CR2},
    };
    // The trap registers come last: err and trapno describe the processor exception, and cr2 holds
    // the address of a page fault.
    for (const auto &r : kRegisters) {
        w.text("  ").text(r.name).text(" ");
        w.hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.index])).text("\n");
    }
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        w.text("  x").decimal(i).text(" ");
        w.hex(uc->uc_mcontext.regs[i]).text("\n");
    }
    w.text("  sp ").hex(uc->uc_mcontext.sp).text("\n");
    w.text("  pc ").hex(uc->uc_mcontext.pc).text("\n");
    w.text("  pstate ").hex(uc->uc_mcontext.pstate).text("\n");
#else
    // Unknown layout: the machine context as raw words, in memory order.
    const auto *words = reinterpret_cast<const unsigned long *>(&uc->uc_mcontext);
    for (std::size_t i = 0; i < sizeof uc->uc_mcontext / sizeof(unsigned long); ++i) {
        w.text("  [").decimal(static_cast<long long>(i)).text("] ");
        w.hex(words[i]).text("\n");
    }
#endif
}

// Copies a small /proc file (or its first part) into the report.
void copyFile(ReportWriter &w, const char *path)
{
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        w.text("  (unreadable)\n");
        return;
    }
    char buf[1024];
    // Reads until end of file, because files under /proc report no useful size in advance.
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        w.bytes(buf, static_cast<std::size_t>(n));
    }
    ::close(in);
}

void writeThreadName(ReportWriter &w)
{
    const int in = ::open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    char name[32];
    ssize_t n = ::read(in, name, sizeof name);
    ::close(in);
    // The kernel ends the name with a newline, which would otherwise break the quoted text across
    // two lines. If nothing is left, the report shows the thread id alone.
    while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\0'))
        --n;
    if (n > 0)
        w.text(" \"").bytes(name, static_cast<std::size_t>(n)).text("\"");
}

void writeReport(int sig, const siginfo_t *info, const void *context, pid_t tid)
{
    const LocalTime t = localNow();
    char name[kFileNameMax];
    formatFileName(name, t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);

    // O_NOFOLLOW refuses a symbolic link planted under the report's name, and O_TRUNC replaces an
    // older report instead of mixing with it.
    const int fd = ::openat(g_dirFd.load(), name, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        static const char kMessage[] = "kestrel: the crash report could not be written\n";
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        return;
    }
    ::fchmod(fd, 0600); // an older report of the same name may have had another mode
    {
        // The inner block makes the writer flush before the descriptor is closed below.
        ReportWriter w(fd);
        w.text("Kestrel crash report\n");
        w.text("time: ").padded(nonNegative(t.year), 4).text("-").padded(nonNegative(t.month), 2);
        w.text("-").padded(nonNegative(t.day), 2).text(" ").padded(nonNegative(t.hour), 2);
        w.text(":").padded(nonNegative(t.minute), 2).text(":").padded(nonNegative(t.second), 2);
        w.text(".").padded(nonNegative(t.millisecond), 3).text(" local, UTC");
        const long offset = t.offsetSeconds;
        // The sign is printed separately, so hours and minutes come from the magnitude: 19800
        // gives +05:30 and -10800 gives -03:00.
        const unsigned long magnitude = static_cast<unsigned long>(offset < 0 ? -offset : offset);
        w.text(offset < 0 ? "-" : "+").padded(magnitude / 3600, 2).text(":");
        w.padded(magnitude / 60 % 60, 2).text("\n");
        w.text("signal: ").decimal(sig).text(" ").text(signalName(sig));
        w.text(", code ").decimal(info ? info->si_code : 0).text("\n");
        w.text("fault address: ").hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
        w.text("\n");
        w.text("process: ").decimal(::getpid()).text("\n");
        w.text("thread: ").decimal(tid);
        writeThreadName(w);
        w.text("\n");
        writeRegisters(w, context);
        w.text("backtrace:\n");
        // backtrace_symbols_fd() writes straight to the descriptor, so buffered text must go out
        // first to keep its place. It also puts the registers into the file before the unwinder
        // runs, which may fault on a damaged stack.
        w.flush();
        void *frames[kMaxFrames];
        const int depth = backtrace(frames, kMaxFrames);
        backtrace_symbols_fd(frames, depth, fd);
        w.text("memory map:\n");
        copyFile(w, "/proc/self/maps");
    }
    ::close(fd);
}

// Default action again, then the same signal: it is blocked while the handler runs and
// arrives as soon as the handler returns; a faulting instruction would fault again anyway.
void raiseWithDefaultAction(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void crashHandler(int sig, siginfo_t *info, void *context)
{
    // The handler returns to the interrupted code before the pending signal ends the process, so
    // errno is put back as it was.
    const int savedErrno = errno;
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = 0;
    // The first thread to crash swaps 0 for its own id; on failure, expected receives the id of
    // the thread that holds the claim. The claim is not released, so one process writes at most
    // one report.
    if (!g_reportingThread.compare_exchange_strong(expected, tid)) {
        if (expected == tid) {
            // The report writer itself crashed: give up on the report.
            raiseWithDefaultAction(sig);
            errno = savedErrno;
            return;
        }
        // Another thread is writing its report and will end the process.
        for (;;)
            ::pause();
    }
    writeReport(sig, info, context, tid);
    raiseWithDefaultAction(sig);
    errno = savedErrno;
}

// mkdir -p; directories it creates get mode 0700.
bool makeDirectories(const QByteArray &path)
{
    QByteArray prefix;
    prefix.reserve(path.size());
    // Runs one step past the end so that the last component is created as well; a leading slash is
    // skipped. "/a/b" calls mkdir for "/a" and then "/a/b".
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST)
                return false;
        }
        if (i < path.size())
            prefix.append(path[i]);
    }
    // EEXIST is also returned for a plain file, so the finished path is checked to be a folder.
    // stat() follows symbolic links; the O_NOFOLLOW open in installCrashHandler() stops a link in
    // the last component.
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

QString crashFileName(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    char name[kFileNameMax];
    formatFileName(name, year, month, day, hour, minute, second, millisecond);
    return QString::fromLatin1(name);
}

bool installCrashHandler(const QString &dir, QString *reason)
{
    const auto refuse = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (reason)
        reason->clear();
    if (dir.isEmpty())
        return refuse(QStringLiteral("no crash report folder is set"));
    QByteArray path = QFile::encodeName(QFileInfo(dir).absoluteFilePath());
    // A trailing slash would make open() resolve a symbolic link in spite of O_NOFOLLOW.
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    const QString shown = QFile::decodeName(path);
    if (!makeDirectories(path))
        return refuse(QStringLiteral("crash report folder %1 cannot be created").arg(shown));
    // Opened once, not followed if it is a symbolic link, and checked through the descriptor
    // that the handler writes into.
    const int dirFd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link or a plain file fails with ELOOP or ENOTDIR depending on which flag the kernel checks
    // first, so both get the same text.
    if (dirFd < 0)
        return refuse(errno == ELOOP || errno == ENOTDIR
                          ? QStringLiteral("crash report folder %1 is not a folder").arg(shown)
                          : QStringLiteral("crash report folder %1 cannot be opened").arg(shown));
    struct stat st {};
    QString problem;
    if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode))
        problem = QStringLiteral("crash report folder %1 is not a folder").arg(shown);
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral("crash report folder %1 is not owned by this user").arg(shown);
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        problem = QStringLiteral("crash report folder %1 can be written by other users").arg(shown);
    if (!problem.isEmpty()) {
        ::close(dirFd);
        return refuse(problem);
    }

    // A refusal before this point leaves the handler's state alone, so an earlier installation
    // keeps its folder.
    captureOffsets();
    // Stores the new descriptor before closing the old one, so g_dirFd does not name a closed one
    // in between.
    if (const int previous = g_dirFd.exchange(dirFd); previous >= 0)
        ::close(previous);

    void *frames[4];
    backtrace(frames, 4);

    if (!g_altStackInstalled) {
        stack_t ss{};
        ss.ss_sp = g_altStack;
        ss.ss_size = sizeof g_altStack;
        if (::sigaltstack(&ss, nullptr) != 0)
            return refuse(QStringLiteral("crash reports cannot be set up (no signal stack)"));
        g_altStackInstalled = true;
    }

    struct sigaction sa {};
    sa.sa_sigaction = crashHandler;
    // SA_ONSTACK moves the handler to g_altStack, without which a stack overflow would leave it no
    // room to run. SA_SIGINFO passes the fault address and registers.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With an empty mask just the signal being handled is blocked. A different crash signal raised
    // while reporting re-enters crashHandler(), which is how its check for the same thread is
    // reached.
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals)
        if (::sigaction(sig, &sa, nullptr) != 0)
            return refuse(QStringLiteral("crash reports cannot be set up (no signal handler)"));
    return true;
}

} // namespace kestrel

#include "cli/password_sources.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrel::cli {
namespace {

constexpr std::size_t kMaxPasswordFileBytes = 4096;

/// The length of the first line, without its line end: text after it is not part of the
/// password.
qsizetype firstLineLength(const QByteArray &bytes)
{
    qsizetype end = bytes.indexOf('\n');
    if (end < 0)
        end = bytes.size();
    if (end > 0 && bytes.at(end - 1) == '\r')
        --end;
    return end;
}

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios g_savedTerminal;
volatile std::sig_atomic_t g_echoOff = 0;
const int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndDie(int signo)
{
    if (g_echoOff)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    static const char newline = '\n';
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, &newline, 1);
    std::signal(signo, SIG_DFL);
    ::raise(signo);
}

} // namespace

std::optional<QString> readPasswordFile(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // Without a writer, the open of a FIFO would wait for one: O_NONBLOCK returns at once, and
    // anything but a regular file is refused before a byte is read.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("not a regular file");
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes;
    char buffer[512];
    while (static_cast<std::size_t>(bytes.size()) < kMaxPasswordFileBytes && !bytes.contains('\n')) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    ::close(fd);
    const qsizetype length = firstLineLength(bytes);
    // A NUL would end the password early wherever it is handed on as a C string: the file is
    // not what it seems, so it is refused rather than cut.
    const bool nul = std::memchr(bytes.constData(), '\0', std::size_t(length)) != nullptr;
    const QString password = nul ? QString() : QString::fromLocal8Bit(bytes.constData(), length);
    // The buffer held the secret: leave nothing of it behind in freed memory.
    bytes.fill('\0');
    std::memset(buffer, 0, sizeof buffer);
    if (nul) {
        *error = QStringLiteral("its first line holds a NUL byte");
        return std::nullopt;
    }
    if (password.isEmpty()) {
        *error = QStringLiteral("its first line is empty");
        return std::nullopt;
    }
    return password;
}

std::optional<QString> promptPassword(const QString &prompt)
{
    struct sigaction previous[std::size(kRestoringSignals)];
    const bool echoWasOn = ::tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0 && (g_savedTerminal.c_lflag & ECHO);
    if (echoWasOn) {
        struct sigaction restore {};
        restore.sa_handler = restoreTerminalAndDie;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i)
            ::sigaction(kRestoringSignals[i], &restore, &previous[i]);
        struct termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        g_echoOff = 1;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // Asked only once echo is off: an answer typed as soon as the prompt shows is not echoed.
    std::fputs(prompt.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    std::string line;
    bool gotLine = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c == '\n') {
            gotLine = true;
            break;
        }
        line.push_back(c);
    }
    if (echoWasOn) {
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_savedTerminal);
        g_echoOff = 0;
        for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i)
            ::sigaction(kRestoringSignals[i], &previous[i], nullptr);
    } else {
        std::fputc('\n', stderr);
    }
    if (!gotLine && line.empty())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString password = QString::fromLocal8Bit(line);
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

} // namespace kestrel::cli

#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace kestrel {
namespace {

struct Entry {
    SettingKey key;
    const char *name;
    const char *defaultValue;
};

// The delivered default password matches what the devices ship with; operators can change it
// in the settings file.
constexpr Entry kEntries[] = {
    {SettingKey::CodePage, "CodePage", ""},
    {SettingKey::DefaultPassword, "DefaultPassword", "135790"},
    {SettingKey::CrashDumpDir, "CrashDumpDir", ""},
    // A healthy search ends 6 s after the last reply; a minute leaves room for the replies of a
    // large fleet while a device or a stray sender that never falls silent cannot hold the
    // window for good.
    {SettingKey::SearchTimeLimit, "SearchTimeLimit", "60"},
    {SettingKey::SearchInterfaces, "SearchInterfaces", ""},
    // Built and measured for 10 000 devices on one segment; 16 384 leaves room above that
    // while a flood of made-up devices cannot grow the list without bound.
    {SettingKey::SearchLimitPerInterface, "SearchLimitPerInterface", "16384"},
    // The window's state. The names are those earlier versions wrote, so that a file they left
    // keeps working; the two by position are read once and replaced by the keyed forms.
    {SettingKey::WindowGeometry, "MainFrame/Geometry", ""},
    {SettingKey::WindowState, "MainFrame/State", ""},
    {SettingKey::SaveFolder, "MainFrame/SaveFolder", ""},
    {SettingKey::RecentFiles, "Recent File List", ""},
    {SettingKey::SortColumn, "DeviceList/SortColumnKey", ""},
    {SettingKey::SortOrder, "DeviceList/SortOrder", "0"},
    {SettingKey::FindText, "DeviceList/FindText", ""},
    {SettingKey::ColumnWidths, "DeviceList/ColumnWidth", "0"},
    {SettingKey::SortColumnByPosition, "DeviceList/SortColumn", ""},
    {SettingKey::ColumnWidthsByPosition, "DeviceList/ColumnWidths", ""},
};

const Entry &entry(SettingKey key)
{
    for (const Entry &e : kEntries)
        if (e.key == key)
            return e;
    return kEntries[0];
}

// QSettings objects may be used from several threads, and Qt's own locking of the shared file
// cache keeps that safe, but it is invisible to the thread checker, which then reports every
// first code-page lookup on a receiver thread as a race. Our accesses are short and rare, so
// they take turns through one lock the checker can see.
std::mutex &settingsMutex()
{
    static std::mutex m;
    return m;
}

/// The settings file (and its folder) is created before QSettings writes it, with mode 0600:
/// QSettings saves through a new file that takes the old one's permissions, but a file it
/// creates itself gets the umask's. An existing file loses the group's and others' bits.
void keepFilePrivate(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 07700);
    ::close(fd);
}

/// A key that holds a password: its last part names one ("DefaultPassword", "Panel/password").
bool isPasswordKey(const QString &key)
{
    return key.section(QLatin1Char('/'), -1).contains(QLatin1String("password"), Qt::CaseInsensitive);
}

/// Recorded in the current settings by the adoption, also when there was nothing to copy.
constexpr char kAdoptedKey[] = "EarlierSettingsAdopted";

} // namespace

const QString &Settings::organisation()
{
    // ~/.config/Kestrel/kestrel.conf
    static const QString name = QStringLiteral("Kestrel");
    return name;
}

const QString &Settings::application()
{
    static const QString name = QStringLiteral("kestrel");
    return name;
}

bool Settings::adoptEarlierSettings(bool *passwordLeftBehind)
{
    if (passwordLeftBehind)
        *passwordLeftBehind = false;
    std::lock_guard lock(settingsMutex());
    QSettings current(organisation(), application());
    keepFilePrivate(current.fileName());
    if (!current.allKeys().isEmpty())
        return false;
    QSettings earlier(QStringLiteral("应用程序向导生成的本地应用程序"), application());
    const QStringList keys = earlier.allKeys();
    if (keys.isEmpty())
        return false;
    // No password is kept in the settings file: one the earlier file holds is left behind, and
    // the caller says so.
    bool copied = false;
    for (const QString &key : keys) {
        if (isPasswordKey(key)) {
            if (passwordLeftBehind)
                *passwordLeftBehind = true;
            continue;
        }
        current.setValue(key, earlier.value(key));
        copied = true;
    }
    current.setValue(QLatin1String(kAdoptedKey), true);
    current.sync();
    return copied;
}

QString Settings::keyName(SettingKey key)
{
    return QString::fromLatin1(entry(key).name);
}

QVariant Settings::defaultValue(SettingKey key)
{
    return QString::fromUtf8(entry(key).defaultValue);
}

QVariant Settings::value(SettingKey key)
{
    std::lock_guard lock(settingsMutex());
    QSettings s(organisation(), application());
    return s.value(keyName(key), defaultValue(key));
}

void Settings::setValue(SettingKey key, const QVariant &v)
{
    std::lock_guard lock(settingsMutex());
    QSettings s(organisation(), application());
    keepFilePrivate(s.fileName());
    s.setValue(keyName(key), v);
}

bool Settings::contains(SettingKey key)
{
    std::lock_guard lock(settingsMutex());
    QSettings s(organisation(), application());
    const QString name = keyName(key);
    if (s.contains(name))
        return true;
    s.beginGroup(name);
    return !s.allKeys().isEmpty();
}

void Settings::remove(SettingKey key)
{
    std::lock_guard lock(settingsMutex());
    QSettings s(organisation(), application());
    s.remove(keyName(key));
}

QVariant Settings::value(SettingKey group, const QString &item)
{
    std::lock_guard lock(settingsMutex());
    QSettings s(organisation(), application());
    return s.value(keyName(group) + QLatin1Char('/') + item, defaultValue(group));
}

void Settings::setValue(SettingKey group, const QString &item, const QVariant &v)
{
    std::lock_guard lock(settingsMutex());
    QSettings s(organisation(), application());
    keepFilePrivate(s.fileName());
    s.setValue(keyName(group) + QLatin1Char('/') + item, v);
}

void Settings::remove(SettingKey group, const QString &item)
{
    std::lock_guard lock(settingsMutex());
    QSettings s(organisation(), application());
    s.remove(keyName(group) + QLatin1Char('/') + item);
}

QStringList Settings::items(SettingKey group)
{
    std::lock_guard lock(settingsMutex());
    QSettings s(organisation(), application());
    s.beginGroup(keyName(group));
    return s.childKeys();
}

QString Settings::crashDumpDir()
{
    QString dir = value(SettingKey::CrashDumpDir).toString();
    if (!dir.isEmpty())
        return dir;
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/kestrel/crashes");
}

std::chrono::milliseconds Settings::searchTimeLimit()
{
    bool ok = false;
    const int seconds = value(SettingKey::SearchTimeLimit).toString().trimmed().toInt(&ok);
    if (!ok || seconds < kMinSearchTimeLimit || seconds > kMaxSearchTimeLimit)
        return std::chrono::seconds(kDefaultSearchTimeLimit);
    return std::chrono::seconds(seconds);
}

std::size_t Settings::searchLimitPerInterfaceFrom(const QString &text)
{
    bool ok = false;
    const qulonglong limit = text.trimmed().toULongLong(&ok);
    if (!ok || limit < 1 || limit > kMaxSearchLimitPerInterface)
        return kDefaultSearchLimitPerInterface;
    return std::size_t(limit);
}

namespace {
std::mutex g_limitLock;
std::optional<std::size_t> g_limitOverride; ///< under g_limitLock
} // namespace

void Settings::overrideSearchLimitPerInterface(std::optional<std::size_t> limit)
{
    std::lock_guard lock(g_limitLock);
    g_limitOverride = limit;
}

std::size_t Settings::searchLimitPerInterface()
{
    {
        std::lock_guard lock(g_limitLock);
        if (g_limitOverride)
            return *g_limitOverride;
    }
    return searchLimitPerInterfaceFrom(value(SettingKey::SearchLimitPerInterface).toString());
}

namespace {
std::mutex g_interfacesLock;
std::optional<std::vector<std::string>> g_interfacesOverride; ///< under g_interfacesLock
} // namespace

void Settings::overrideSearchInterfaces(std::optional<std::vector<std::string>> names)
{
    std::lock_guard lock(g_interfacesLock);
    g_interfacesOverride = std::move(names);
}

std::vector<std::string> Settings::searchInterfaces()
{
    {
        std::lock_guard lock(g_interfacesLock);
        if (g_interfacesOverride)
            return *g_interfacesOverride;
    }
    // A list written by hand may come back as a QStringList (commas unquoted) or as one text.
    const QVariant stored = value(SettingKey::SearchInterfaces);
    const QStringList parts = stored.typeId() == QMetaType::QStringList
        ? stored.toStringList()
        : stored.toString().split(QLatin1Char(','));
    std::vector<std::string> names;
    for (const QString &part : parts) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names.push_back(name.toStdString());
    }
    return names;
}

} // namespace kestrel

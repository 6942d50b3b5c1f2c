// Settings kept under the name earlier versions used are carried over once, never over newer ones.

#include "platform/settings.h"

#include <gtest/gtest.h>

#include "scoped_config_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>

#include <functional>
#include <map>

using namespace kestrel;

TEST(Settings, EarlierSettingsAreAdoptedOnceAndNeverOverwriteNewerOnes)
{
    // The settings files go to a folder of their own, never the user's.
    test::ScopedConfigHome home;
    ASSERT_TRUE(home.isValid());

    EXPECT_FALSE(Settings::adoptEarlierSettings()) << "nothing earlier to adopt";
    {
        QSettings earlier(QStringLiteral("应用程序向导生成的本地应用程序"), Settings::application());
        earlier.setValue(QStringLiteral("CodePage"), QStringLiteral("GB18030"));
        earlier.setValue(QStringLiteral("MainFrame/geometry"), QByteArray("\x01\x02", 2));
    }
    EXPECT_TRUE(Settings::adoptEarlierSettings());
    EXPECT_EQ(Settings::value(SettingKey::CodePage).toString(), QStringLiteral("GB18030"));
    EXPECT_EQ(QSettings(Settings::organisation(), Settings::application()).value(QStringLiteral("MainFrame/geometry")),
              QByteArray("\x01\x02", 2));

    // Once settings exist under the current name, the earlier ones are left alone.
    Settings::setValue(SettingKey::CodePage, QStringLiteral("UTF-8"));
    {
        QSettings earlier(QStringLiteral("应用程序向导生成的本地应用程序"), Settings::application());
        earlier.setValue(QStringLiteral("CodePage"), QStringLiteral("BIG5"));
    }
    EXPECT_FALSE(Settings::adoptEarlierSettings());
    EXPECT_EQ(Settings::value(SettingKey::CodePage).toString(), QStringLiteral("UTF-8"));
}

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 07777;
    return st.st_mode & 07777;
}

/// Sets the umask for one scope: the file modes below must not depend on the caller's.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask)
        : m_saved(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_saved); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t m_saved;
};

QString settingsFile()
{
    return QSettings(Settings::organisation(), Settings::application()).fileName();
}

} // namespace

// The settings file is the user's alone, however it comes to be written first; a file an
// earlier version left readable to others is made private on the next write.
TEST(Settings, FileIsPrivateToTheUser)
{
    const ScopedUmask umask(022);
    struct Case {
        const char *name;
        std::function<void()> firstWrite;
    } cases[] = {
        {"set_value", [] { Settings::setValue(SettingKey::SearchTimeLimit, 30); }},
        {"adoption",
         [] {
             QSettings(QStringLiteral("应用程序向导生成的本地应用程序"), Settings::application())
                 .setValue(QStringLiteral("CodePage"), QStringLiteral("GBK"));
             EXPECT_TRUE(Settings::adoptEarlierSettings());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedConfigHome home;
        ASSERT_TRUE(home.isValid());
        c.firstWrite();
        EXPECT_EQ(modeOf(settingsFile()), 0600u);
        Settings::setValue(SettingKey::CodePage, QStringLiteral("UTF-8"));
        EXPECT_EQ(modeOf(settingsFile()), 0600u) << "a later write keeps it private";
    }

    test::ScopedConfigHome home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(settingsFile()).path()));
    {
        QFile old(settingsFile());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("[General]\nCodePage=GBK\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(settingsFile()).constData(), 0644), 0);
    Settings::setValue(SettingKey::SearchTimeLimit, 30);
    EXPECT_EQ(modeOf(settingsFile()), 0600u);
    EXPECT_EQ(Settings::value(SettingKey::CodePage).toString(), QStringLiteral("GBK"));
}

// A password in the earlier settings is not carried into the new file; the caller hears of it
// once, on the adoption that left it behind.
TEST(Settings, AdoptionLeavesThePasswordBehind)
{
    const ScopedUmask umask(022);
    const QString earlierOrganisation = QStringLiteral("应用程序向导生成的本地应用程序");
    struct Case {
        const char *name;
        std::map<QString, QString> earlier;
        bool adopted;
    } cases[] = {
        {"with_other_settings",
         {{"DefaultPassword", "old-Secret-4711"}, {"CodePage", "GB18030"}, {"Panel/password", "old-Secret-4711"}},
         true},
        {"password_only", {{"defaultpassword", "old-Secret-4711"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedConfigHome home;
        ASSERT_TRUE(home.isValid());
        {
            QSettings earlier(earlierOrganisation, Settings::application());
            for (const auto &[key, value] : c.earlier)
                earlier.setValue(key, value);
        }
        bool passwordLeftBehind = false;
        EXPECT_EQ(Settings::adoptEarlierSettings(&passwordLeftBehind), c.adopted);
        EXPECT_TRUE(passwordLeftBehind);

        QFile file(settingsFile());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the adoption is recorded even when nothing was copied";
        const QByteArray text = file.readAll();
        EXPECT_FALSE(text.contains("old-Secret-4711")) << text.toStdString();
        EXPECT_FALSE(text.toLower().contains("password")) << text.toStdString();
        EXPECT_EQ(Settings::value(SettingKey::DefaultPassword), Settings::defaultValue(SettingKey::DefaultPassword));
        if (c.adopted) {
            EXPECT_EQ(Settings::value(SettingKey::CodePage).toString(), QStringLiteral("GB18030"));
        }
        EXPECT_EQ(modeOf(settingsFile()), 0600u);

        // Said once: the next start adopts nothing and says nothing.
        passwordLeftBehind = false;
        EXPECT_FALSE(Settings::adoptEarlierSettings(&passwordLeftBehind));
        EXPECT_FALSE(passwordLeftBehind);
        // The earlier file is left as it was.
        EXPECT_EQ(QSettings(earlierOrganisation, Settings::application()).allKeys().size(),
                  qsizetype(c.earlier.size()));
    }
}

// The window's settings live in the one table under the names earlier versions wrote, so a
// settings file they left keeps working; groups hold one item per name.
TEST(Settings, WindowSettingsKeepTheirStoredNames)
{
    test::ScopedConfigHome home;
    ASSERT_TRUE(home.isValid());
    const struct {
        SettingKey key;
        const char *name;
    } cases[] = {
        {SettingKey::WindowGeometry, "MainFrame/Geometry"},
        {SettingKey::WindowState, "MainFrame/State"},
        {SettingKey::SaveFolder, "MainFrame/SaveFolder"},
        {SettingKey::RecentFiles, "Recent File List"},
        {SettingKey::SortOrder, "DeviceList/SortOrder"},
        {SettingKey::FindText, "DeviceList/FindText"},
        {SettingKey::SortColumnByPosition, "DeviceList/SortColumn"},
        {SettingKey::ColumnWidthsByPosition, "DeviceList/ColumnWidths"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Settings::keyName(c.key), QString::fromLatin1(c.name)) << c.name;

    QSettings(Settings::organisation(), Settings::application())
        .setValue(QStringLiteral("Recent File List/File1"), QStringLiteral("/tmp/a.csv"));
    EXPECT_TRUE(Settings::contains(SettingKey::RecentFiles));
    EXPECT_EQ(Settings::value(SettingKey::RecentFiles, QStringLiteral("File1")).toString(), QStringLiteral("/tmp/a.csv"));
    Settings::setValue(SettingKey::RecentFiles, QStringLiteral("File2"), QStringLiteral("/tmp/b.csv"));
    EXPECT_EQ(Settings::items(SettingKey::RecentFiles), (QStringList{"File1", "File2"}));
    Settings::remove(SettingKey::RecentFiles, QStringLiteral("File1"));
    EXPECT_EQ(Settings::items(SettingKey::RecentFiles), QStringList{"File2"});
    Settings::remove(SettingKey::RecentFiles);
    EXPECT_FALSE(Settings::contains(SettingKey::RecentFiles));
    EXPECT_EQ(Settings::value(SettingKey::FindText).toString(), QString());
}

// Settings kept under the name earlier versions used are carried over once, never over newer ones.

#include "platform/settings.h"

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>

using namespace kestrel;

TEST(Settings, EarlierSettingsAreAdoptedOnceAndNeverOverwriteNewerOnes)
{
    // The settings files go to a folder of their own, never the user's.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    const bool hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    const auto restoreConfigHome = qScopeGuard([&] {
        if (hadConfigHome)
            qputenv("XDG_CONFIG_HOME", savedConfigHome);
        else
            qunsetenv("XDG_CONFIG_HOME");
    });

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

// Settings kept under the name earlier versions used are carried over once, never over newer ones.

#include "platform/settings.h"

#include <gtest/gtest.h>

#include "scoped_config_home.h"

#include <QSettings>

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

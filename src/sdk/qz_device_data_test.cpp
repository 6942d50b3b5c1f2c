#include "sdk/qz_device_data.h"

#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstring>

// Credentials longer than the device object's fields (31 bytes of user name, 15 of password,
// in the code page) are refused before any library call: the fields the relogin reuses are
// never cut or overrun. Credentials that fit are stored for the relogin even when the login
// itself fails (here: no library started, no device).
TEST(SdkDeviceLogin, CredentialsThatDoNotFitAreRefusedBeforeLogin)
{
    kestrel::setCodePageOverride("UTF-8");
    struct Row {
        const char *name;
        QString user;
        QString password;
        bool stored;
    } rows[] = {
        {"both_fit", QString(31, QLatin1Char('u')), QString(15, QLatin1Char('p')), true},
        {"user_too_long", QString(32, QLatin1Char('u')), QStringLiteral("135790"), false},
        {"password_too_long", QStringLiteral("admin"), QString(16, QLatin1Char('p')), false},
        {"multibyte_password_too_long", QStringLiteral("admin"), QStringLiteral("密码密码密码"), false}, // 18 bytes
        {"empty_password", QStringLiteral("admin"), QString(), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CQZDeviceData device;
        device.Login(row.user, row.password);
        EXPECT_EQ(device.loginHandle(), 0);
        EXPECT_EQ(device.m_hReloginTimer, 0u);
        EXPECT_EQ(device.m_szUser[sizeof device.m_szUser - 1], '\0');
        EXPECT_EQ(device.m_szPassword[sizeof device.m_szPassword - 1], '\0');
        if (row.stored) {
            EXPECT_EQ(QString::fromLatin1(device.m_szUser), row.user);
            EXPECT_EQ(QString::fromLatin1(device.m_szPassword), row.password);
        } else {
            EXPECT_STREQ(device.m_szUser, "");
            EXPECT_STREQ(device.m_szPassword, "");
        }
    }
    kestrel::setCodePageOverride({});
}

TEST(SdkDeviceLogin, VersionTextNeedsALogin)
{
    CQZDeviceData device;
    QString text = QStringLiteral("unchanged");
    EXPECT_FALSE(device.GetVersionText(text));
    EXPECT_EQ(text, QStringLiteral("unchanged"));
    device.m_lLoginHandle = 5; // both version texts empty
    EXPECT_TRUE(device.GetVersionText(text));
    EXPECT_TRUE(text.isEmpty());
    device.m_lLoginHandle = 0;
}

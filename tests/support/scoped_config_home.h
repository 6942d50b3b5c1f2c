#pragma once
// Points XDG_CONFIG_HOME at a temporary folder for one scope, so that settings a test writes
// never reach the user's, and puts the earlier value back afterwards. QSettings reads that
// variable only once per process, so its user path is set for the scope too: each scope has a
// folder of its own, also after the first.

#include <QByteArray>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtGlobal>

namespace kestrel::test {

class ScopedConfigHome {
public:
    ScopedConfigHome()
        : m_saved(qgetenv("XDG_CONFIG_HOME"))
        , m_wasSet(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"))
    {
        qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8());
        setSettingsPath(m_home.path());
    }
    ~ScopedConfigHome()
    {
        if (m_wasSet)
            qputenv("XDG_CONFIG_HOME", m_saved);
        else
            qunsetenv("XDG_CONFIG_HOME");
        setSettingsPath(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    }
    ScopedConfigHome(const ScopedConfigHome &) = delete;
    ScopedConfigHome &operator=(const ScopedConfigHome &) = delete;

    bool isValid() const { return m_home.isValid(); }

private:
    static void setSettingsPath(const QString &path)
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
    }

    QTemporaryDir m_home;
    QByteArray m_saved;
    bool m_wasSet;
};

} // namespace kestrel::test

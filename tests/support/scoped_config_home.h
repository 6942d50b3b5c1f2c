#pragma once
// Points XDG_CONFIG_HOME at a temporary folder for one scope, so that settings a test writes
// never reach the user's, and puts the earlier value back afterwards.

#include <QByteArray>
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
    }
    ~ScopedConfigHome()
    {
        if (m_wasSet)
            qputenv("XDG_CONFIG_HOME", m_saved);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    ScopedConfigHome(const ScopedConfigHome &) = delete;
    ScopedConfigHome &operator=(const ScopedConfigHome &) = delete;

    bool isValid() const { return m_home.isValid(); }

private:
    QTemporaryDir m_home;
    QByteArray m_saved;
    bool m_wasSet;
};

} // namespace kestrel::test

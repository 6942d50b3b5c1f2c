#pragma once
// Every persistent setting of the application, with its default, in one table. Stored through
// QSettings under the organisation and application names set by the application at start-up.

#include <QString>
#include <QVariant>

namespace kestrel {

enum class SettingKey {
    CodePage,        ///< iconv name of the devices' 8-bit code page; empty = locale
    DefaultPassword, ///< password the parameter panel shows at start
    CrashDumpDir,    ///< folder for crash reports; empty = $XDG_STATE_HOME/kestrel/crashes
};

class Settings {
public:
    /// Organisation name under which the framework settings are kept.
    static const QString &organisation();
    static const QString &application();

    static QVariant value(SettingKey key);
    static void setValue(SettingKey key, const QVariant &value);
    static QString keyName(SettingKey key);
    static QVariant defaultValue(SettingKey key);

    /// Folder for crash reports after defaults are applied.
    static QString crashDumpDir();
};

} // namespace kestrel

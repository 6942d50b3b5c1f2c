#pragma once
// Every persistent setting of the application, with its default, in one table. Stored through
// QSettings under the organisation and application names set by the application at start-up.

#include <QString>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

enum class SettingKey {
    CodePage,        ///< iconv name of the devices' 8-bit code page; empty = locale
    DefaultPassword, ///< password the parameter panel shows at start
    CrashDumpDir,    ///< folder for crash reports; empty = $XDG_STATE_HOME/kestrel/crashes
    SearchTimeLimit, ///< seconds a broadcast cycle or the net search window may last at most
    SearchInterfaces, ///< names of the network interfaces searched, comma-separated; empty = all
    SearchLimitPerInterface, ///< devices one search lists at most from each network interface

    // The window's own state, as the operator left it.
    WindowGeometry,  ///< the main window's geometry (QMainWindow::saveGeometry)
    WindowState,     ///< the toolbar's state (QMainWindow::saveState)
    SaveFolder,      ///< the folder the list was last saved to
    RecentFiles,     ///< group: "File1".."File4", the recently used files, most recent first
    SortColumn,      ///< stable key of the column the list is sorted by ("ip", "name", ...)
    SortOrder,       ///< Qt::SortOrder of that sort as a number (0 ascending, 1 descending)
    FindText,        ///< the find field's text
    ColumnWidths,    ///< group: the operator's own width of a column, by the column's stable key
    /// Earlier versions' sort column, by position: adopted once as SortColumn, then removed.
    SortColumnByPosition,
    /// Earlier versions' widths, one number per column position (0: fitted): adopted once as
    /// ColumnWidths, then removed.
    ColumnWidthsByPosition,
};

class Settings {
public:
    /// Organisation name under which the framework settings are kept.
    static const QString &organisation();
    static const QString &application();

    static QVariant value(SettingKey key);
    /// Stores `value`. The settings file is created with mode 0600 (one an earlier version
    /// left readable to others loses those bits); QSettings keeps the mode when it rewrites it.
    static void setValue(SettingKey key, const QVariant &value);
    static QString keyName(SettingKey key);
    static QVariant defaultValue(SettingKey key);
    /// True when the file holds `key` (or, for a group, anything in it).
    static bool contains(SettingKey key);
    /// Removes `key` (a group with everything in it).
    static void remove(SettingKey key);

    // Groups (RecentFiles, ColumnWidths): one table entry names a group of items stored as
    // "<group>/<item>"; an item missing reads as the group's default.
    static QVariant value(SettingKey group, const QString &item);
    static void setValue(SettingKey group, const QString &item, const QVariant &value);
    static void remove(SettingKey group, const QString &item);
    /// The items the file holds in `group`.
    static QStringList items(SettingKey group);

    /// Copies the settings kept under the name earlier versions used (the organisation
    /// "应用程序向导生成的本地应用程序") once, when nothing is stored under the current name
    /// yet, and records that it did (the key EarlierSettingsAdopted). A password found there
    /// (DefaultPassword, any key named like one) is never copied: `passwordLeftBehind` is then
    /// set, so that the caller can say so, once. The earlier file is left as it was. Returns
    /// true when it copied anything. Also the start-up hook that makes the settings file
    /// private (see setValue).
    static bool adoptEarlierSettings(bool *passwordLeftBehind = nullptr);

    /// Folder for crash reports after defaults are applied.
    static QString crashDumpDir();

    /// SearchTimeLimit as a duration: whole seconds from kMinSearchTimeLimit to
    /// kMaxSearchTimeLimit; anything else (not a number, out of range) gives the default.
    static std::chrono::milliseconds searchTimeLimit();
    static constexpr int kDefaultSearchTimeLimit = 60;

    /// SearchInterfaces as a list of names, blanks and empty names dropped; empty = all.
    static std::vector<std::string> searchInterfaces();
    /// Test hook and command line: the names used instead of the setting (not stored) for the
    /// rest of the process; nullopt goes back to the setting.
    static void overrideSearchInterfaces(std::optional<std::vector<std::string>> names);
    /// SearchLimitPerInterface (or its override): a whole number from 1 to
    /// kMaxSearchLimitPerInterface; anything else gives the default.
    static std::size_t searchLimitPerInterface();
    /// The bound a stored text stands for, by the rule above.
    static std::size_t searchLimitPerInterfaceFrom(const QString &text);
    /// Test hook: the bound used instead of the setting (not stored) for the rest of the process;
    /// nullopt goes back to the setting.
    static void overrideSearchLimitPerInterface(std::optional<std::size_t> limit);
    static constexpr std::size_t kDefaultSearchLimitPerInterface = 16384;
    static constexpr std::size_t kMaxSearchLimitPerInterface = 1048576;
    static constexpr int kMinSearchTimeLimit = 10;
    static constexpr int kMaxSearchTimeLimit = 3600;
};

} // namespace kestrel

#pragma once
// Shared by the GUI tests: a main() that keeps QSettings inside a temporary folder, and helpers
// that put devices into a view's table and rows (no refresh, no socket).

#include "platform/settings.h"
#include "platform/string_table.h"
#include "registry/device_table.h"
#include "ui/device_list_model.h"
#include "ui/kestrel_view.h"
#include "ui/batch_summary.h"
#include "ui/column_fitter.h"
#include "ui/find_filter.h"
#include "ui/qt_screen.h"
#include "ui/row_menu.h"
#include "view/view_core.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>

namespace guitest {

/// The eleven column titles, as the core's initial update inserts them.
inline void insertColumns(CKestrelView &view)
{
    for (int c = 0; c < kestrel::ColumnCount; ++c)
        view.screen().listInsertColumn(c, kestrel::loadString(kestrel::columnTitleId(c)));
}

/// `count` devices in the view's table, shown by a rebuild of the rows: address, port, MAC, type
/// and name.
inline void fillRows(CKestrelView &view, int count)
{
    kestrel::DeviceTable &table = view.core().table();
    table.ClearTable();
    for (int i = 0; i < count; ++i) {
        kestrel::DeviceEntry &entry = table.Append(std::make_unique<CQZDeviceData>());
        entry.texts[kestrel::ColIp] = QStringLiteral("198.18.%1.%2").arg(i / 250).arg(i % 250 + 1);
        entry.texts[kestrel::ColPort] = QStringLiteral("37777");
        entry.texts[kestrel::ColMac] = QStringLiteral("00:1c:27:00:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
        entry.texts[kestrel::ColType] = QStringLiteral("IPC-2100");
        entry.texts[kestrel::ColName] = QStringLiteral("camera %1").arg(i);
    }
    view.core().rows().FillRows();
}

/// Forgets the list's order and find text a test before may have left in the settings: a view
/// starts as at a first start (sorted by address, nothing to find).
inline void forgetListState()
{
    QSettings settings(kestrel::Settings::organisation(), kestrel::Settings::application());
    settings.remove(QStringLiteral("DeviceList"));
}

/// Clicks the title of `column` as the operator does.
inline void clickHeader(QTableView *list, int column)
{
    QHeaderView *header = list->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

/// The texts of `column` in the rows the list shows (those the find text leaves), top to bottom.
inline QStringList shownTexts(CKestrelView &view, int column)
{
    QStringList texts;
    for (int row = 0; row < view.listRowCount(); ++row)
        if (!view.deviceList()->isRowHidden(row))
            texts << view.listText(row, column);
    return texts;
}

/// A list model over a device table of its own, for tests of what reads the model (saving,
/// printing). Rows are added and written as the core does: into the entries, then announced.
class TableModel : public DeviceListModel {
public:
    TableModel() { setTable(&m_table); }
    ~TableModel() override { setTable(nullptr); }

    /// A device with `ip` in column 0, shown in a new last row.
    void appendRow(const QString &ip)
    {
        m_table.Append(std::make_unique<CQZDeviceData>()).texts[kestrel::ColIp] = ip;
        resetRows(int(m_table.count()));
    }
    void setText(int row, int column, const QString &text)
    {
        if (kestrel::DeviceEntry *entry = m_table.at(std::size_t(row))) {
            entry->texts[std::size_t(column)] = text;
            cellsChanged(row, row, column, column);
        }
    }
    kestrel::DeviceTable &table() { return m_table; }

private:
    std::mutex m_lock;
    kestrel::DeviceTable m_table{m_lock};
};

} // namespace guitest

/// Runs a Qt Test object with the settings of a throw-away folder, never the user's.
#define KESTREL_GUI_TEST_MAIN(TestObject)                                                           \
    int main(int argc, char *argv[])                                                                \
    {                                                                                               \
        QTemporaryDir settingsHome;                                                                 \
        qputenv("XDG_CONFIG_HOME", settingsHome.path().toLocal8Bit());                              \
        QStandardPaths::setTestModeEnabled(true);                                                   \
        /* Test mode points QSettings at one folder that every test run shares; each run keeps */ \
        /* its own, so that what one test stores (window geometry, widths) reaches no other. */   \
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsHome.path());     \
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsHome.path());        \
        QCoreApplication::setOrganizationName(kestrel::Settings::organisation());                  \
        QCoreApplication::setApplicationName(kestrel::Settings::application());                    \
        QApplication app(argc, argv);                                                               \
        TestObject test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                     \
    }

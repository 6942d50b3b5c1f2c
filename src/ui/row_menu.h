#pragma once
// The device list's row menu: the device's web page, copying the selected rows' addresses,
// MACs or whole rows, and the toolbar's commands on the selected devices (the same actions, so
// the same rules enable them). A right click on a row not selected selects that row alone; on a
// selected row the selection stays as it is. A double click opens the row's web page.

#include "ui/device_web_page.h"

#include <QObject>

#include <cstdint>
#include <map>

class QAction;
class QMenu;
class QPoint;
class QWidget;
class DeviceListModel;
class DeviceListView;
class FindFilter;
class RowSelection;

namespace kestrel {
class Screen;
}

class RowMenu : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(RowMenu)

public:
    /// `commands` are the toolbar's actions by command id; the menu is a child of `view`.
    RowMenu(DeviceListView *list, DeviceListModel *model, RowSelection &selection, const FindFilter &find,
            kestrel::Screen &screen, const std::map<int, QAction *> &commands, QWidget *view);

    QMenu *menu() const { return m_menu; }
    /// Opens the menu at `position` in the list's viewport.
    void popUp(const QPoint &position);
    /// Replaces what hands a device's web page to the browser (tests watch the URL).
    void setUrlOpener(kestrel::ui::UrlOpener opener) { m_openUrl = std::move(opener); }
    /// Opens the web page of the device in table row `row`; false when there is none to open.
    bool openWebPage(int row);

signals:
    /// The menu is about to open on the selection it will act on: command states are needed now.
    void aboutToPopUp();

private:
    void copyColumnsOfSelection(int column);
    void openWebPageOfMenuDevice();

    DeviceListView *m_list;
    DeviceListModel *m_model;
    RowSelection &m_selection;
    const FindFilter &m_find;
    kestrel::Screen &m_screen;
    QMenu *m_menu = nullptr;
    std::map<int, QAction *> m_rowActions; ///< open, copy address/MAC/row, by string id
    std::uint64_t m_menuDevice = 0;         ///< the entry the menu was opened on, or 0
    kestrel::ui::UrlOpener m_openUrl;
};

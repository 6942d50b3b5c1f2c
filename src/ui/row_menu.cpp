/*
 * Builds the row menu once and reuses it for each right click. popUp settles the selection, notes
 * the id of the device under the pointer, lets listeners update the command states and then opens
 * the menu without waiting for a choice. A chosen row action therefore runs later: the copy
 * actions read the selection at that moment, and the web page action looks its device up again by
 * id.
 */
#include "ui/row_menu.h"

#include "operations/screen.h"
#include "platform/string_table.h"
#include "ui/device_list_model.h"
#include "ui/device_list_view.h"
#include "ui/find_filter.h"
#include "ui/row_selection.h"
#include "view/command_outcome.h"
#include "view/messages.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>

using namespace kestrel;

RowMenu::RowMenu(DeviceListView *list, DeviceListModel *model, RowSelection &selection, const FindFilter &find,
                 Screen &screen, const std::map<int, QAction *> &commands, QWidget *view)
    : QObject(view)
    , m_list(list)
    , m_model(model)
    , m_selection(selection)
    , m_find(find)
    , m_screen(screen)
    , m_openUrl(ui::desktopUrlOpener())
{
    m_menu = new QMenu(view);
    m_menu->setObjectName(QStringLiteral("listContextMenu"));
    const struct {
        int text;
        const char *name;
    } rowActions[] = {
        {str::OpenWebPageCommand, "actionOpenWebPage"},
        {str::CopyAddressCommand, "actionCopyAddress"},
        {str::CopyMacCommand, "actionCopyMac"},
        {str::CopyRowCommand, "actionCopyRow"},
    };
    for (const auto &a : rowActions) {
        auto *action = new QAction(loadString(a.text), view);
        action->setObjectName(QLatin1String(a.name));
        m_rowActions.emplace(a.text, action);
    }
    // The actions are found by string id, which is also the key popUp uses to enable them.
    connect(m_rowActions.at(str::OpenWebPageCommand), &QAction::triggered, this, &RowMenu::openWebPageOfMenuDevice);
    connect(m_rowActions.at(str::CopyAddressCommand), &QAction::triggered, this, [this] { copyColumnsOfSelection(ColIp); });
    connect(m_rowActions.at(str::CopyMacCommand), &QAction::triggered, this, [this] { copyColumnsOfSelection(ColMac); });
    // -1 stands for the whole row instead of one column.
    connect(m_rowActions.at(str::CopyRowCommand), &QAction::triggered, this, [this] { copyColumnsOfSelection(-1); });

    m_menu->addAction(m_rowActions.at(str::OpenWebPageCommand));
    m_menu->setDefaultAction(m_rowActions.at(str::OpenWebPageCommand));
    m_menu->addSeparator();
    m_menu->addAction(m_rowActions.at(str::CopyAddressCommand));
    m_menu->addAction(m_rowActions.at(str::CopyMacCommand));
    m_menu->addAction(m_rowActions.at(str::CopyRowCommand));
    // The commands on the selected devices: the toolbar's own actions, so the same rules
    // enable them.
    m_menu->addSeparator();
    for (const int id : {ID_MODIFY_IP, ID_CONNECT_SELECTED, ID_DELETE_DEVICE})
        m_menu->addAction(commands.at(id));
    m_menu->addSeparator();
    for (const int id : kToolbarCommands)
        if (isBatchCommand(id))
            m_menu->addAction(commands.at(id));
}

void RowMenu::openWebPageOfMenuDevice()
{
    // The device the menu was opened on, wherever a rebuild has moved it since.
    for (int row = 0; row < m_model->rowCount(); ++row) {
        if (const DeviceEntry *entry = m_model->entryAt(row); entry && entry->id == m_menuDevice) {
            openWebPage(row);
            return;
        }
    }
}

void RowMenu::popUp(const QPoint &position)
{
    const QModelIndex index = m_list->indexAt(position);
    // Cleared first, so a click on empty space, or on a hidden row, leaves no device from the last
    // menu. The selection stays, and copying remains possible.
    m_menuDevice = 0;
    if (index.isValid() && !m_find.isRowHidden(index.row())) {
        if (!m_selection.isSelected(index.row())) {
            // NoUpdate moves the current row without touching the selection; selectRows then
            // replaces the selection with this row.
            m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
            m_selection.selectRows({index.row()});
        }
        if (const DeviceEntry *entry = m_model->entryAt(index.row()))
            m_menuDevice = entry->id;
    }
    // Emitted after the selection has changed, so listeners judge the commands by the rows the
    // menu will act on.
    emit aboutToPopUp();
    const bool rows = m_selection.count() > 0;
    m_rowActions.at(str::OpenWebPageCommand)->setEnabled(m_menuDevice != 0);
    for (const int id : {str::CopyAddressCommand, str::CopyMacCommand, str::CopyRowCommand})
        m_rowActions.at(id)->setEnabled(rows);
    // popup returns at once, which is why the device is kept in a member and not in a local.
    m_menu->popup(m_list->viewport()->mapToGlobal(position));
}

void RowMenu::copyColumnsOfSelection(int column)
{
    // The selected rows the list shows, top to bottom, one line each; a whole row is its
    // columns' texts separated by tabs. The texts are the entries'.
    QStringList lines;
    for (const int row : m_selection.rows()) {
        const DeviceEntry *entry = m_model->entryAt(row);
        if (!entry)
            continue;
        if (column >= 0) {
            lines << entry->text(DeviceColumn(column));
        } else {
            QStringList cells;
            // An empty cell still gets its tab, so the columns line up when pasted: three columns
            // always give two tabs.
            for (int c = 0; c < m_model->columnCount(); ++c)
                cells << entry->text(DeviceColumn(c));
            lines << cells.join(QLatin1Char('\t'));
        }
    }
    // With no lines the clipboard keeps its content. There is no line break after the last line.
    if (!lines.isEmpty())
        QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

bool RowMenu::openWebPage(int row)
{
    const DeviceEntry *entry = m_model->entryAt(row);
    if (!entry)
        return false;
    // The URL is a value of its own, so `entry` is not read again once a message box is open and
    // events run.
    const QUrl url = ui::deviceWebPage(*entry);
    if (!url.isValid()) {
        m_screen.messageBox(loadString(str::WebPageNoAddress), MessageIcon::Warning, QString());
        return false;
    }
    // An empty opener is tested before it is called and reported like a failed one, with the
    // address in the message.
    if (!m_openUrl || !m_openUrl(url)) {
        m_screen.messageBox(formatString(str::WebPageNotOpened, {url.toString()}), MessageIcon::Warning, QString());
        return false;
    }
    return true;
}

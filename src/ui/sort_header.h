#pragma once
// The device list's title row and the table's order: a title click sorts the table by that
// column through the core, and the sort mark shows the table's order whether the click sorted
// or not. The order is kept for the next start (ListStateStore, by column key).

#include <QObject>

#include <functional>

class DeviceListModel;
class DeviceListView;

namespace kestrel {
class ViewCore;
}

class SortHeader : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(SortHeader)

public:
    /// `clicked` is asked whether a title click may sort now (no command waits).
    SortHeader(DeviceListView *list, DeviceListModel *model, std::function<bool()> clickAccepted, QObject *parent);

    /// Sorts the core's rows as the settings say and shows the mark.
    void restore(kestrel::ViewCore &core);
    /// Shows the table's order on the title row, once every column exists.
    void showSortIndicator();

signals:
    /// A title click sorted the table.
    void sorted();

private:
    void titleClicked(int column);

    DeviceListView *m_list;
    DeviceListModel *m_model;
    std::function<bool()> m_clickAccepted;
    kestrel::ViewCore *m_core = nullptr;
};

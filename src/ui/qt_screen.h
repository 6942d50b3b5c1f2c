#pragma once
// The Qt side of the core's Screen: the device list's change notifications and selection (by
// the list's model, RowSelection, ColumnFitter, FindFilter and BatchSummary), the parameter
// panel's fields, message boxes, the wait cursor, and the waits, wake-ups and view timers
// (CommandWait). A shown list reads its rows when it paints them, so of written cells only
// those in sight are announced (assistive tools hear of every change).

#include "operations/screen.h"

#include <QObject>

class QWidget;
class BatchSummary;
class CParamSetWnd;
class ColumnFitter;
class CommandWait;
class DeviceListModel;
class DeviceListView;
class FindFilter;
class RowSelection;
class SortHeader;

class QtScreen : public QObject, public kestrel::Screen {
    Q_OBJECT
    Q_DISABLE_COPY(QtScreen)

public:
    struct Parts {
        QWidget *view;
        DeviceListModel *model;
        DeviceListView *list;
        CParamSetWnd *panel;
        RowSelection *selection;
        FindFilter *find;
        ColumnFitter *fitter;
        BatchSummary *summary;
        SortHeader *sort;
        CommandWait *wait;
    };
    QtScreen(const Parts &parts, QObject *parent);
    ~QtScreen() override;

    /// While a command runs: the number of devices its questions name; -1 names none.
    void setQuestionDevices(int count) { m_questionDevices = count; }

    int listColumnCount() const override;
    void listInsertColumn(int column, const QString &title) override;
    int listRowCount() const override;
    void rowsReset(int rowCount) override;
    void cellsChanged(int firstRow, int lastRow, int firstColumn, int lastColumn) override;
    void cellRangesChanged(std::span<const kestrel::CellRange> ranges) override;
    bool listIsSelected(int row) const override;
    int listSelectedCount() const override;
    std::vector<int> listSelectedRows() const override;
    void listSelectAll() override;
    void listSelectRows(const std::vector<int> &rows) override;
    QString panelUser() const override;
    QString panelPassword() const override;
    std::uint32_t panelConfigIp() const override;
    std::uint32_t panelSubnetMask() const override;
    std::uint32_t panelGateway() const override;
    void setDeviceCount(int count) override;
    void setTitle(const QString &title) override;
    void messageBox(const QString &text, kestrel::MessageIcon icon, const QString &caption) override;
    kestrel::Answer question(const QString &text, const QString &caption, kestrel::Buttons buttons,
                             kestrel::MessageIcon icon,
                             kestrel::DefaultButton defaultButton = kestrel::DefaultButton::Affirmative) override;
    void setWaitCursor(bool on) override;
    void startTimer(int id, std::chrono::milliseconds period) override;
    void stopTimer(int id) override;
    void wake() override;
    void waitFor(kestrel::Completion &completion) override;
    void commandStateChanged() override;

signals:
    /// The enable state of commands may have changed.
    void commandStatesMayHaveChanged();

private:
    Parts m_parts;
    int m_questionDevices = -1;
    int m_waitCursorDepth = 0;
    /// The rows in sight while one piece of work writes cells (nothing scrolls meanwhile); looked
    /// up at its first write and forgotten once control returns.
    int m_sightTop = 0;
    int m_sightBottom = -1;
    bool m_sightKnown = false;
};

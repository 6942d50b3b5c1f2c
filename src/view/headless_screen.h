#pragma once
// A screen without widgets: the list's row count and selection in memory (its texts are read
// from the table of the core it is attached to), panel fields as plain values and scripted
// answers to questions, on the small event loop of view/headless_event_loop.h (runUntil, pump),
// which delivers the core's mailbox and view timers on the calling thread. Used by kestrel-cli
// and by tests.

#include "view/headless_event_loop.h"

#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

namespace kestrel {

class ViewCore;

class HeadlessScreen : public HeadlessEventLoop {
public:
    struct Box {
        QString text;
        QString caption;
        MessageIcon icon;
        bool question;
        DefaultButton defaultButton = DefaultButton::Affirmative;
    };

    HeadlessScreen();
    /// Reads the list's texts from `core`'s table and delivers its loop's work (or neither).
    void attach(ViewCore *core);

    // Screen
    int listColumnCount() const override { return static_cast<int>(m_columns.size()); }
    void listInsertColumn(int column, const QString &title) override;
    int listRowCount() const override { return m_shownRows; }
    void rowsReset(int rowCount) override;
    void cellsChanged(int, int, int, int) override {}
    bool listIsSelected(int row) const override;
    int listSelectedCount() const override;
    std::vector<int> listSelectedRows() const override;
    void listSelectAll() override;
    void listSelectRows(const std::vector<int> &rows) override;
    QString panelUser() const override { return user; }
    QString panelPassword() const override { return password; }
    std::uint32_t panelConfigIp() const override { return configIp; }
    std::uint32_t panelSubnetMask() const override { return subnetMask; }
    std::uint32_t panelGateway() const override { return gateway; }
    void setDeviceCount(int count) override { deviceCount = count; }
    void setTitle(const QString &t) override { title = t; }
    void messageBox(const QString &text, MessageIcon icon, const QString &caption) override;
    Answer question(const QString &text, const QString &caption, Buttons buttons, MessageIcon icon,
                    DefaultButton defaultButton = DefaultButton::Affirmative) override;
    void setWaitCursor(bool on) override { waitCursorDepth += on ? 1 : -1; }

    void select(int row, bool selected = true);
    void clearSelection();
    /// The text row `row` shows in `column`: its entry's, read from the attached core's table.
    QString listText(int row, int column) const;

    // Panel fields and observations.
    QString user = QStringLiteral("admin");
    QString password;
    std::uint32_t configIp = 0;
    std::uint32_t subnetMask = 0xFFFFFF00u;
    std::uint32_t gateway = 0;
    int deviceCount = 0;
    /// How many times the rows were reset (rebuilt or emptied).
    int resets = 0;
    QString title;
    int waitCursorDepth = 0;
    std::vector<Box> boxes;
    /// Answers for the next questions, in order; when empty `defaultAnswer` is given.
    std::deque<Answer> answers;
    Answer defaultAnswer = Answer::Cancel;
    /// Called for every message box and question (the CLI prints them).
    std::function<void(const Box &)> onBox;

private:
    ViewCore *m_core = nullptr;
    std::vector<QString> m_columns;
    int m_shownRows = 0;
    std::vector<bool> m_selected;
};

} // namespace kestrel

#pragma once
// What the device view's core needs from the screen, one port per concern: the list's change
// notifications (ListPort), its selection (SelectionPort), the parameter panel's fields
// (PanelPort), the title, message boxes and the wait cursor (DialogPort), view timers
// (TimerPort), and a wake-up for the mailbox and blocking waits (WaitPort). Screen is all of
// them: the Qt view implements it with widgets (and keeps painting while it waits); the CLI and
// the tests implement it headless. An operation takes only the ports it uses.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kestrel {

/// Cells of the device list, inclusive bounds.
struct CellRange {
    int firstRow;
    int lastRow;
    int firstColumn;
    int lastColumn;
};

enum class MessageIcon { Error, Warning, Information, Question };
enum class Buttons { Ok, OkCancel, YesNo };
enum class Answer { Ok, Cancel, Yes, No };
/// The button Enter picks: the affirmative one (Ok, Yes) or, before anything destructive, the
/// negative one (Cancel, No).
enum class DefaultButton { Affirmative, Negative };

/// A one-shot event a thread signals and the user-interface thread waits for. With a count it
/// fires after that many signals (one per worker).
class Completion {
public:
    explicit Completion(int count = 1) : m_remaining(count) {}
    void signal()
    {
        std::lock_guard lock(m_mutex);
        if (m_remaining > 0 && --m_remaining == 0)
            m_cv.notify_all();
    }
    bool done() const
    {
        std::lock_guard lock(m_mutex);
        return m_remaining <= 0;
    }
    bool waitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [this] { return m_remaining <= 0; });
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_remaining <= 0; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_remaining;
};

/// The device list (control 20000). Row i shows entry i of the device table: the screen reads
/// the texts from the entries and keeps none of its own. The core says when they change;
/// between two resets the number of rows shown stays as the last reset set it, whatever the
/// table holds meanwhile (a search appends from its own thread).
class ListPort {
public:
    virtual ~ListPort() = default;
    virtual int listColumnCount() const = 0;
    virtual void listInsertColumn(int column, const QString &title) = 0;
    /// Rows shown, as the last rowsReset() set them.
    virtual int listRowCount() const = 0;
    /// The list now shows entries 0 .. rowCount-1 of the table, every text possibly new. The
    /// selection is emptied and every column fitted to its texts again.
    virtual void rowsReset(int rowCount) = 0;
    /// The texts of these cells (inclusive bounds) changed in their entries; their columns are
    /// fitted again.
    virtual void cellsChanged(int firstRow, int lastRow, int firstColumn, int lastColumn) = 0;
    /// Several such changes told at once (a status refresh names thousands of scattered cells);
    /// the same as one cellsChanged() per range, in order.
    virtual void cellRangesChanged(std::span<const CellRange> ranges)
    {
        for (const CellRange &r : ranges)
            cellsChanged(r.firstRow, r.lastRow, r.firstColumn, r.lastColumn);
    }
};

/// The list's selection, by row.
class SelectionPort {
public:
    virtual ~SelectionPort() = default;
    virtual bool listIsSelected(int row) const = 0;
    virtual int listSelectedCount() const = 0;
    /// The selected rows, ascending.
    virtual std::vector<int> listSelectedRows() const = 0;
    virtual void listSelectAll() = 0;
    /// Replaces the selection with `rows` (ascending row numbers).
    virtual void listSelectRows(const std::vector<int> &rows) = 0;
};

/// The parameter panel (control 20001): the login and the address fields, and the device count
/// it shows.
class PanelPort {
public:
    virtual ~PanelPort() = default;
    virtual QString panelUser() const = 0;
    virtual QString panelPassword() const = 0;
    /// Address fields, first field in the most significant byte; empty reads as 0.
    virtual std::uint32_t panelConfigIp() const = 0;
    virtual std::uint32_t panelSubnetMask() const = 0;
    virtual std::uint32_t panelGateway() const = 0;
    virtual void setDeviceCount(int count) = 0;
};

/// What the window tells the operator: its title, modal boxes, the wait cursor, and that the
/// enable state of commands may have changed.
class DialogPort {
public:
    virtual ~DialogPort() = default;
    virtual void setTitle(const QString &title) = 0;
    /// Modal boxes. The caption is the application title unless one is given.
    virtual void messageBox(const QString &text, MessageIcon icon, const QString &caption) = 0;
    virtual Answer question(const QString &text, const QString &caption, Buttons buttons, MessageIcon icon,
                            DefaultButton defaultButton = DefaultButton::Affirmative) = 0;
    virtual void setWaitCursor(bool on) = 0;
    /// The enable state of commands may have changed (selection, cycle, format).
    virtual void commandStateChanged() {}
};

/// View timers, handled on the user-interface thread through the view core's loop
/// (CoreLoop::timerFired).
class TimerPort {
public:
    virtual ~TimerPort() = default;
    /// Starts or restarts timer `id`.
    virtual void startTimer(int id, std::chrono::milliseconds period) = 0;
    virtual void stopTimer(int id) = 0;
};

/// The mailbox's wake-up and the blocking waits of the user-interface thread.
class WaitPort {
public:
    virtual ~WaitPort() = default;
    /// Thread-safe: the mailbox has messages; call CoreLoop::dispatchPosted on the UI thread.
    virtual void wake() = 0;
    /// Blocks the user-interface thread until `completion` is done. No input, no mailbox
    /// message and no view timer is handled meanwhile; a window keeps painting.
    virtual void waitFor(Completion &completion) = 0;
};

/// The whole screen: every port above. An object that needs only some takes only those.
class Screen : public ListPort,
               public SelectionPort,
               public PanelPort,
               public DialogPort,
               public TimerPort,
               public WaitPort {
public:
    ~Screen() override = default;
};

} // namespace kestrel

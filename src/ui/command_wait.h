#pragma once
// The Qt side of the core's waits, wake-ups and view timers, and the one rule for the
// operator's input while a command waits.
//
// Event discipline (all on the user-interface thread):
//   - wake() may be called from any thread; it queues one call of the core loop's
//     dispatchPosted (view/core_loop.h).
//   - waitFor() runs everything except user input as it is posted, so the window keeps
//     painting (a nested event loop, ended by a watcher thread when the wait is over); mailbox
//     wake-ups and view-timer ticks that arrive meanwhile are held here and re-queued once the
//     outermost wait returns (the core also keeps them while a command runs and drains its
//     mailbox when the command ends).
//   - While a command waits the window takes no input (an application event filter drops it),
//     except the command that closes the window; work held for later (whenIdle) runs once the
//     outermost wait has returned.

#include "operations/screen.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

class QAction;
class QTimer;
class QWidget;

namespace kestrel {
class ViewCore;
}

class CommandWait : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY(CommandWait)

public:
    /// `window` is the widget whose window takes no input while a command waits.
    explicit CommandWait(QWidget *window);
    ~CommandWait() override;

    void setCore(kestrel::ViewCore *core) { m_core = core; }
    /// From now on the window's input is dropped while a command waits. Called once the window's
    /// other application-wide filters are in place: the last one installed is asked first.
    void guardWindowInput();
    /// True while a command waits inside waitFor().
    bool isWaiting() const { return m_waitDepth > 0; }
    /// The one command the operator can give while a command waits: closing the window (a
    /// running cycle then ends at once). Every other input to the window is dropped meanwhile.
    void setQuitAction(QAction *action) { m_quitAction = action; }
    /// Runs `work` now, or once the outermost wait has returned (queued, in the order held).
    void whenIdle(std::function<void()> work);

    void waitFor(kestrel::Completion &completion);
    void wake();
    void startViewTimer(int id, std::chrono::milliseconds period);
    void stopViewTimer(int id);
    void stopViewTimers();

signals:
    /// A posted message or a view-timer tick has been handled: command states may differ.
    void handled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void dispatchMailbox();
    void viewTimerFired(int id);
    void resumeDeferredWork();

    QWidget *m_window;
    kestrel::ViewCore *m_core = nullptr;
    QAction *m_quitAction = nullptr;
    std::map<int, QTimer *> m_timers;
    std::vector<std::function<void()>> m_heldWork;
    int m_waitDepth = 0;
    bool m_mailboxDeferred = false;
};

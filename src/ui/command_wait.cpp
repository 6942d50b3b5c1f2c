#include "ui/command_wait.h"

#include "view/view_core.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <system_error>
#include <thread>

using namespace kestrel;

namespace {

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
        return true;
    default:
        return false;
    }
}

} // namespace

CommandWait::CommandWait(QWidget *window)
    : QObject(window)
    , m_window(window)
{
}

void CommandWait::guardWindowInput()
{
    qApp->installEventFilter(this);
}

CommandWait::~CommandWait()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool CommandWait::eventFilter(QObject *watched, QEvent *event)
{
    // While a command waits the window takes no input, except the command that closes it.
    // Other windows (a box shown meanwhile) are left alone.
    if (isWaiting() && isUserInput(event->type())) {
        if (watched == m_quitAction && event->type() == QEvent::Shortcut)
            return false;
        if (qobject_cast<QAction *>(watched))
            return true;
        if (auto *widget = qobject_cast<QWidget *>(watched))
            return widget->window() == m_window->window();
        if (watched == m_window->window()->windowHandle())
            return true;
    }
    return false;
}

void CommandWait::whenIdle(std::function<void()> work)
{
    if (isWaiting())
        m_heldWork.push_back(std::move(work));
    else
        work();
}

void CommandWait::startViewTimer(int id, std::chrono::milliseconds period)
{
    QTimer *&timer = m_timers[id];
    if (!timer) {
        timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("viewTimer%1").arg(id));
        connect(timer, &QTimer::timeout, this, [this, id] { viewTimerFired(id); });
    }
    timer->start(period);
}

void CommandWait::stopViewTimer(int id)
{
    const auto it = m_timers.find(id);
    if (it != m_timers.end())
        it->second->stop();
}

void CommandWait::stopViewTimers()
{
    for (auto &[id, timer] : m_timers)
        timer->stop();
}

void CommandWait::viewTimerFired(int id)
{
    // While a command waits, the core holds the tick with its other held work; a restart of
    // the timer before the tick is handled drops it.
    if (isWaiting()) {
        m_core->loop().holdTimerTick(id);
        return;
    }
    m_core->loop().timerFired(id);
    emit handled();
}

void CommandWait::wake()
{
    // Any thread: queues one call on the user-interface thread, to the window it wakes.
    QMetaObject::invokeMethod(m_window, [this] { dispatchMailbox(); }, Qt::QueuedConnection);
}

void CommandWait::dispatchMailbox()
{
    if (isWaiting()) {
        m_mailboxDeferred = true;
        return;
    }
    m_core->loop().dispatchPosted();
    emit handled();
}

void CommandWait::waitFor(Completion &completion)
{
    ++m_waitDepth;
    if (!completion.done()) {
        // The loop sleeps until something is posted to it (a paint, a timer, a batch of rows to
        // show) and runs it at once; a watcher ends it as soon as the completion fires.
        QEventLoop loop;
        std::thread watcher;
        try {
            watcher = std::thread([&completion, &loop] {
                completion.wait();
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
            });
        } catch (const std::system_error &) {
            // No thread to spare: the turns below look at the completion every 10 ms.
        }
        // Input is read, so that the key that closes the window is seen at once; the event
        // filter drops the rest of the window's input while the wait lasts.
        if (watcher.joinable())
            loop.exec();
        // An application that quits ends every loop; the wait still lasts until the completion.
        while (!completion.waitFor(std::chrono::milliseconds(10)))
            QCoreApplication::processEvents();
        if (watcher.joinable())
            watcher.join();
    }
    if (--m_waitDepth == 0)
        resumeDeferredWork();
}

void CommandWait::resumeDeferredWork()
{
    // Queued, not called: the command that waited is still on the stack. The core hands out
    // the held work (messages in posting order, then timer ticks) once no command runs.
    if (std::exchange(m_mailboxDeferred, false) || m_core->loop().hasHeldWork())
        wake();
    for (std::function<void()> &work : std::exchange(m_heldWork, {}))
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

#include "view/view_core.h"

#include "netprotocol/net_device_data.h"
#include "platform/string_table.h"
#include "platform/timing.h"
#include "sdk/qz_device_data.h"
#include "view/command_outcome.h"

#include <vardasdk.h>

#include <unistd.h>

#include <algorithm>

namespace kestrel {
namespace {
std::atomic<ViewCore *> g_activeView{nullptr};
} // namespace

ViewCore::ViewCore(Screen &screen)
    : m_screen(screen)
    , m_notifyTarget{&ViewCore::postThunk, this}
{
    g_activeView.store(this, std::memory_order_release);
}

ViewCore::~ViewCore()
{
    if (!m_destroyed)
        windowDestroyed();
    {
        std::lock_guard lock(m_flagLock);
        m_stopWatchers = true;
    }
    m_flagChanged.notify_all();
    for (Watcher &w : m_waiterThreads)
        if (w.thread.joinable())
            w.thread.join();
    if (m_receiveThread.joinable())
        m_receiveThread.join();
    if (m_searchSocket >= 0)
        ::close(m_searchSocket);
    if (m_cycleStopFd >= 0)
        ::close(m_cycleStopFd);
    ViewCore *self = this;
    g_activeView.compare_exchange_strong(self, nullptr);
    // Reply objects still waiting in the mailbox belong to the view.
    for (const PostedMessage &m : m_mailbox)
        if (m.id == WM_CONFIG_REPLY && m.lParam)
            delete reinterpret_cast<CQZDeviceData *>(m.lParam);
}

ViewCore *ViewCore::activeView()
{
    return g_activeView.load(std::memory_order_acquire);
}

void ViewCore::initialUpdate()
{
    m_screen.setTitle(loadString(str::AppTitle));
    if (m_screen.listColumnCount() == 0) {
        for (int c = 0; c < ColumnCount; ++c) {
            m_screen.listInsertColumn(c, loadString(columnTitleId(c)));
            m_screen.listAutosizeColumn(c);
        }
    }
    beginCommand();
    OnRefresh();
    endCommand();
}

void ViewCore::windowDestroyed()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    // A net-protocol search still running would go on posting to this view.
    if (NetSearchDoneFlag.load() == 0)
        NetSearch(0, window(), WM_NET_SEARCH_RESULT);
    stopViewTimer(TIMER_NET_SEARCH);
    DisconnectAll();
    m_table.ClearTable();
}

// ---------------------------------------------------------------------------------------------
// Commands and their enable rules

bool ViewCore::hasSelection() const
{
    return m_screen.listSelectedCount() > 0;
}

bool ViewCore::isCommandEnabled(int id) const
{
    const bool idle = m_searchSocket < 0 && !m_receiveThread.joinable();
    const bool selection = m_screen.listSelectedCount() > 0;
    const bool noFormat = m_formatBusy == 0;
    switch (id) {
    case ID_REFRESH_DEVICES:
    case ID_CONNECT_ALL:
        return idle;
    case ID_MODIFY_IP:
    case ID_CONNECT_SELECTED:
        return idle && selection;
    case ID_DELETE_DEVICE:
        return selection;
    default:
        return isBatchCommand(id) && selection && noFormat;
    }
}

void ViewCore::onCommand(int id)
{
    if (m_busy || !isCommandEnabled(id))
        return;
    beginCommand();
    switch (id) {
    case ID_REFRESH_DEVICES:
        OnRefresh();
        break;
    case ID_MODIFY_IP:
        ModifyIp();
        break;
    case ID_CONNECT_ALL:
        ConnectDevices(true);
        break;
    case ID_CONNECT_SELECTED:
        ConnectDevices(false);
        break;
    case ID_DELETE_DEVICE:
        DeleteDevices();
        break;
    default:
        if (const int operation = batchOperationOf(id); operation != OpNone) {
            m_batchCommand = operation;
            RunBatchOperation();
        }
        break;
    }
    endCommand();
}

void ViewCore::beginCommand()
{
    m_busy = true;
    m_screen.commandStateChanged();
}

void ViewCore::endCommand()
{
    m_busy = false;
    m_screen.commandStateChanged();
    dispatchPosted();
}

// ---------------------------------------------------------------------------------------------
// Mailbox and timers

void ViewCore::postThunk(void *context, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)
{
    static_cast<ViewCore *>(context)->post(message, wParam, lParam);
}

void ViewCore::post(std::uint32_t id, std::uintptr_t wParam, std::intptr_t lParam)
{
    {
        std::lock_guard lock(m_mailboxLock);
        m_mailbox.push_back(PostedMessage{id, wParam, lParam});
    }
    m_screen.wake();
}

void ViewCore::dispatchPosted()
{
    if (m_busy)
        return;
    // Messages in posting order, then the held ticks in the order they fell due; a handler may
    // post or restart a timer, so both queues are looked at again after each piece of work.
    for (;;) {
        PostedMessage message;
        bool haveMessage = false;
        {
            std::lock_guard lock(m_mailboxLock);
            if (!m_mailbox.empty()) {
                message = m_mailbox.front();
                m_mailbox.pop_front();
                haveMessage = true;
            }
        }
        if (haveMessage) {
            m_busy = true;
            handleMessage(message);
            m_busy = false;
            continue;
        }
        if (m_heldTicks.empty())
            break;
        const int id = m_heldTicks.front();
        m_heldTicks.pop_front();
        m_busy = true;
        handleTimer(id);
        m_busy = false;
    }
    m_screen.commandStateChanged();
}

bool ViewCore::hasHeldWork() const
{
    if (!m_heldTicks.empty())
        return true;
    std::lock_guard lock(m_mailboxLock);
    return !m_mailbox.empty();
}

void ViewCore::holdTimerTick(int id)
{
    if (std::find(m_heldTicks.begin(), m_heldTicks.end(), id) == m_heldTicks.end())
        m_heldTicks.push_back(id);
}

void ViewCore::startViewTimer(int id, std::chrono::milliseconds period)
{
    std::erase(m_heldTicks, id);
    m_screen.startTimer(id, period);
}

void ViewCore::stopViewTimer(int id)
{
    std::erase(m_heldTicks, id);
    m_screen.stopTimer(id);
}

void ViewCore::timerFired(int id)
{
    if (m_busy) {
        holdTimerTick(id);
        return;
    }
    m_busy = true;
    handleTimer(id);
    m_busy = false;
    dispatchPosted();
}

void ViewCore::handleTimer(int id)
{
    switch (id) {
    case TIMER_STATUS_REFRESH:
        RefreshStatusColumns();
        break;
    case TIMER_FORMAT_PROGRESS:
        FormatProgressTick();
        break;
    case TIMER_NET_SEARCH:
        OnNetSearchTick();
        break;
    default:
        break;
    }
}

std::intptr_t ViewCore::handleMessage(const PostedMessage &m)
{
    switch (m.id) {
    case WM_SDK_DEVICE_EVENT:
        OnSdkDeviceEvent(static_cast<std::int32_t>(static_cast<std::uint32_t>(m.wParam)));
        return 0;
    case WM_CONFIG_REPLY:
        return OnConfigReply(m.wParam, m.lParam);
    case WM_NET_SEARCH_RESULT:
        return OnNetSearchResult(m.wParam);
    case WM_NET_CONNECTION_LOST:
        OnNetConnectionLost(m.wParam);
        return 0;
    case WM_SEARCH_DONE:
        OnSearchDone();
        return 0;
    case WM_NET_LIBRARY_NOTIFY:
        NetHandleNotify();
        return 0;
    case WM_NET_RECONNECTED:
        OnNetReconnected(m.wParam);
        return 0;
    default:
        return 0;
    }
}

void ViewCore::errorBox(int stringId)
{
    m_screen.messageBox(loadString(stringId), MessageIcon::Error, loadString(str::AppTitle));
}

void ViewCore::UpdateDeviceCount(int count)
{
    m_screen.setDeviceCount(count);
}

void ViewCore::copyAlarmFlags(std::int32_t loginHandle, const std::uint8_t *flags)
{
    std::lock_guard lock(m_tableLock);
    bool claimed = false;
    for (DeviceEntry &entry : m_table) {
        CQZDeviceData *device = entry.sdk();
        if (device && device->loginHandle() == loginHandle) {
            std::memcpy(device->m_alarmInputs, flags, sizeof device->m_alarmInputs);
            claimed = true;
        }
    }
    if (claimed || loginHandle <= 0)
        return;
    // An alarm that came with the login reply can be handed over before the login has stored
    // its handle (the call has not returned, or the configuration is still being read): keep
    // it for the device that will hold that handle.
    if (m_earlyAlarms.size() >= kMaxEarlyAlarms && m_earlyAlarms.find(loginHandle) == m_earlyAlarms.end())
        m_earlyAlarms.erase(m_earlyAlarms.begin()); // the oldest login's
    auto &kept = m_earlyAlarms[loginHandle];
    for (std::size_t i = 0; i < kept.size(); ++i)
        kept[i] |= flags[i];
}

void ViewCore::claimEarlyAlarms(CQZDeviceData &device)
{
    if (m_earlyAlarms.empty())
        return;
    const auto it = m_earlyAlarms.find(device.loginHandle());
    if (it == m_earlyAlarms.end())
        return;
    for (std::size_t i = 0; i < it->second.size(); ++i)
        device.m_alarmInputs[i] |= it->second[i];
    m_earlyAlarms.erase(it);
}

} // namespace kestrel

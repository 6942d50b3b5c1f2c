// Net-protocol search results and connection routing on the view.

#include "broadcast/cycle_bounds.h"
#include "netprotocol/net_device_data.h"
#include "platform/codepage.h"
#include "platform/timing.h"
#include "view/view_core.h"

#include <memory>

namespace kestrel {

std::intptr_t ViewCore::OnNetSearchResult(std::uintptr_t wParam)
{
    const auto *record = reinterpret_cast<const PeltSearchResult *>(wParam);
    if (!record || !record->description)
        return 0;
    // Descriptions are short; cap the scan so a broken record cannot run away.
    const QString text = fromCodePage(record->description, 64 * 1024);
    auto device = std::make_unique<CNetDeviceData>();
    QString mac;
    if (!device->SetDescription(text, mac))
        return 0;
    for (const DeviceEntry &entry : m_table) {
        if (const CNetDeviceData *listed = entry.net(); listed && listed->GetMac() == mac)
            return 0;
    }
    device->m_hNotifyWnd = window();
    m_table.Append(NetProtocolDevice, device.release());
    // Each new device restarts the window, up to the refresh's overall limit.
    startViewTimer(TIMER_NET_SEARCH,
                   netWindowPeriod(CycleClock::now(), m_netSearchLimitUntil, timing().netSearchWindow));
    return 1;
}

void ViewCore::OnNetConnectionLost(std::uintptr_t wParam)
{
    const auto session = reinterpret_cast<PeltSession>(wParam);
    if (!session)
        return;
    for (DeviceEntry &entry : m_table) {
        CNetDeviceData *net = entry.net();
        if (net && net->session() == session && !net->hasReconnectTimer())
            net->StartReconnectTimer();
    }
}

void ViewCore::OnNetReconnected(std::uintptr_t wParam)
{
    auto *target = reinterpret_cast<CNetDeviceData *>(wParam);
    if (!target)
        return;
    // The object may have been deleted since the timer posted; only touch listed objects.
    for (DeviceEntry &entry : m_table) {
        if (entry.net() == target) {
            target->StopReconnectTimer();
            return;
        }
    }
}

} // namespace kestrel

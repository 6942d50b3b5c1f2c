// Refresh: close every connection, empty the table, run both searches, and when both are over
// turn the raw results into rows.

#include "broadcast/cycle_bounds.h"
#include "broadcast/packet_codec.h"
#include "netprotocol/net_device_data.h"
#include "platform/codepage.h"
#include "platform/timing.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

#include <vardasdk.h>

#include <QSet>

namespace kestrel {

// A refresh runs in two halves joined by the table and the two search flags. The first half logs
// out and drops the old devices, clears the flags and starts both searches, which leave raw
// entries in m_table. The second half is OnSearchDone: it filters and formats those entries first,
// so that sorting, row filling and the device count see only the ones that stay.
void ViewCore::OnRefresh()
{
    SearchBothFamilies();
    startSearchWatcher();
}

void ViewCore::SearchBothFamilies()
{
    m_screen.setWaitCursor(true);
    // Must come before ClearTable, since DisconnectAll reaches the devices through the table's
    // entries.
    DisconnectAll();
    m_table.ClearTable();
    m_screen.listSetRedraw(false);
    m_screen.listDeleteAllRows();
    m_screen.listSetRedraw(true);
    // Both flags go back to 0 before either search starts, so a 1 left by the last refresh cannot
    // pass for the end of this one.
    setFlag(SearchDoneFlag, 0);
    setFlag(NetSearchDoneFlag, 0);
    m_netSearchLimitUntil = CycleClock::now() + searchTimeLimit();
    startViewTimer(TIMER_NET_SEARCH, timing().netSearchWindow);
    NetSearch(1, window(), WM_NET_SEARCH_RESULT);
    SearchCycle();
    m_screen.setWaitCursor(false);
}

void ViewCore::DisconnectAll()
{
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(nullptr);
    for (DeviceEntry &entry : m_table) {
        if (CQZDeviceData *sdk = entry.sdk()) {
            // Stopped before the logout, or a relogin tick could come after it and log the device
            // in again.
            sdk->StopReloginTimer();
            sdk->Logout();
        } else if (CNetDeviceData *net = entry.net()) {
            net->Close();
        }
    }
    RefreshStatusColumns();
    stopViewTimer(TIMER_STATUS_REFRESH);
}

void ViewCore::OnNetSearchTick()
{
    setFlag(NetSearchDoneFlag, 1);
    stopViewTimer(TIMER_NET_SEARCH);
    NetSearch(0, window(), WM_NET_SEARCH_RESULT);
}

void ViewCore::OnSearchDone()
{
    IntakeSearchResults();
    m_table.SortTable(m_sortMode);
    FillRows();
    UpdateDeviceCount(m_screen.listRowCount());
    ++m_intakeCount;
}

void ViewCore::IntakeSearchResults()
{
    // MAC texts of the SDK entries kept so far, that is of every earlier SDK entry.
    QSet<QString> earlierMacs;
    for (auto it = m_table.begin(); it != m_table.end();) {
        DeviceEntry &entry = *it;
        if (CQZDeviceData *sdk = entry.sdk()) {
            // A filled MAC text marks an entry as done, so a second intake leaves it alone and
            // only notes its MAC.
            if (!entry.texts[ColMac].isEmpty()) {
                earlierMacs.insert(entry.texts[ColMac]); // formatted by an earlier intake
                ++it;
                continue;
            }
            const QString type = replyDeviceTypeText(sdk->m_reply);
            // The match is case-sensitive: "IPC-TEST" stays, "ipc-lower" goes. The MAC of a
            // dropped entry is not noted, so a camera answering after a recorder with the same MAC
            // is still listed.
            bool drop = !type.startsWith(QLatin1String("IPC"));
            const QString mac = replyMacText(sdk->m_reply);
            // The device that answered first stays.
            if (!drop && earlierMacs.contains(mac))
                drop = true;
            if (drop) {
                // Copied because erase ends the entry that the reference names, while
                // DestroyDevice still needs it.
                const DeviceEntry removed = entry;
                it = m_table.erase(it);
                DestroyDevice(removed);
                continue;
            }
            entry.texts[ColIp] = replyAddressText(sdk->m_reply);
            entry.texts[ColPort] = replyPortText(sdk->m_reply);
            entry.texts[ColMac] = mac;
            entry.texts[ColType] = type;
            entry.texts[ColName] = replyDeviceName(sdk->m_reply);
            sdk->setLoginAddress(entry.texts[ColIp]);
            earlierMacs.insert(mac);
            ++it;
        } else if (CNetDeviceData *net = entry.net()) {
            // Net entries are not checked against earlierMacs, so a device found by both families
            // keeps two rows.
            if (net->m_strDescription.isEmpty()) {
                const DeviceEntry removed = entry;
                it = m_table.erase(it);
                DestroyDevice(removed);
                continue;
            }
            net->ParseDescription();
            entry.texts[ColIp] = net->m_strValue[KeyIp];
            entry.texts[ColPort] = net->m_strValue[KeyRtspPort];
            entry.texts[ColMac] = net->m_strValue[KeyMac];
            entry.texts[ColType] = net->m_strValue[KeyDevType];
            entry.texts[ColName] = net->m_strValue[KeyName];
            ++it;
        } else {
            ++it;
        }
    }
}

} // namespace kestrel

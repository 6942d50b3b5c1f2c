// Connect, disconnect notice and delete. Connecting starts one worker per chosen device, all at
// once, and blocks the user-interface thread (which keeps painting) until every worker ended.

#include "netprotocol/net_device_data.h"
#include "platform/string_table.h"
#include "platform/timing.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace kestrel {
namespace {

struct ConnectRequest {
    DeviceEntry *entry;
    QString user;
    QString password;
};

int ConnectWorker(std::unique_ptr<ConnectRequest> request)
{
    if (CQZDeviceData *sdk = request->entry->sdk())
        sdk->Login(request->user, request->password);
    else if (CNetDeviceData *net = request->entry->net())
        net->Login(request->user, request->password);
    return 0;
}

} // namespace

void ViewCore::ConnectDevices(bool allRows)
{
    if (m_table.empty())
        return;
    const QString user = m_screen.panelUser();
    const QString password = m_screen.panelPassword();
    if (user.isEmpty() || password.isEmpty()) {
        m_screen.messageBox(loadString(str::MissingCredentials), MessageIcon::Information, loadString(str::AppTitle));
        return;
    }
    m_screen.setWaitCursor(true);
    // Events of the logins below wait in the library until every worker has stored its handle
    // and the callback is registered again: an alarm or a loss reported in between still
    // finds its device.
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(nullptr);
    // First-family devices take a user name of at most 31 bytes and a password of at most 15:
    // their rows say so instead of failing without a word.
    const bool sdkCredentialsFit = CQZDeviceData::CredentialsFit(user, password);
    const QString tooLong = loadString(str::CredentialsTooLong);
    std::vector<DeviceEntry *> chosen;
    chosen.reserve(allRows ? m_table.count() : static_cast<std::size_t>(m_screen.listSelectedCount()));
    int row = 0;
    for (DeviceEntry &entry : m_table) {
        if (allRows || m_screen.listIsSelected(row)) {
            if (entry.sdk() && !sdkCredentialsFit) {
                if (entry.sdk()->loginHandle() == 0)
                    setCell(row, ColStatus, tooLong);
            } else {
                if (entry.sdk() && entry.texts[ColStatus] == tooLong)
                    setCell(row, ColStatus, QString());
                chosen.push_back(&entry);
            }
        }
        ++row;
    }
    Completion allDone(static_cast<int>(chosen.size()));
    std::vector<std::thread> workers;
    workers.reserve(chosen.size());
    for (DeviceEntry *entry : chosen) {
        auto request = std::make_unique<ConnectRequest>(ConnectRequest{entry, user, password});
        try {
            workers.emplace_back([request = std::move(request), &allDone]() mutable {
                pthread_setname_np(pthread_self(), "kestrel-connect");
                ConnectWorker(std::move(request));
                allDone.signal();
            });
        } catch (const std::system_error &) {
            allDone.signal(); // a worker that cannot start is skipped
        }
    }
    if (!chosen.empty())
        m_screen.waitFor(allDone);
    for (std::thread &worker : workers)
        worker.join();
    QZ_SDVR_SetDVRMessCallBack_EX_Nvs(&SdkMessageCallback);
    RefreshStatusColumns();
    startViewTimer(TIMER_STATUS_REFRESH, timing().statusRefresh);
    m_screen.setWaitCursor(false);
}

void ViewCore::OnSdkDeviceEvent(std::int32_t loginHandle)
{
    for (DeviceEntry &entry : m_table) {
        CQZDeviceData *sdk = entry.sdk();
        if (sdk && loginHandle != 0 && sdk->loginHandle() == loginHandle)
            sdk->Logout();
    }
}

void ViewCore::DeleteDevices()
{
    const int selected = m_screen.listSelectedCount();
    if (selected == 0)
        return;
    QString question;
    if (selected == 1) {
        int row = 0;
        while (row < m_screen.listRowCount() && !m_screen.listIsSelected(row))
            ++row;
        question = formatString(str::DeleteOne, {loadString(columnTitleId(ColIp)), m_screen.listText(row, ColIp),
                                                 loadString(columnTitleId(ColType)), m_screen.listText(row, ColType)});
    } else {
        question = formatString(str::DeleteMany, {QString::number(selected)});
    }
    if (m_screen.question(question, loadString(str::ConfirmCaption), Buttons::YesNo, MessageIcon::Question)
        != Answer::Yes)
        return;
    // Row i shows entry i, so the selected rows name the entries to remove, also where two
    // entries show one address (both families may describe one camera).
    std::vector<DeviceTable::iterator> chosen;
    int row = 0;
    for (auto it = m_table.begin(); it != m_table.end() && row < m_screen.listRowCount(); ++it, ++row)
        if (m_screen.listIsSelected(row))
            chosen.push_back(it);
    for (const DeviceTable::iterator &it : chosen) {
        const DeviceEntry removed = *it;
        m_table.erase(it);
        if (CQZDeviceData *sdk = removed.sdk()) {
            sdk->StopReloginTimer();
            sdk->Logout();
        } else if (CNetDeviceData *net = removed.net()) {
            net->Close();
        }
        DestroyDevice(removed);
    }
    FillRows();
    UpdateDeviceCount(m_screen.listRowCount());
}

} // namespace kestrel

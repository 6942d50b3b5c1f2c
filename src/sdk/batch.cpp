// Batch dispatcher: one row operation for every selected row whose state column shows
// "connected", in table order, on the user-interface thread.

#include "netprotocol/net_device_data.h"
#include "platform/string_table.h"
#include "platform/timing.h"
#include "sdk/qz_device_data.h"
#include "view/view_core.h"

namespace kestrel {
namespace {

QString diskStateText(int state, std::int32_t capacity, std::int32_t freeSpace)
{
    switch (state) {
    case 0:
        return formatString(str::DiskSize, {QString::number(freeSpace), QString::number(capacity)});
    case 1:
        return loadString(str::DiskError);
    case 2:
        return loadString(str::FileSystemError);
    case 3:
        return loadString(str::NoSdCard);
    default:
        return loadString(str::DiskInfoFailed);
    }
}

} // namespace

void ViewCore::RunBatchOperation()
{
    const QString connected = loadString(str::Connected);
    const auto runsOn = [&](int row) {
        return m_screen.listIsSelected(row) && m_screen.listText(row, ColState) == connected;
    };
    // Commands that erase something ask first, with Cancel as the default button.
    if (m_batchCommand == OpRestoreFactory
        && m_screen.question(loadString(str::RestoreQuestion), loadString(str::AppTitle), Buttons::OkCancel,
                             MessageIcon::Question, DefaultButton::Negative)
            != Answer::Ok)
        return;
    if (m_batchCommand == OpFormat) {
        int devices = 0;
        for (int row = 0; row < m_screen.listRowCount(); ++row)
            if (runsOn(row))
                ++devices;
        if (devices > 0
            && m_screen.question(formatString(str::FormatQuestion, {QString::number(devices)}),
                                 loadString(str::AppTitle), Buttons::OkCancel, MessageIcon::Warning,
                                 DefaultButton::Negative)
                != Answer::Ok)
            return;
    }
    m_screen.setWaitCursor(true);
    m_sdkDhcpCycleDone = false;
    int row = 0;
    for (DeviceEntry &entry : m_table) {
        if (runsOn(row))
            runBatchRow(m_batchCommand, entry.kind, entry.device, row);
        ++row;
    }
    m_screen.setWaitCursor(false);
}

void ViewCore::runBatchRow(int operation, DeviceKind kind, void *device, int row)
{
    auto *sdk = kind == SdkDevice ? static_cast<CQZDeviceData *>(device) : nullptr;
    auto *net = kind == NetProtocolDevice ? static_cast<CNetDeviceData *>(device) : nullptr;
    auto status = [&](bool ok, int okText, int failText) {
        setCell(row, ColStatus, loadString(ok ? okText : failText));
    };
    switch (operation) {
    case OpSyncTime:
        status(sdk ? sdk->SyncTime() : net ? net->SyncTime() : false, str::TimeSyncOk, str::TimeSyncFailed);
        break;
    case OpRestoreFactory:
        status(sdk ? sdk->RestoreFactory() : net ? net->RestoreFactory() : false, str::RestoreOk,
               str::RestoreFailed);
        break;
    case OpAlarmOutOn:
    case OpAlarmOutOff: {
        if (net) {
            // The second family's library has no alarm output call: nothing is switched.
            setCell(row, ColStatus, loadString(str::AlarmOutNotSupported));
            break;
        }
        const bool on = operation == OpAlarmOutOn;
        status(sdk && sdk->SetAlarmOut(on), str::AlarmOutOk, str::AlarmOutFailed);
        break;
    }
    case OpTalkOn:
    case OpTalkOff: {
        const bool on = operation == OpTalkOn;
        status(sdk ? sdk->SetTalk(on) : net ? net->SetTalk(on) : false, on ? str::TalkOnOk : str::TalkOff,
               str::TalkFailed);
        break;
    }
    case OpDiskState: {
        std::int32_t capacity = 0;
        std::int32_t freeSpace = 0;
        // No disk state is read from a net-protocol device: it shows the read failure text.
        const int state = sdk ? sdk->GetDiskState(capacity, freeSpace) : -1;
        setCell(row, ColDisk, diskStateText(state, capacity, freeSpace));
        break;
    }
    case OpFormat:
        FormatRow(kind, device, row);
        break;
    case OpDhcpOn:
    case OpDhcpOff:
        dhcpSwitchRow(kind, device, operation == OpDhcpOn);
        break;
    default:
        break;
    }
}

bool ViewCore::FormatRow(DeviceKind kind, void *device, int row)
{
    auto *sdk = kind == SdkDevice ? static_cast<CQZDeviceData *>(device) : nullptr;
    bool started = false;
    if (sdk && sdk->loginHandle() != 0) {
        sdk->m_lFormatHandle = QZ_SDVR_FormatDisk(sdk->loginHandle(), 0);
        started = sdk->m_lFormatHandle > 0;
        if (!started)
            sdk->m_lFormatHandle = 0;
    }
    if (started) {
        setCell(row, ColStatus, loadString(str::FormatStarted));
        startViewTimer(TIMER_FORMAT_PROGRESS, timing().formatPoll);
        m_formatBusy = 1;
        m_screen.commandStateChanged();
    } else {
        setCell(row, ColStatus, loadString(str::FormatFailed));
    }
    return started;
}

void ViewCore::FormatProgressTick()
{
    auto closeFormat = [](CQZDeviceData *sdk) {
        QZ_SDVR_CloseFormatHandle(sdk->m_lFormatHandle);
        sdk->m_lFormatHandle = 0;
        sdk->m_nFormatStall = 0;
        sdk->m_nLastFormatProgress = 0;
    };
    bool allDone = true;
    int row = 0;
    for (DeviceEntry &entry : m_table) {
        CQZDeviceData *sdk = entry.sdk();
        if (sdk && sdk->m_lFormatHandle > 0) {
            allDone = false;
            std::int32_t current = 0;
            std::int32_t percent = 0;
            std::int32_t status = 0;
            // The job runs on in the device while its connection is down, and the handle serves
            // the login that follows. A device not logged in right now, or a failed poll, shows
            // no new percentage: the last one stands and the poll counts as one without change,
            // so a device that never comes back times out like a stalled format.
            if (sdk->loginHandle() <= 0
                || !QZ_SDVR_GetFormatProgress(sdk->m_lFormatHandle, &current, &percent, &status)) {
                percent = sdk->m_nLastFormatProgress;
                status = 0;
            }
            if (status == 1) {
                setCell(row, ColStatus, loadString(str::FormatOk));
                closeFormat(sdk);
                return; // the rest is polled at the next tick
            }
            if (status >= 2 && status <= 5) {
                setCell(row, ColStatus, loadString(str::FormatFailed));
                closeFormat(sdk);
                return;
            }
            setCell(row, ColStatus, formatString(str::FormatProgress, {QString::number(percent)}));
            if (percent == sdk->m_nLastFormatProgress) {
                if (++sdk->m_nFormatStall > 90) {
                    setCell(row, ColStatus, loadString(str::FormatTimeout));
                    closeFormat(sdk);
                } else {
                    sdk->m_nLastFormatProgress = percent;
                }
            } else {
                sdk->m_nFormatStall = 0;
                sdk->m_nLastFormatProgress = percent;
            }
        }
        ++row;
    }
    if (allDone) {
        stopViewTimer(TIMER_FORMAT_PROGRESS);
        m_formatBusy = 0;
        m_screen.commandStateChanged();
    }
}

} // namespace kestrel

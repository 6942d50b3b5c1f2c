#include "operations/batch_dispatcher.h"

#include "operations/operation_ids.h"
#include "platform/string_table.h"
#include "platform/timing.h"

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

void BatchDispatcher::run(int operation)
{
    std::vector<DeviceEntry *> chosen = m_rows.selectedEntries();
    std::erase_if(chosen, [](const DeviceEntry *entry) { return !entry->connected; });
    // Commands that erase something ask first, with Cancel as the default button.
    if (operation == OpRestoreFactory
        && m_screen.question(loadString(str::RestoreQuestion), loadString(str::AppTitle), Buttons::OkCancel,
                             MessageIcon::Question, DefaultButton::Negative)
            != Answer::Ok)
        return;
    if (operation == OpFormat && !chosen.empty()
        && m_screen.question(formatString(str::FormatQuestion, {QString::number(chosen.size())}),
                             loadString(str::AppTitle), Buttons::OkCancel, MessageIcon::Warning,
                             DefaultButton::Negative)
            != Answer::Ok)
        return;
    m_screen.setWaitCursor(true);
    m_dhcp.beginRun(chosen);
    for (DeviceEntry *entry : chosen)
        runOn(operation, *entry);
    m_screen.setWaitCursor(false);
}

void BatchDispatcher::runOn(int operation, DeviceEntry &entry)
{
    Device &device = entry.device();
    auto status = [&](bool ok, int okText, int failText) {
        m_rows.setResult(entry, ColStatus, loadString(ok ? okText : failText), operation,
                         ok ? ResultKind::Succeeded : ResultKind::Failed);
    };
    switch (operation) {
    case OpSyncTime:
        status(device.SyncTime(), str::TimeSyncOk, str::TimeSyncFailed);
        break;
    case OpRestoreFactory:
        status(device.RestoreFactory(), str::RestoreOk, str::RestoreFailed);
        break;
    case OpAlarmOutOn:
    case OpAlarmOutOff: {
        if (!device.hasAlarmOutputs()) {
            // Nothing is switched on a device without alarm outputs.
            m_rows.setResult(entry, ColStatus, loadString(str::AlarmOutNotSupported), operation,
                             ResultKind::NotSupported);
            break;
        }
        status(device.SetAlarmOut(operation == OpAlarmOutOn), str::AlarmOutOk, str::AlarmOutFailed);
        break;
    }
    case OpTalkOn:
    case OpTalkOff: {
        const bool on = operation == OpTalkOn;
        status(device.SetTalk(on), on ? str::TalkOnOk : str::TalkOff, str::TalkFailed);
        break;
    }
    case OpDiskState: {
        std::int32_t capacity = 0;
        std::int32_t freeSpace = 0;
        // A device that reads no storage shows the read failure text. A missing card or a disk
        // fault is what the device reports: the state was read.
        DeviceStorage *storage = device.storage();
        const bool readable = storage != nullptr;
        const int state = readable ? storage->GetDiskState(capacity, freeSpace) : -1;
        const ResultKind kind = !readable                    ? ResultKind::NotSupported
                                : state >= 0 && state <= 3 ? ResultKind::Succeeded
                                                           : ResultKind::Failed;
        m_rows.setResult(entry, ColDisk, diskStateText(state, capacity, freeSpace), operation, kind);
        break;
    }
    case OpFormat:
        m_format.start(entry);
        break;
    case OpDhcpOn:
    case OpDhcpOff:
        m_dhcp.switchDevice(entry, operation == OpDhcpOn);
        break;
    default:
        break;
    }
}

} // namespace kestrel

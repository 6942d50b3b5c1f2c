#include "operations/batch_dispatcher.h"

#include "platform/string_table.h"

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

BatchReport BatchDispatcher::run(const BatchRequest &request)
{
    BatchReport report;
    if (!request.action)
        return report;
    const BatchAction &action = *request.action;
    std::vector<DeviceEntry *> chosen;
    for (DeviceEntry *entry : request.targets) {
        // Passed over unless connected; which ones is decided before anything runs.
        report.lines.push_back({entry->id, entry->connected ? BatchOutcome::Failed : BatchOutcome::NotConnected});
        if (entry->connected)
            chosen.push_back(entry);
    }
    // Commands that erase something run only as the operator confirmed them, before.
    if (action.question.neededFor(chosen.size()) && !request.confirmed)
        return BatchReport{};
    report.resultOperation = action.resultOperation;
    report.column = action.column;
    m_dialogs.setWaitCursor(true);
    m_dhcp.beginRun(chosen, request.panel);
    for (DeviceEntry *entry : chosen)
        runOn(action, *entry);
    m_dialogs.setWaitCursor(false);
    // What each device's entry holds now; results that come later are read again from the
    // entries (BatchReport::readAgain).
    for (std::size_t i = 0; i < report.lines.size(); ++i)
        if (report.lines[i].outcome != BatchOutcome::NotConnected)
            report.lines[i].outcome =
                batchOutcome(resultOutcome(action.resultOperation, request.targets[i]->result(action.column)));
    return report;
}

void BatchDispatcher::runOn(const BatchAction &action, DeviceEntry &entry)
{
    Device &device = entry.device();
    switch (action.hook) {
    case BatchHook::None:
        if (action.supported && !action.supported(device)) {
            // Nothing is done on a device that lacks what the command needs.
            m_rows.setResult(entry, action.column, loadString(action.notSupportedText), action.operation,
                             ResultKind::NotSupported);
        } else if (action.call) {
            const bool ok = action.call(device, action.on);
            m_rows.setResult(entry, action.column, loadString(ok ? action.okText : action.failText), action.operation,
                             ok ? ResultKind::Succeeded : ResultKind::Failed);
        }
        break;
    case BatchHook::DiskState: {
        std::int32_t capacity = 0;
        std::int32_t freeSpace = 0;
        // A device without storage shows the read failure text. A missing card or a disk fault
        // is what the device reports: the state was read.
        DeviceStorage *storage = device.storage();
        const int state = storage ? storage->GetDiskState(capacity, freeSpace) : -1;
        const ResultKind kind = !storage                     ? ResultKind::NotSupported
                                : state >= 0 && state <= 3 ? ResultKind::Succeeded
                                                           : ResultKind::Failed;
        m_rows.setResult(entry, action.column, diskStateText(state, capacity, freeSpace), action.operation, kind);
        break;
    }
    case BatchHook::Format:
        m_format.start(entry);
        break;
    case BatchHook::Dhcp:
        m_dhcp.switchDevice(entry, action.on);
        break;
    }
}

} // namespace kestrel

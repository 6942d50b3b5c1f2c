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

void BatchDispatcher::run(const BatchAction &action)
{
    std::vector<DeviceEntry *> chosen = m_rows.selectedEntries();
    std::erase_if(chosen, [](const DeviceEntry *entry) { return !entry->connected; });
    // Commands that erase something ask first, with Cancel as the default button.
    if (const BatchQuestion &q = action.question; q.asked() && !(q.namesCount && chosen.empty())) {
        const QString text =
            q.namesCount ? formatString(q.text, {QString::number(chosen.size())}) : loadString(q.text);
        if (m_screen.question(text, loadString(str::AppTitle), Buttons::OkCancel, q.icon, DefaultButton::Negative)
            != Answer::Ok)
            return;
    }
    m_screen.setWaitCursor(true);
    m_dhcp.beginRun(chosen);
    for (DeviceEntry *entry : chosen)
        runOn(action, *entry);
    m_screen.setWaitCursor(false);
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
        // A device that reads no storage shows the read failure text. A missing card or a disk
        // fault is what the device reports: the state was read.
        const bool readable = !action.supported || action.supported(device);
        const int state = readable ? device.GetDiskState(capacity, freeSpace) : -1;
        const ResultKind kind = !readable                    ? ResultKind::NotSupported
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

#include "operations/format_progress.h"

#include "operations/operation_ids.h"
#include "platform/string_table.h"
#include "platform/timing.h"

namespace kestrel {

bool FormatProgress::start(DeviceEntry &entry)
{
    DeviceStorage *storage = entry.device().storage();
    const bool started = storage && storage->StartFormat();
    if (started) {
        m_running[entry.id] = Running{entry.device().sessionNumber(), 0, 0};
        m_rows.setResult(entry, ColStatus, loadString(str::FormatStarted), OpFormat, ResultKind::Running);
        m_core.startViewTimer(TIMER_FORMAT_PROGRESS, timing().formatPoll);
        m_busy = true;
        m_screen.commandStateChanged();
    } else {
        // A device without storage has no format call: nothing was done there.
        m_rows.setResult(entry, ColStatus, loadString(str::FormatFailed), OpFormat,
                         storage ? ResultKind::Failed : ResultKind::NotSupported);
    }
    return started;
}

bool FormatProgress::jobGone(const DeviceEntry &entry, Device &device) const
{
    const std::int64_t login = device.sessionNumber();
    const auto running = m_running.find(entry.id);
    if (login == 0 || running == m_running.end() || running->second.answeredOn == login)
        return false;
    // The progress call cannot tell an unknown job from an answer that came too late: a read
    // on the same login that does answer tells them apart.
    std::int32_t capacityMb = 0;
    std::int32_t freeMb = 0;
    return device.storage()->GetDiskState(capacityMb, freeMb) >= 0;
}

void FormatProgress::close(DeviceEntry &entry)
{
    if (DeviceStorage *storage = entry.device().storage())
        storage->CloseFormat();
    m_running.erase(entry.id);
}

void FormatProgress::tick()
{
    bool allDone = true;
    for (DeviceEntry &entry : m_table) {
        Device &device = entry.device();
        DeviceStorage *storage = device.storage();
        if (!storage || !storage->formatRunning())
            continue;
        Running &running = m_running[entry.id];
        std::int32_t percent = 0;
        std::int32_t status = 0;
        // The job runs on in the device while its connection is down, and the handle serves
        // the login that follows. A device not logged in right now, or a failed poll, shows
        // no new percentage: the last one stands and the poll counts as one without change,
        // so a device that never comes back times out like a stalled format. A relogin that
        // finds no job (the device restarted) ends the format at once.
        if (storage->PollFormat(percent, status)) {
            running.answeredOn = device.sessionNumber();
        } else if (jobGone(entry, device)) {
            m_rows.setResult(entry, ColStatus, loadString(str::FormatJobGone), OpFormat, ResultKind::Failed);
            close(entry);
            continue;
        } else {
            percent = running.lastPercent;
            status = 0;
        }
        allDone = false;
        if (status == 1) {
            m_rows.setResult(entry, ColStatus, loadString(str::FormatOk), OpFormat, ResultKind::Succeeded);
            close(entry);
            return; // the rest is polled at the next tick
        }
        if (status >= 2 && status <= 5) {
            m_rows.setResult(entry, ColStatus, loadString(str::FormatFailed), OpFormat, ResultKind::Failed);
            close(entry);
            return;
        }
        m_rows.setResult(entry, ColStatus, formatString(str::FormatProgress, {QString::number(percent)}), OpFormat,
                         ResultKind::Running);
        if (percent == running.lastPercent) {
            if (++running.stalled > 90) {
                m_rows.setResult(entry, ColStatus, loadString(str::FormatTimeout), OpFormat, ResultKind::Failed);
                close(entry);
            }
        } else {
            running.stalled = 0;
            running.lastPercent = percent;
        }
    }
    if (allDone) {
        m_running.clear(); // devices deleted while their format ran
        m_core.stopViewTimer(TIMER_FORMAT_PROGRESS);
        m_busy = false;
        m_screen.commandStateChanged();
    }
}

} // namespace kestrel

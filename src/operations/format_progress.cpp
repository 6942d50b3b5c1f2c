#include "operations/format_progress.h"

#include "operations/operation_ids.h"
#include "platform/string_table.h"
#include "platform/timing.h"

namespace kestrel {

bool FormatProgress::start(DeviceEntry &entry)
{
    CQZDeviceData *sdk = entry.sdk();
    const bool started = sdk && sdk->StartFormat();
    if (started) {
        m_answeredOn[entry.id] = sdk->loginHandle();
        m_rows.setResult(entry, ColStatus, loadString(str::FormatStarted), OpFormat, ResultKind::Running);
        m_core.startViewTimer(TIMER_FORMAT_PROGRESS, timing().formatPoll);
        m_busy = true;
        m_screen.commandStateChanged();
    } else {
        // The second family has no SD card call: nothing was done there.
        m_rows.setResult(entry, ColStatus, loadString(str::FormatFailed), OpFormat,
                         sdk ? ResultKind::Failed : ResultKind::NotSupported);
    }
    return started;
}

bool FormatProgress::jobGone(const DeviceEntry &entry, CQZDeviceData &sdk) const
{
    const std::int32_t login = sdk.loginHandle();
    const auto answered = m_answeredOn.find(entry.id);
    if (login <= 0 || answered == m_answeredOn.end() || answered->second == login)
        return false;
    // The progress call cannot tell an unknown job from an answer that came too late: a read
    // on the same login that does answer tells them apart.
    std::int32_t capacityMb = 0;
    std::int32_t freeMb = 0;
    return sdk.GetDiskState(capacityMb, freeMb) >= 0;
}

void FormatProgress::tick()
{
    auto closeFormat = [this](DeviceEntry &entry, CQZDeviceData *sdk) {
        sdk->CloseFormat();
        m_answeredOn.erase(entry.id);
    };
    bool allDone = true;
    for (DeviceEntry &entry : m_table) {
        CQZDeviceData *sdk = entry.sdk();
        if (sdk && sdk->formatRunning()) {
            std::int32_t percent = 0;
            std::int32_t status = 0;
            // The job runs on in the device while its connection is down, and the handle serves
            // the login that follows. A device not logged in right now, or a failed poll, shows
            // no new percentage: the last one stands and the poll counts as one without change,
            // so a device that never comes back times out like a stalled format. A relogin that
            // finds no job (the device restarted) ends the format at once.
            if (sdk->PollFormat(percent, status)) {
                m_answeredOn[entry.id] = sdk->loginHandle();
            } else if (jobGone(entry, *sdk)) {
                m_rows.setResult(entry, ColStatus, loadString(str::FormatJobGone), OpFormat, ResultKind::Failed);
                closeFormat(entry, sdk);
                continue;
            } else {
                percent = sdk->m_nLastFormatProgress;
                status = 0;
            }
            allDone = false;
            if (status == 1) {
                m_rows.setResult(entry, ColStatus, loadString(str::FormatOk), OpFormat, ResultKind::Succeeded);
                closeFormat(entry, sdk);
                return; // the rest is polled at the next tick
            }
            if (status >= 2 && status <= 5) {
                m_rows.setResult(entry, ColStatus, loadString(str::FormatFailed), OpFormat, ResultKind::Failed);
                closeFormat(entry, sdk);
                return;
            }
            m_rows.setResult(entry, ColStatus, formatString(str::FormatProgress, {QString::number(percent)}), OpFormat,
                             ResultKind::Running);
            if (percent == sdk->m_nLastFormatProgress) {
                if (++sdk->m_nFormatStall > 90) {
                    m_rows.setResult(entry, ColStatus, loadString(str::FormatTimeout), OpFormat, ResultKind::Failed);
                    closeFormat(entry, sdk);
                } else {
                    sdk->m_nLastFormatProgress = percent;
                }
            } else {
                sdk->m_nFormatStall = 0;
                sdk->m_nLastFormatProgress = percent;
            }
        }
    }
    if (allDone) {
        m_answeredOn.clear(); // devices deleted while their format ran
        m_core.stopViewTimer(TIMER_FORMAT_PROGRESS);
        m_busy = false;
        m_screen.commandStateChanged();
    }
}

} // namespace kestrel

#pragma once
// SD card format: started per row by the batch dispatcher, then followed by view timer
// TIMER_FORMAT_PROGRESS until every started format has ended (done, failed, 90 polls without
// progress, or a relogin that finds the job gone). While one runs, the batch commands are
// disabled.

#include "operations/core_messages.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

#include <cstdint>
#include <unordered_map>

namespace kestrel {

class FormatProgress {
public:
    FormatProgress(DeviceTable &table, Screen &screen, CoreServices &core, DeviceRows &rows)
        : m_table(table), m_screen(screen), m_core(core), m_rows(rows)
    {
    }

    /// Starts formatting `entry`'s card; false (and the failure shown) when it did not start.
    bool start(DeviceEntry &entry);
    /// One poll of every running format.
    void tick();
    /// A format runs.
    bool busy() const { return m_busy; }
    /// Polls in a row that found `entry`'s format at the same percentage (0 when none runs).
    std::uint32_t stalledPolls(const DeviceEntry &entry) const
    {
        const auto it = m_running.find(entry.id);
        return it == m_running.end() ? 0 : it->second.stalled;
    }

private:
    /// After a failed poll: the device is logged in on a login made since the job last
    /// answered, and that login answers, yet not about the job. A restart has ended it.
    bool jobGone(const DeviceEntry &entry, Device &device) const;
    /// Lets go of a format that ended.
    void close(DeviceEntry &entry);

    DeviceTable &m_table;
    Screen &m_screen;
    CoreServices &m_core;
    DeviceRows &m_rows;
    bool m_busy = false;
    /// A format followed: the session it last answered on (its start's at first), the last
    /// percentage and how many polls in a row found it unchanged.
    struct Running {
        std::int64_t answeredOn = 0;
        std::int32_t lastPercent = 0;
        std::uint32_t stalled = 0;
    };
    /// By entry id.
    std::unordered_map<std::uint64_t, Running> m_running;
};

} // namespace kestrel

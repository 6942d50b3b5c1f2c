#pragma once
// SD card format: started per row by the batch dispatcher, then followed by view timer
// TIMER_FORMAT_PROGRESS until every started format has ended (done, failed, or 90 polls
// without progress). While one runs, the batch commands are disabled.

#include "operations/core_messages.h"
#include "operations/device_rows.h"
#include "operations/screen.h"
#include "registry/device_table.h"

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

private:
    DeviceTable &m_table;
    Screen &m_screen;
    CoreServices &m_core;
    DeviceRows &m_rows;
    bool m_busy = false;
};

} // namespace kestrel

#pragma once
// What each command id, posted message and view timer tick runs, and which commands are
// enabled. Everything here runs on the user-interface thread; commands run through the loop
// (view/core_loop.h), which holds the mailbox and the ticks while they do.

#include "operations/address_change.h"
#include "operations/batch_dispatcher.h"
#include "operations/broadcast_cycle.h"
#include "operations/config_results.h"
#include "operations/connections.h"
#include "operations/device_rows.h"
#include "operations/format_progress.h"
#include "operations/refresh.h"
#include "operations/screen.h"
#include "view/batch_commands.h"
#include "view/core_loop.h"

#include <optional>

namespace kestrel {

class CommandRouter final : public CoreLoop::Handler {
public:
    /// The operations a command, message or tick may run.
    struct Operations {
        BroadcastCycle &cycle;
        Refresh &refresh;
        AddressChange &addressChange;
        Connections &connections;
        BatchDispatcher &batch;
        FormatProgress &format;
        DeviceRows &rows;
        ConfigResults &results;
    };

    CommandRouter(Screen &screen, CoreLoop &loop, Operations operations);
    CommandRouter(const CommandRouter &) = delete;
    CommandRouter &operator=(const CommandRouter &) = delete;

    // Commands (ids of view/messages.h).
    /// Runs command `id` unless a command runs or the command is disabled.
    void onCommand(int id);
    bool isCommandEnabled(int id) const;
    /// Runs a batch request built without the screen (the command line): unless a command runs
    /// or `command` is disabled for the request's targets. Returns the report, or nothing when it
    /// did not run.
    std::optional<BatchReport> runBatch(const BatchCommand &command, BatchRequest request);
    /// Runs an address change built without the screen (the command line), unless a command
    /// runs or the address change is disabled. False when nothing ran.
    bool runAddressChange(const AddressRequest &request);
    /// The report of the batch command the last onCommand ran; nothing when it ran none (another
    /// command, or a question declined).
    const std::optional<BatchReport> &lastBatchReport() const { return m_lastBatch; }
    /// Test hook: the enable rules see a cycle open or a format running (or not) whatever the
    /// operations say; nullopt gives the decision back to them.
    void pretendForEnableRules(std::optional<bool> cycleOpen, std::optional<bool> formatBusy)
    {
        m_pretendCycleOpen = cycleOpen;
        m_pretendFormatBusy = formatBusy;
    }
    /// Column title click: sorts by the column unless a command runs.
    void onColumnClick(int column);

    // CoreLoop::Handler
    void handleMessage(CoreMessage &message) override;
    void handleTimer(int id) override;

private:
    CommandConditions conditions() const;

    Screen &m_screen;
    CoreLoop &m_loop;
    Operations m_ops;
    std::optional<bool> m_pretendCycleOpen;
    std::optional<bool> m_pretendFormatBusy;
    std::optional<BatchReport> m_lastBatch;
};

} // namespace kestrel

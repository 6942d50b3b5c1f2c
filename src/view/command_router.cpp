/*
 * Maps each command id, posted message and timer tick to the operation that runs it. Commands from
 * the screen and prepared requests pass the same two gates, an idle loop and the enable rules, and
 * then run inside CoreLoop::runCommand, which holds messages and ticks until they return. The loop
 * calls handleMessage and handleTimer itself, with its busy flag already set, so those two make no
 * such check.
 */
#include "view/command_router.h"

#include "view/batch_commands.h"
#include "view/command_outcome.h"
#include "view/command_requests.h"
#include "netprotocol/net_device_data.h"
#include "view/messages.h"

namespace kestrel {
namespace {

// Gathers the call operators of several lambdas into one object, so std::visit picks the lambda by
// the type of the message held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

} // namespace

CommandRouter::CommandRouter(Screen &screen, CoreLoop &loop, Operations operations)
    : m_screen(screen)
    , m_loop(loop)
    , m_ops(operations)
{
}

CommandConditions CommandRouter::conditions() const
{
    // The pretended values are applied last, so a set one replaces what the operations report,
    // while the selection always comes from the screen.
    CommandConditions conditions;
    conditions.cycleOpen = !m_ops.cycle.idle();
    conditions.selection = m_screen.listSelectedCount() > 0;
    conditions.formatBusy = m_ops.format.busy();
    if (m_pretendCycleOpen)
        conditions.cycleOpen = *m_pretendCycleOpen;
    if (m_pretendFormatBusy)
        conditions.formatBusy = *m_pretendFormatBusy;
    return conditions;
}

bool CommandRouter::isCommandEnabled(int id) const
{
    return commandEnabled(id, conditions());
}

std::optional<BatchReport> CommandRouter::runBatch(const BatchCommand &command, BatchRequest request)
{
    CommandConditions c = conditions();
    // The request names its own targets, so they stand in for the rows selected on the screen;
    // with no targets the rules see no selection.
    c.selection = !request.targets.empty();
    if (m_loop.busy() || !commandEnabled(command.id, c))
        return std::nullopt;
    // The request only points at the action inside `command`, which must therefore stay alive
    // until the run below returns.
    request.action = &command.action;
    std::optional<BatchReport> report;
    m_loop.runCommand([&] { report = m_ops.batch.run(request); });
    return report;
}

bool CommandRouter::runAddressChange(const AddressRequest &request)
{
    CommandConditions c = conditions();
    c.selection = !request.targets.empty();
    if (m_loop.busy() || !commandEnabled(ID_MODIFY_IP, c))
        return false;
    // Stays false when the gate above refuses, and otherwise takes the result of the operation's
    // own run.
    bool ran = false;
    m_loop.runCommand([&] { ran = m_ops.addressChange.run(request); });
    return ran;
}

void CommandRouter::onCommand(int id)
{
    // Cleared before the gate, so after a refused, declined or non-batch command lastBatchReport()
    // is empty instead of showing an earlier batch.
    m_lastBatch.reset();
    if (m_loop.busy() || !isCommandEnabled(id))
        return;
    // The questions are asked inside the command too, so messages and ticks that arrive while a
    // dialog is open wait until the command ends.
    m_loop.runCommand([this, id] {
        switch (id) {
        case ID_REFRESH_DEVICES:
            m_ops.refresh.run();
            break;
        case ID_MODIFY_IP:
            // The checks and questions come before the request.
            if (const std::optional<AddressRequest> request =
                    askForAddressRequest(m_ops.addressChange, m_ops.rows, m_screen, m_screen))
                m_ops.addressChange.run(*request);
            break;
        case ID_CONNECT_ALL:
            m_ops.connections.connect(true);
            break;
        case ID_CONNECT_SELECTED:
            m_ops.connections.connect(false);
            break;
        case ID_DELETE_DEVICE:
            m_ops.connections.deleteSelected();
            break;
        default:
            // The question, where the command has one, is asked before the request is made.
            if (const BatchCommand *batch = findBatchCommand(id))
                if (std::optional<BatchRequest> request = askForBatchRequest(batch->action, m_ops.rows, m_screen, m_screen))
                    m_lastBatch = m_ops.batch.run(*request);
            break;
        }
    });
}

void CommandRouter::onColumnClick(int column)
{
    const int mode = m_ops.rows.sortModeForColumn(column);
    // A negative mode means there is nothing to sort by, and the rows keep their order.
    if (mode < 0 || m_loop.busy())
        return;
    m_ops.rows.sortBy(mode);
}

void CommandRouter::handleTimer(int id)
{
    switch (id) {
    case TIMER_STATUS_REFRESH:
        m_ops.rows.RefreshStatusColumns();
        break;
    case TIMER_FORMAT_PROGRESS:
        m_ops.format.tick();
        break;
    case TIMER_NET_SEARCH:
        m_ops.refresh.netSearchWindowEnded();
        break;
    default:
        break;
    }
}

void CommandRouter::handleMessage(CoreMessage &message)
{
    auto &ops = m_ops;
    // There is no catch-all lambda, so the empty one for SearchProgress is needed for the visit to
    // compile.
    std::visit(Overloaded{
                   [&ops](const SdkConnectionLost &m) { ops.connections.sdkConnectionLost(m.loginHandle); },
                   [&ops](const ConfigReply &m) { ops.results.reply(m); },
                   [&ops](const NetSearchResult &m) { ops.refresh.netSearchResult(m.description, m.interfaceIndex); },
                   [&ops](const NetConnectionLost &m) { ops.connections.netConnectionLost(m.session); },
                   [&ops](const NetReconnected &m) { ops.connections.netReconnected(m.serial); },
                   [](const NetLibraryNotify &) { handleNetLibraryNotify(); },
                   [&ops](const SearchDone &) { ops.refresh.searchDone(); },
                   [](const SearchProgress &) {}, // never held: CoreLoop::post() hands it on
               },
               message);
}

} // namespace kestrel

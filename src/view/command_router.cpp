#include "view/command_router.h"

#include "view/batch_commands.h"
#include "view/command_outcome.h"
#include "netprotocol/net_device_data.h"
#include "view/messages.h"

namespace kestrel {
namespace {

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

bool CommandRouter::isCommandEnabled(int id) const
{
    CommandConditions conditions;
    conditions.cycleOpen = !m_ops.cycle.idle();
    conditions.selection = m_screen.listSelectedCount() > 0;
    conditions.formatBusy = m_ops.format.busy();
    if (m_pretendCycleOpen)
        conditions.cycleOpen = *m_pretendCycleOpen;
    if (m_pretendFormatBusy)
        conditions.formatBusy = *m_pretendFormatBusy;
    return commandEnabled(id, conditions);
}

void CommandRouter::onCommand(int id)
{
    if (m_loop.busy() || !isCommandEnabled(id))
        return;
    m_loop.runCommand([this, id] {
        switch (id) {
        case ID_REFRESH_DEVICES:
            m_ops.refresh.run();
            break;
        case ID_MODIFY_IP:
            m_ops.addressChange.run();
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
            if (const BatchCommand *batch = findBatchCommand(id))
                m_ops.batch.run(batch->action);
            break;
        }
    });
}

void CommandRouter::onColumnClick(int column)
{
    const int mode = m_ops.rows.sortModeForColumn(column);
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

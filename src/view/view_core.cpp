/*
 * Ties the view's lifetime to its window: the constructor registers the event sink, initialUpdate
 * starts the first refresh, and windowDestroyed, run once, takes everything down.
 */
#include "view/view_core.h"

#include "platform/string_table.h"

namespace kestrel {

ViewCore::ViewCore(Screen &screen)
    : m_screen(screen)
{
    setSdkEventSink(&m_sdkEvents);
}

ViewCore::~ViewCore()
{
    // Cleared first, as m_sdkEvents and the inbox it feeds are about to be destroyed.
    clearSdkEventSink(&m_sdkEvents);
    if (!m_destroyed)
        windowDestroyed();
    m_cycle.stop();
}

void ViewCore::initialUpdate()
{
    m_screen.setTitle(loadString(str::AppTitle));
    if (m_screen.listColumnCount() == 0) {
        for (int c = 0; c < ColumnCount; ++c)
            m_screen.listInsertColumn(c, loadString(columnTitleId(c)));
    }
    m_loop.runCommand([this] { m_refresh.run(); });
}

void ViewCore::windowDestroyed()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    // A net-protocol search still running would go on posting to this view.
    m_refresh.stopNetSearch();
    // Needs the entries, so it precedes ClearTable.
    m_connections.disconnectAll(false);
    m_refresh.forgetProgress();
    m_table.ClearTable();
}

void ViewCore::setSearchProgressListener(std::function<void()> listener)
{
    // Read before the move, which leaves listener unspecified.
    const bool on = bool(listener);
    m_loop.setSearchProgressListener(std::move(listener));
    m_refresh.setLiveRows(on);
}

} // namespace kestrel

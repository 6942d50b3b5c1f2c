#include "operations/refresh.h"

#include "codec/packet_codec.h"
#include "operations/config_results.h"
#include "operations/cycle_bounds.h"
#include "registry/announcement.h"
#include "platform/codepage.h"
#include "platform/memory_release.h"
#include "platform/timing.h"

#include <QSet>

#include <iterator>
#include <vector>

namespace kestrel {
namespace {

/// Writes the address, port, MAC, type and name texts a device announced into its entry.
void writeAnnounced(DeviceEntry &entry, const Announcement &said)
{
    entry.texts[ColIp] = said.ip;
    entry.texts[ColPort] = said.port;
    entry.texts[ColMac] = said.mac;
    entry.texts[ColType] = said.type;
    entry.texts[ColName] = said.name;
}

} // namespace


Refresh::Refresh(DeviceTable &table, Screen &screen, CoreServices &core, BroadcastCycle &cycle,
                 Connections &connections, DeviceRows &rows)
    : m_table(table), m_screen(screen), m_core(core), m_cycle(cycle), m_connections(connections), m_rows(rows)
{
}

Refresh::~Refresh() = default;

void Refresh::run()
{
    searchBothFamilies();
    m_donePending = true;
    postDoneWhenBothAreOver();
}

void Refresh::searchBothFamilies()
{
    m_screen.setWaitCursor(true);
    m_connections.disconnectAll();
    m_liveLast.reset(); // the entry goes with the table
    m_table.ClearTable();
    m_netBound.reset();
    startProgress();
    m_screen.rowsReset(0);
    m_donePending = false; // an earlier refresh's end is superseded by this one's
    searchDoneFlag.store(0);
    netSearchDoneFlag.store(0);
    m_netSearchLimitUntil = CycleClock::now() + searchTimeLimit();
    m_core.startViewTimer(TIMER_NET_SEARCH, timing().netSearchWindow);
    runNetLibrarySearch(true);
    sdkSearch();
    for (const FamilySearch &search : m_familySearches)
        search(m_table);
    if (m_stage == Progress::Stage::Searching) {
        if (m_liveRows) {
            takeInNewEntries(); // the replies of the cycle's last moments
            showSorted();
        }
        m_liveLast.reset();
        m_liveKept.clear();
        m_stage = Progress::Stage::Waiting;
        tellProgress();
    }
    m_screen.setWaitCursor(false);
}

void Refresh::sdkSearch()
{
    m_cycle.searchCycle();
    searchDoneFlag.store(1);
    postDoneWhenBothAreOver();
}

void Refresh::netSearchWindowEnded()
{
    // The library's search is stopped before the window counts as ended: what it delivers up
    // to the stop is posted ahead of the SearchDone posted here, so the intake sees every
    // device of the search.
    m_core.stopViewTimer(TIMER_NET_SEARCH);
    runNetLibrarySearch(false);
    netSearchDoneFlag.store(1);
    postDoneWhenBothAreOver();
}

void Refresh::runNetLibrarySearch(bool on)
{
    if (m_netSearchStarter)
        m_netSearchStarter(m_core.notifyTarget(), on);
    else
        runNetSearch(m_core.notifyTarget(), on);
}

void Refresh::stopNetSearch()
{
    if (netSearchDoneFlag.load() == 0)
        runNetLibrarySearch(false);
    m_core.stopViewTimer(TIMER_NET_SEARCH);
}

void Refresh::searchDone()
{
    intake();
    m_table.SortTable(m_rows.sortMode());
    // Rows shown as the search ran are usually already the final ones: rebuilding them would
    // only cost a repaint of the whole list.
    if (m_liveRows && m_rows.showsTableAsItIs())
        m_screen.commandStateChanged();
    else
        m_rows.FillRows();
    m_rows.UpdateDeviceCount();
    ++m_intakeCount;
    m_stage = Progress::Stage::Done;
    tellProgress();
    if (m_netBound && !m_netBound->capped().empty()) {
        const std::vector<unsigned> capped = m_netBound->capped();
        m_netBound.reset(); // said once, whichever intake comes first
        showSearchLimitReached(m_screen, capped, searchLimitPerInterface());
    }
    // The previous table and the search's own records are gone by now.
    releaseFreeMemorySoon();
}

void Refresh::intake()
{
    // MACs of the entries kept so far, of the families whose searches may repeat a device.
    QSet<QString> earlierMacs;
    for (auto it = m_table.begin(); it != m_table.end();) {
        switch (takeIn(*it, earlierMacs)) {
        case TakeIn::Kept:
            ++it;
            break;
        case TakeIn::OtherModel:
            ++m_passedOver;
            it = m_table.erase(it);
            break;
        case TakeIn::Dropped:
            it = m_table.erase(it);
            break;
        }
    }
}

Refresh::TakeIn Refresh::takeIn(DeviceEntry &entry, QSet<QString> &earlierMacs)
{
    Device &device = entry.device();
    const bool oncePerMac = device.mayRepeat();
    if (entry.takenIn) {
        if (oncePerMac)
            earlierMacs.insert(device.macText());
        return TakeIn::Kept;
    }
    const Sighting heard = device.sighting();
    switch (heard.verdict) {
    case IntakeVerdict::Keep:
        break;
    case IntakeVerdict::OtherModel:
        return TakeIn::OtherModel;
    case IntakeVerdict::Unreadable:
        return TakeIn::Dropped;
    }
    // Of one MAC the device that answered first stays.
    const Announcement &said = heard.said;
    if (oncePerMac && earlierMacs.contains(said.mac))
        return TakeIn::Dropped;
    writeAnnounced(entry, said);
    if (heard.dhcp)
        entry.texts[ColDhcp] = dhcpStateText(*heard.dhcp);
    device.takenIn(said);
    if (oncePerMac)
        earlierMacs.insert(said.mac);
    entry.takenIn = true;
    return TakeIn::Kept;
}

bool Refresh::netSearchResult(const QByteArray &description, unsigned interfaceIndex)
{
    // Descriptions are short; cap the scan so a broken record cannot run away.
    const QString text = fromCodePage(description.constData(), std::min<std::size_t>(std::size_t(description.size()), 64 * 1024));
    auto device = std::make_unique<CNetDeviceData>();
    QString mac;
    if (!device->SetDescription(text, mac))
        return false;
    if (m_table.findNet(mac))
        return false;
    // The first family's bound: devices beyond it neither get listed nor hold the window open.
    if (!m_netBound)
        m_netBound.emplace(searchLimitPerInterface());
    if (!m_netBound->admit(interfaceIndex))
        return false;
    device->m_hNotifyWnd = m_core.notifyTarget();
    device->m_interfaceIndex = interfaceIndex;
    DeviceEntry &entry = m_table.Append(std::move(device));
    if (m_liveRows && m_stage == Progress::Stage::Waiting) {
        // Listed at once, as the intake will list it (second-family rules look at no other entry).
        QSet<QString> unused;
        if (takeIn(entry, unused) == TakeIn::Kept)
            ++m_liveNetListed;
        else
            m_table.erase(std::prev(m_table.end()));
        tellProgress();
    }
    // Each new device restarts the window, up to the refresh's overall limit.
    m_core.startViewTimer(TIMER_NET_SEARCH,
                          netWindowPeriod(CycleClock::now(), m_netSearchLimitUntil, timing().netSearchWindow));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Live rows: a screen shows the search as it runs.

void Refresh::setLiveRows(bool on)
{
    m_liveRows = on;
    m_cycle.setLiveSearch(on);
}

void Refresh::startProgress()
{
    m_stage = Progress::Stage::Searching;
    m_passedOver = 0;
    m_liveLast.reset();
    m_liveKept.clear();
    m_liveMacs.clear();
    m_liveNetListed = m_liveNetSorted = 0;
    tellProgress();
}

void Refresh::showSorted()
{
    // The stable sort the intake ends with: what it sorts later stays where it is.
    m_table.SortTable(m_rows.sortMode());
    m_rows.FillRows();
    m_liveNetSorted = m_liveNetListed;
}

void Refresh::tellProgress()
{
    if (m_liveRows)
        m_core.post(SearchProgress{});
}

void Refresh::forgetProgress()
{
    m_liveLast.reset();
    m_liveKept.clear();
    m_liveMacs.clear();
    m_stage = Progress::Stage::Idle;
}

void Refresh::takeInNewEntries()
{
    // The receiver appends behind the last entry taken in: the new ones are listed under the
    // table lock and taken in outside it, so that the receiver waits for a short walk at most.
    std::vector<DeviceTable::iterator> fresh;
    {
        std::lock_guard lock(m_table.lock());
        for (auto it = m_liveLast ? std::next(*m_liveLast) : m_table.begin(); it != m_table.end(); ++it)
            fresh.push_back(it);
    }
    for (const DeviceTable::iterator &it : fresh) {
        switch (takeIn(*it, m_liveMacs)) {
        case TakeIn::Kept:
            m_liveLast = it;
            m_liveKept.push_back(&*it);
            break;
        case TakeIn::OtherModel:
            ++m_passedOver;
            m_table.erase(it);
            break;
        case TakeIn::Dropped:
            m_table.erase(it);
            break;
        }
    }
}

Refresh::Progress Refresh::takeInReplies(bool mayRebuild)
{
    if (m_liveRows && m_stage == Progress::Stage::Searching)
        takeInNewEntries();
    if (m_liveRows && m_stage == Progress::Stage::Waiting && mayRebuild && m_liveNetListed != m_liveNetSorted)
        showSorted();
    Progress progress;
    progress.stage = m_stage;
    progress.passedOver = m_passedOver;
    switch (m_stage) {
    case Progress::Stage::Searching:
        progress.found = int(m_liveKept.size());
        progress.rows = m_liveKept;
        if (const std::int64_t ns = m_cycle.quietEndsNs.load())
            progress.quietEnds = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
        break;
    case Progress::Stage::Waiting:
    case Progress::Stage::Done:
        progress.found = int(m_table.count());
        break;
    case Progress::Stage::Idle:
        break;
    }
    return progress;
}

void Refresh::postDoneWhenBothAreOver()
{
    // Both flags are set on this thread, so the refresh that waits for them needs no thread of
    // its own: the second one to be set posts SearchDone, once.
    if (!m_donePending || searchDoneFlag.load() == 0 || netSearchDoneFlag.load() == 0)
        return;
    m_donePending = false;
    m_core.post(SearchDone{});
}

} // namespace kestrel

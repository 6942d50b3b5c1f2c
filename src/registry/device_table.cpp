/*
 * Keeps the device entries in a linked list, whose nodes stay at one address through appends and
 * sorts, so the indexes can hold plain pointers to them. Two indexes are built on demand: one by
 * row, dropped by each change of membership or order, and one by MAC, which survives sorting and
 * grows with appends. Changes are made under the table lock and raise the version. Removed devices
 * are first unlinked under the lock and destroyed after it is released.
 */
#include "registry/device_table.h"

#include "registry/device_order.h"

#include <algorithm>
#include <vector>

namespace kestrel {

namespace {

// Packs the bytes with the first one most significant, so the six bytes of a MAC give distinct
// keys below 2^48.
std::uint64_t macKey(const MacAddress &mac)
{
    std::uint64_t key = 0;
    for (const std::uint8_t b : mac)
        key = (key << 8) | b;
    return key;
}

} // namespace

// Clearing takes the table lock, which the table only refers to: the mutex must outlive the table.
DeviceTable::~DeviceTable()
{
    ClearTable();
}

DeviceEntry &DeviceTable::Append(DevicePtr device)
{
    // The family is settled once here; sdk() and net() rely on it for their static_cast.
    DeviceKind kind = OtherDevice;
    if (dynamic_cast<const CQZDeviceData *>(device.get()))
        kind = SdkDevice;
    else if (dynamic_cast<const CNetDeviceData *>(device.get()))
        kind = NetProtocolDevice;
    std::lock_guard lock(m_tableLock);
    DeviceEntry &entry = m_entries.emplace_back();
    // Ids start at 1 and only rise, so an erased entry's id is not given out again by this table.
    entry.id = m_nextId++;
    entry.object = std::move(device);
    entry.m_kind = kind;
    m_indexValid = false;
    m_version.fetch_add(1, std::memory_order_release);
    if (m_macIndexValid)
        indexMac(entry); // entries never move: the MAC index only grows here
    return entry;
}

DeviceTable::iterator DeviceTable::erase(iterator position)
{
    // Declared outside the locked block so that it outlives the guard; the list node erased inside
    // then holds only an emptied pointer.
    DevicePtr removed;
    iterator next;
    {
        std::lock_guard lock(m_tableLock);
        dropIndex();
        m_version.fetch_add(1, std::memory_order_release);
        removed = std::move(position->object);
        next = m_entries.erase(position);
    }
    return next; // `removed` is destroyed here, outside the lock
}

// The pointer stays good after the lock is released, through appends and sorts, until that entry
// is erased or the table cleared.
DeviceEntry *DeviceTable::at(std::size_t row)
{
    std::lock_guard lock(m_tableLock);
    if (!m_indexValid)
        buildIndex();
    return row < m_index.size() ? m_index[row] : nullptr;
}

std::size_t DeviceTable::rowOf(const DeviceEntry &entry)
{
    std::lock_guard lock(m_tableLock);
    // m_row is current only while the index is, so a stale index is rebuilt before the row is
    // read.
    if (!m_indexValid)
        buildIndex();
    return entry.m_row;
}

// Expects the table lock to be held by the caller, as at() and rowOf() do.
void DeviceTable::buildIndex()
{
    m_index.clear();
    m_index.reserve(m_entries.size());
    for (DeviceEntry &entry : m_entries) {
        entry.m_row = m_index.size();
        m_index.push_back(&entry);
    }
    m_indexValid = true;
}

void DeviceTable::buildMacIndex()
{
    m_sdkByMac.clear();
    m_netByMac.clear();
    for (DeviceEntry &entry : m_entries)
        indexMac(entry);
    m_macIndexValid = true;
}

// With duplicate MACs the entry indexed first stays the one found. An entry of neither family is
// not indexed.
void DeviceTable::indexMac(DeviceEntry &entry)
{
    if (const CQZDeviceData *sdk = entry.sdk())
        m_sdkByMac.try_emplace(macKey(sdk->m_reply.mac), &entry);
    else if (const CNetDeviceData *net = entry.net())
        if (!m_netByMac.contains(net->GetMac()))
            m_netByMac.insert(net->GetMac(), &entry);
}

DeviceEntry *DeviceTable::findSdk(const MacAddress &mac)
{
    std::lock_guard lock(m_tableLock);
    if (!m_macIndexValid)
        buildMacIndex();
    const auto it = m_sdkByMac.find(macKey(mac));
    return it == m_sdkByMac.end() ? nullptr : it->second;
}

DeviceEntry *DeviceTable::findNet(const QString &mac)
{
    std::lock_guard lock(m_tableLock);
    if (!m_macIndexValid)
        buildMacIndex();
    return m_netByMac.value(mac, nullptr);
}

void DeviceTable::ClearTable()
{
    Storage unlinked;
    {
        std::lock_guard lock(m_tableLock);
        // Splicing relinks the nodes without destroying anything, so the lock is held only
        // briefly.
        unlinked.splice(unlinked.end(), m_entries);
        dropIndex();
        m_version.fetch_add(1, std::memory_order_release);
    }
    // Front to back, outside the lock.
    while (!unlinked.empty())
        unlinked.pop_front();
}

int compareOrdinal(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    const char16_t *pa = a.utf16() ? reinterpret_cast<const char16_t *>(a.utf16()) : u"";
    const char16_t *pb = b.utf16() ? reinterpret_cast<const char16_t *>(b.utf16()) : u"";
    for (qsizetype i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return static_cast<std::uint16_t>(pa[i]) < static_cast<std::uint16_t>(pb[i]) ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

int sortModeColumn(int mode)
{
    // The range is checked before dividing, because -1 / 2 is 0 in C++ and would name the first
    // sort rank. Mode 7 gives rank 3, the version column, descending.
    return mode >= 0 && mode < kSortModeCount ? columnOfSortRank(mode / 2) : -1;
}

int sortModeOf(int column, bool descending)
{
    return isColumn(column) ? 2 * columnInfo(column).sortRank + (descending ? 1 : 0) : -1;
}

void DeviceTable::SortTable(int mode)
{
    const int column = sortModeColumn(mode);
    if (column < 0)
        return;
    const bool descending = sortModeDescending(mode);
    const auto key = DeviceColumn(column);
    std::lock_guard lock(m_tableLock);
    m_indexValid = false; // entries keep their addresses: the MAC index stays
    m_version.fetch_add(1, std::memory_order_release);
    // Each entry's key is read once (an address parsed once), the keys sorted stably, and the
    // entries relinked in that order.
    struct Keyed {
        quint32 address;
        bool isAddress;
        // Pointing at the entry's own text avoids a copy and holds because the entries do not move
        // while sorting.
        const QString *text;
        iterator entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(m_entries.size());
    const bool byAddress = columnOrder(column) == ColumnOrder::Address;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        Keyed k{0, false, &it->text(key), it};
        if (byAddress)
            k.isAddress = parseDottedAddress(*k.text, k.address);
        keyed.push_back(k);
    }
    // Addresses precede other texts and compare by their parsed numbers; two texts that are not
    // addresses fall through to the column's text comparison.
    const auto before = [column, byAddress](const Keyed &a, const Keyed &b) {
        if (byAddress && (a.isAddress || b.isAddress)) {
            if (a.isAddress != b.isAddress)
                return a.isAddress;
            return a.address < b.address;
        }
        return compareColumnTexts(column, *a.text, *b.text) < 0;
    };
    // Descending swaps the arguments instead of reversing the result, so entries with equal keys
    // keep their earlier order in both directions.
    if (descending)
        std::stable_sort(keyed.begin(), keyed.end(), [&before](const Keyed &a, const Keyed &b) { return before(b, a); });
    else
        std::stable_sort(keyed.begin(), keyed.end(), before);
    // Moving each node to the end in sorted order leaves the whole list sorted: from B, A, moving
    // A and then B gives A, B.
    for (const Keyed &k : keyed)
        m_entries.splice(m_entries.end(), m_entries, k.entry);
}

} // namespace kestrel

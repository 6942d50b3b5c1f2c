#include "registry/device_table.h"

#include "netprotocol/net_device_data.h"
#include "sdk/qz_device_data.h"

#include <algorithm>
#include <vector>

namespace kestrel {

DeviceTable::~DeviceTable()
{
    ClearTable();
}

void DeviceTable::Append(DeviceKind kind, void *device)
{
    DeviceEntry entry;
    entry.kind = kind;
    entry.device = device;
    std::lock_guard lock(m_tableLock);
    m_entries.push_back(std::move(entry));
    dropIndex();
}

DeviceTable::iterator DeviceTable::erase(iterator position)
{
    std::lock_guard lock(m_tableLock);
    dropIndex();
    return m_entries.erase(position);
}

DeviceTable::iterator DeviceTable::findByIp(const QString &ip)
{
    return std::find_if(m_entries.begin(), m_entries.end(),
                        [&ip](const DeviceEntry &e) { return e.texts[ColIp] == ip; });
}

DeviceEntry *DeviceTable::at(std::size_t row)
{
    std::lock_guard lock(m_tableLock);
    if (!m_indexValid) {
        m_index.clear();
        m_index.reserve(m_entries.size());
        for (DeviceEntry &entry : m_entries)
            m_index.push_back(&entry);
        m_indexValid = true;
    }
    return row < m_index.size() ? m_index[row] : nullptr;
}

void DeviceTable::ClearTable()
{
    Storage unlinked;
    {
        std::lock_guard lock(m_tableLock);
        unlinked.splice(unlinked.end(), m_entries);
        dropIndex();
    }
    for (const DeviceEntry &entry : unlinked)
        DestroyDevice(entry);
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

void DeviceTable::SortTable(int mode)
{
    static constexpr DeviceColumn kKeys[5] = {ColIp, ColMac, ColType, ColVersion, ColState};
    if (mode < 0 || mode >= kSortModeCount)
        return;
    const DeviceColumn key = kKeys[mode / 2];
    const bool descending = (mode % 2) == 1;
    std::lock_guard lock(m_tableLock);
    dropIndex();
    // std::list::sort is a stable merge sort.
    m_entries.sort([key, descending](const DeviceEntry &a, const DeviceEntry &b) {
        const int c = compareOrdinal(a.texts[key], b.texts[key]);
        return descending ? c > 0 : c < 0;
    });
}

void DestroyDevice(DeviceKind kind, void *device)
{
    if (!device)
        return;
    if (kind == SdkDevice) {
        delete static_cast<CQZDeviceData *>(device);
    } else if (kind == NetProtocolDevice) {
        auto *net = static_cast<CNetDeviceData *>(device);
        net->Close();
        delete net;
    }
}

} // namespace kestrel

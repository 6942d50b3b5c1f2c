#pragma once
// The device table: every device the last refresh found, in display order. Row i of the list
// shows entry i. Each entry owns its device object.
//
// Locking: the owning view's m_tableLock guards membership and order. Append, erase, sort and
// the unlinking part of clear take it; so do the SDK alarm callback's walk and the status
// refresh's read-and-clear of the SDK alarm flags. It is never held while a timer is
// cancelled, a device is logged out or a device object is destroyed: a cancel waits for a
// running timer callback, which may itself need the lock. Lock order: table lock before a
// device's own lock. Reads on the user-interface thread take no lock.

#include <QString>

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

class CQZDeviceData;
class CNetDeviceData;

namespace kestrel {

enum DeviceKind : std::int32_t { SdkDevice = 0, NetProtocolDevice = 1 };

enum DeviceColumn : int {
    ColIp = 0,
    ColPort = 1,
    ColMac = 2,
    ColType = 3,
    ColName = 4,
    ColState = 5,
    ColVersion = 6,
    ColAlarm = 7,
    ColDisk = 8,
    ColDhcp = 9,
    ColStatus = 10,
    ColumnCount = 11,
};

struct DeviceEntry {
    DeviceKind kind = SdkDevice;
    void *device = nullptr; ///< CQZDeviceData or CNetDeviceData by kind; never null when stored
    /// Every column's text as the row shows it, status included: a rebuild of the rows (after
    /// a sort or a delete) writes them all back.
    std::array<QString, ColumnCount> texts;

    CQZDeviceData *sdk() const { return kind == SdkDevice ? static_cast<CQZDeviceData *>(device) : nullptr; }
    CNetDeviceData *net() const
    {
        return kind == NetProtocolDevice ? static_cast<CNetDeviceData *>(device) : nullptr;
    }
};

/// Sort modes 0..9: key column and direction (see SortTable).
inline constexpr int kSortModeCount = 10;

class DeviceTable {
public:
    using Storage = std::list<DeviceEntry>;
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;

    explicit DeviceTable(std::mutex &tableLock) : m_tableLock(tableLock) {}
    ~DeviceTable();
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;

    /// Adds an entry with empty texts at the end, holding the table lock. Takes ownership.
    void Append(DeviceKind kind, void *device);
    /// Unlinks one entry under the lock and returns the next position. The caller destroys the
    /// device object afterwards, outside the lock.
    iterator erase(iterator position);
    /// The first entry whose ColIp text equals `ip` exactly; end() when none.
    iterator findByIp(const QString &ip);
    /// Empties the table under the lock, then destroys the device objects front to back.
    void ClearTable();
    /// Stable sort by mode 0..9 under the lock; other modes leave the order unchanged.
    void SortTable(int mode);

    std::size_t count() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    /// The i-th entry (0-based), or nullptr. Constant time once an index of the current order
    /// is built; any change of membership or order drops the index and the next call rebuilds it.
    DeviceEntry *at(std::size_t row);

    std::mutex &lock() { return m_tableLock; }

private:
    void dropIndex() { m_indexValid = false; }

    std::mutex &m_tableLock;
    Storage m_entries;
    std::vector<DeviceEntry *> m_index; ///< entries in table order, built by at()
    bool m_indexValid = false;          ///< changed only under the table lock
};

/// Destroys an entry's device object by kind. A net-protocol device's reconnect timer is
/// cancelled (waiting for a running callback) before the object is freed.
void DestroyDevice(DeviceKind kind, void *device);
inline void DestroyDevice(const DeviceEntry &entry) { DestroyDevice(entry.kind, entry.device); }

/// Ordinal comparison of UTF-16 code units, each as unsigned 16-bit.
int compareOrdinal(const QString &a, const QString &b);

} // namespace kestrel

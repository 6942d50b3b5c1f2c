#pragma once
// The device table: every device the last refresh found, in display order, and the truth the
// list shows. Row i of the list shows entry i. An entry owns its family's device object, holds
// every column's text (the last outcome included) and whether it shows "connected"; every
// decision of the tool reads the entry, never what a list cell shows.
//
// Locking: the table lock guards membership and order. Append, erase, sort and the unlinking
// part of clear take it; so do the SDK alarm callback's walk and the status refresh's
// read-and-clear of the SDK alarm flags. It is never held while a timer is cancelled, a device
// is logged out or a device object is destroyed: a cancel waits for a running timer callback,
// which may itself need the lock. Lock order: table lock before a device's own lock. Reads on
// the user-interface thread take no lock.

#include "codec/packet_codec.h"
#include "netprotocol/net_device_data.h"
#include "registry/columns.h"
#include "sdk/qz_device_data.h"

#include <QHash>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrel {

/// The families the tool was built with; a device of any other family (one that implements
/// Device only) is OtherDevice.
enum DeviceKind : std::int32_t { SdkDevice = 0, NetProtocolDevice = 1, OtherDevice = 2 };

/// How a command ended on a device, as its result column shows it.
enum class ResultKind : std::uint8_t {
    None,         ///< nothing of a command: empty, cleared, or a text no command wrote
    Running,      ///< the command goes on in the device (a format)
    Succeeded,
    Failed,
    NotSupported, ///< the device's family has no such call: nothing was done
};

/// What a command left in a result column (status, or disk for the SD card state), as a value:
/// the operation that wrote it (operations/operation_ids.h) and how it ended. The column's text
/// is made from it; whether a command succeeded is read from this, never from the text.
struct ResultValue {
    std::uint8_t operation = 0;
    ResultKind kind = ResultKind::None;
    bool operator==(const ResultValue &) const = default;
};

using SdkDevicePtr = std::unique_ptr<CQZDeviceData>;
using NetDevicePtr = std::unique_ptr<CNetDeviceData>;
using DevicePtr = std::unique_ptr<Device>;

struct DeviceEntry {
    /// Unique within the process; names the entry across rebuilds and sorts.
    std::uint64_t id = 0;
    DevicePtr object; ///< the family's device object
    /// Every column's text as the row shows it, status included.
    std::array<QString, ColumnCount> texts;
    /// The state column shows "connected" (set with texts[ColState] by the status refresh).
    bool connected = false;
    /// The last command result in the status column and in the disk column.
    ResultValue statusResult;
    ResultValue diskResult;
    /// A refresh's intake has taken the device in (its texts are written).
    bool takenIn = false;

    DeviceKind kind() const { return m_kind; }
    /// The device as its family's object, for that family's own event routing and broadcast
    /// commands; null for a device of another family.
    CQZDeviceData *sdk() const { return m_kind == SdkDevice ? static_cast<CQZDeviceData *>(object.get()) : nullptr; }
    CNetDeviceData *net() const
    {
        return m_kind == NetProtocolDevice ? static_cast<CNetDeviceData *>(object.get()) : nullptr;
    }
    /// The device whatever its family.
    Device &device() const { return *object; }
    const QString &text(DeviceColumn column) const { return texts[static_cast<std::size_t>(column)]; }
    /// The result value of a result column (ColDisk, else the status column).
    ResultValue &result(DeviceColumn column) { return column == ColDisk ? diskResult : statusResult; }
    const ResultValue &result(DeviceColumn column) const { return column == ColDisk ? diskResult : statusResult; }
    /// The kernel's index of the network interface the device was found on, 0 when unknown.
    unsigned arrivalInterface() const { return object->arrivalInterface(); }

private:
    friend class DeviceTable;
    std::size_t m_row = 0; ///< position, valid while the table's index is
    DeviceKind m_kind = OtherDevice;
};

/// Sort modes: a key column and a direction, even modes ascending, odd ones descending. Modes
/// 0..9 sort by address, MAC, type, version and state; 10..21 by port, name, alarm, disk, DHCP
/// and status. Every column's texts compare in that column's order (registry/device_order.h).
inline constexpr int kSortModeCount = 2 * ColumnCount;
/// The key column of sort mode `mode`, or -1 for none.
int sortModeColumn(int mode);
inline bool sortModeDescending(int mode) { return mode % 2 == 1; }
/// The sort mode of a column and direction, or -1 for a column that is none.
int sortModeOf(int column, bool descending);

class DeviceTable {
public:
    using Storage = std::list<DeviceEntry>;
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;

    explicit DeviceTable(std::mutex &tableLock) : m_tableLock(tableLock) {}
    ~DeviceTable();
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;

    /// Adds an entry with empty texts at the end, holding the table lock. The entry's kind is
    /// the device's family.
    DeviceEntry &Append(DevicePtr device);
    /// Unlinks one entry under the lock, then destroys its device outside it. Returns the next
    /// position.
    iterator erase(iterator position);
    /// Empties the table under the lock, then destroys the device objects front to back.
    void ClearTable();
    /// Stable sort by a mode under the lock; other modes leave the order unchanged. Entries
    /// keep their addresses.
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
    /// The row an entry of this table is shown in.
    std::size_t rowOf(const DeviceEntry &entry);
    /// The first-family entry announced by `mac`, or nullptr (an index, built on first use).
    DeviceEntry *findSdk(const MacAddress &mac);
    /// The second-family entry with MAC text `mac`, or nullptr (an index, built on first use).
    DeviceEntry *findNet(const QString &mac);

    std::mutex &lock() { return m_tableLock; }
    /// Changes with every change of membership or order (not with texts): whoever keeps
    /// something per row compares it to know the rows still are what they were.
    std::uint64_t version() const { return m_version.load(std::memory_order_acquire); }

private:
    void dropIndex() { m_indexValid = false; m_macIndexValid = false; }
    void buildIndex();
    void buildMacIndex();
    void indexMac(DeviceEntry &entry);

    std::mutex &m_tableLock;
    Storage m_entries;
    std::uint64_t m_nextId = 1;
    std::vector<DeviceEntry *> m_index; ///< entries in table order, built by at()
    bool m_indexValid = false;          ///< changed only under the table lock
    std::unordered_map<std::uint64_t, DeviceEntry *> m_sdkByMac;
    QHash<QString, DeviceEntry *> m_netByMac;
    bool m_macIndexValid = false;
    std::atomic<std::uint64_t> m_version{0};
};

/// Ordinal comparison of UTF-16 code units, each as unsigned 16-bit.
int compareOrdinal(const QString &a, const QString &b);

} // namespace kestrel

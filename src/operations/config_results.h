#pragma once
// The outcome of an address change or DHCP switch, written into the row of the device it names.
// A reply finds its entry through the table's MAC index: first-family devices by the MAC of
// their reply, second-family devices by their MAC text; the two families are never compared.

#include "codec/packet_codec.h"
#include "operations/core_messages.h"
#include "operations/device_rows.h"
#include "registry/device_table.h"

#include <vector>

namespace kestrel {

/// The DHCP column's text for a known state ("已开启" / "未开启"), after a search or a switch.
QString dhcpStateText(bool on);

class ConfigResults {
public:
    ConfigResults(DeviceTable &table, DeviceRows &rows) : m_table(table), m_rows(rows) {}

    /// A first-family device's answer (posted by the broadcast receiver).
    void reply(const ConfigReply &message);
    /// `result` for `entry`; `reply` is the device's answer where there is one.
    void apply(DeviceEntry &entry, int result, const DeviceReply *reply = nullptr);
    /// A configuration cycle has closed: every first-family device among `sent` that is not in
    /// `answered` gets `failure` in its row. It never answered, so nothing it did is known:
    /// the command failed as far as the operator can tell.
    void unanswered(const std::vector<MacAddress> &sent, const std::vector<MacAddress> &answered, int failure);

private:
    void applySdkChange(DeviceEntry &entry, const DeviceReply *reply, int result);
    void applyNetChange(DeviceEntry &entry, int result);

    DeviceTable &m_table;
    DeviceRows &m_rows;
};

} // namespace kestrel

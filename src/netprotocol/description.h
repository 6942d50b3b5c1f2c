#pragma once
// The net-protocol device description: the text a search reply carries, the 19 keyed values
// parsed from it, and the helpers that read those values.

#include <QString>

#include <array>
#include <cstddef>
#include <optional>

namespace kestrel {
/// The 19 keys of a description text, in table order.
extern const std::array<QString, 19> g_DescriptionKeys;
inline constexpr int kDescriptionKeyCount = 19;
enum DescriptionIndex : int {
    KeyName = 0,
    KeyDevType = 2,
    KeyJcpVer = 4,
    KeyRtspPort = 7,
    KeyNetType = 13,
    KeyIp = 14,
    KeySubmask = 15,
    KeyGateway = 16,
    KeyMac = 17,
    KeyTime = 18,
};
/// The value of key `index` in `text`: everything between that key's first occurrence and the
/// first occurrence of key index+1 after it (index 18: to the end). Nothing is trimmed.
bool ExtractValue(int index, const QString &text, QString &out);

/// Decimal value of a text: leading blanks, one sign, digits up to the first other character.
int parsePort(const QString &text);

/// A device's description text and the values parsed from it. The net-protocol device object
/// derives from it, so that these members keep their names on the device; they belong to the
/// user-interface thread (the device writes the login address, m_strValue[KeyIp], under its
/// session lock, see CNetDeviceData::SetIp).
class NetDescription {
public:
    /// Keeps `text` and reads its MAC address into GetMac() and `mac`; false without one.
    bool SetDescription(const QString &text, QString &mac);
    /// Fills m_strValue from the kept text; false when there is none.
    bool ParseDescription();
    QString GetMac() const { return m_strMac; }
    QString value(int index) const { return m_strValue[static_cast<std::size_t>(index)]; }
    /// DHCP on or off as the parsed description's "DEVICE-NETTYPE:" says ("DHCP" or "STATIC",
    /// blanks around it and letter case aside); nothing for any other value.
    std::optional<bool> describedDhcp() const;

    std::array<QString, kDescriptionKeyCount> m_strValue;
    QString m_strDescription;
    QString m_strMac;
};
} // namespace kestrel

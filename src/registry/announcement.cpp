/*
 * Collects a device's announced texts from its family's own object, an SDK reply or a parsed
 * net-protocol description; an entry of neither family yields a value-initialized Announcement.
 */
#include "registry/announcement.h"

namespace kestrel {

Announcement announcement(DeviceEntry &entry)
{
    if (const CQZDeviceData *sdk = entry.sdk()) {
        const DeviceReply &reply = sdk->m_reply;
        return {reply.addressText(), reply.portText(), reply.macText(), reply.typeText, reply.name};
    }
    if (CNetDeviceData *net = entry.net()) {
        net->ParseDescription();
        return {net->m_strValue[KeyIp], net->m_strValue[KeyRtspPort], net->m_strValue[KeyMac],
                net->m_strValue[KeyDevType], net->m_strValue[KeyName]};
    }
    return {};
}

} // namespace kestrel

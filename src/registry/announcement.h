#pragma once
// What a device says about itself when a search finds it, whatever its family: the texts of the
// address, port, MAC, type and name columns. The refresh's intake writes them into the rows;
// the command line's raw search prints them.

#include "device/device.h"
#include "registry/device_table.h"

namespace kestrel {

/// The texts `entry`'s device announced (FoundDevice::sighting).
inline Announcement announcement(DeviceEntry &entry)
{
    return entry.device().sighting().said;
}

} // namespace kestrel

#pragma once
// What a device says about itself when a search finds it, whatever its family: the texts of the
// address, port, MAC, type and name columns. The refresh's intake writes them into the rows;
// the command line's raw search prints them.

#include "registry/device_table.h"

#include <QString>

namespace kestrel {

struct Announcement {
    QString ip;
    QString port;
    QString mac;
    QString type;
    QString name;
};

/// The texts `entry`'s device announced: a first-family reply as received, a second-family
/// description as parsed (it is parsed here).
Announcement announcement(DeviceEntry &entry);

} // namespace kestrel

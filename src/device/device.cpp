/*
 * Defines both base classes' virtual destructors outside the header, which gives their vtables one
 * home on common ABIs.
 */
#include "device/device.h"

namespace kestrel {

FoundDevice::~FoundDevice() = default;
DeviceStorage::~DeviceStorage() = default;

} // namespace kestrel

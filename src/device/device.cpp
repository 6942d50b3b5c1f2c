#include "device/device.h"

namespace kestrel {

Device::~Device() = default;

} // namespace kestrel

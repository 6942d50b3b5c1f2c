#pragma once
// The fixed-size records the C interface fills (sizes and the offsets the application reads
// are in vardasdk.h). Everything else in them is laid out here; unused bytes are zero.
//
// DeviceInfoRecord (QZ_DEVICE_INFO_SIZE):
//    0  48  serial number, NUL-terminated     50  1  disk count
//   48   1  alarm input count                  51  1  channel count
//   49   1  alarm output count                 52 64  device name, NUL-terminated
// DeviceConfigRecord (QZ_DEVICE_CONFIG_SIZE):
//    0  32  device name, NUL-terminated       160  1  alarm input count
//   92  16  first version text, NUL-terminated 161 1  alarm output count
//  108  52  second version text, NUL-terminated
// WorkStateRecord (QZ_WORK_STATE_SIZE):
//    0   4  device state, uint32 LE (0 = running)
//    4 192  16 disk entries {capacity MB, free MB, state} uint32 LE; absent disks zero
// TimeConfigRecord (QZ_TIME_CONFIG_SIZE): year, month, day, hour, minute, second, uint32 LE.
// Records are written byte by byte, so the caller's buffer needs no alignment.

#include "frame.h"

#include <cstddef>
#include <cstdint>

namespace vardasdk::records {

constexpr std::size_t kInfoSerial = 0, kInfoSerialSize = 48;
constexpr std::size_t kInfoAlarmInputs = 48, kInfoAlarmOutputs = 49, kInfoDiskCount = 50, kInfoChannels = 51;
constexpr std::size_t kInfoName = 52, kInfoNameSize = 64;
constexpr std::size_t kConfigName = 0, kConfigNameSize = 32;
constexpr std::size_t kConfigVersion1 = 92, kConfigVersion1Size = 16;
constexpr std::size_t kConfigVersion2 = 108, kConfigVersion2Size = 52;
constexpr std::size_t kConfigAlarmInputs = 160, kConfigAlarmOutputs = 161;
constexpr std::size_t kWorkDisks = 4, kWorkDiskEntrySize = 12;

void fillDeviceInfo(std::uint8_t *record, const wire::LoginReply &info);
void fillDeviceConfig(std::uint8_t *record, const wire::DeviceConfig &config);
void fillWorkState(std::uint8_t *record, const wire::WorkState &state);
void fillTime(std::uint8_t *record, const wire::TimeValue &time);
wire::TimeValue readTime(const std::uint8_t *record);

} // namespace vardasdk::records

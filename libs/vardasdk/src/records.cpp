#include "records.h"

#include "vardasdk.h"

#include <cstring>

namespace vardasdk::records {

namespace {

// Device texts may be longer than their field: keep what fits and always terminate.
void putText(std::uint8_t *field, std::size_t fieldSize, const std::string &text)
{
    const std::size_t count = text.size() < fieldSize - 1 ? text.size() : fieldSize - 1;
    std::memcpy(field, text.data(), count);
    std::memset(field + count, 0, fieldSize - count);
}

void putU32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getU32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

static_assert(kInfoAlarmInputs == QZ_DEVICE_INFO_ALARM_INPUTS);
static_assert(kConfigVersion1 == QZ_DEVICE_CONFIG_VERSION1 && kConfigVersion2 == QZ_DEVICE_CONFIG_VERSION2);
static_assert(kConfigVersion2 + kConfigVersion2Size == 160 && kConfigAlarmOutputs == QZ_DEVICE_CONFIG_ALARM_OUTPUTS);
static_assert(kWorkDisks == QZ_WORK_STATE_DISKS && QZ_WORK_STATE_DISK_COUNT == wire::kDiskCount);

void fillDeviceInfo(std::uint8_t *record, const wire::LoginReply &info)
{
    std::memset(record, 0, QZ_DEVICE_INFO_SIZE);
    putText(record + kInfoSerial, kInfoSerialSize, info.serial);
    record[kInfoAlarmInputs] = info.alarmInputs;
    record[kInfoAlarmOutputs] = info.alarmOutputs;
    record[kInfoDiskCount] = info.diskCount;
    record[kInfoChannels] = info.channels;
    putText(record + kInfoName, kInfoNameSize, info.name);
}

void fillDeviceConfig(std::uint8_t *record, const wire::DeviceConfig &config)
{
    std::memset(record, 0, QZ_DEVICE_CONFIG_SIZE);
    putText(record + kConfigName, kConfigNameSize, config.name);
    putText(record + kConfigVersion1, kConfigVersion1Size, config.version1);
    putText(record + kConfigVersion2, kConfigVersion2Size, config.version2);
    record[kConfigAlarmInputs] = config.alarmInputs;
    record[kConfigAlarmOutputs] = config.alarmOutputs;
}

void fillWorkState(std::uint8_t *record, const wire::WorkState &state)
{
    std::memset(record, 0, QZ_WORK_STATE_SIZE);
    for (std::size_t i = 0; i < state.disks.size() && i < wire::kDiskCount; ++i) {
        std::uint8_t *entry = record + kWorkDisks + i * kWorkDiskEntrySize;
        putU32(entry, state.disks[i].capacityMb);
        putU32(entry + 4, state.disks[i].freeMb);
        putU32(entry + 8, state.disks[i].state);
    }
}

void fillTime(std::uint8_t *record, const wire::TimeValue &time)
{
    const std::uint32_t fields[6] = {time.year, time.month, time.day, time.hour, time.minute, time.second};
    for (int i = 0; i < 6; ++i)
        putU32(record + 4 * i, fields[i]);
}

wire::TimeValue readTime(const std::uint8_t *record)
{
    wire::TimeValue t;
    t.year = getU32(record);
    t.month = getU32(record + 4);
    t.day = getU32(record + 8);
    t.hour = getU32(record + 12);
    t.minute = getU32(record + 16);
    t.second = getU32(record + 20);
    return t;
}

} // namespace vardasdk::records

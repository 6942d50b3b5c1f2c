#include "records.h"

#include "vardasdk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vardasdk::records {
namespace {

std::uint32_t le32(const std::vector<std::uint8_t> &r, std::size_t offset)
{
    return static_cast<std::uint32_t>(r[offset] | r[offset + 1] << 8 | r[offset + 2] << 16 | r[offset + 3] << 24);
}

TEST(RecordsTest, DeviceInfoPutsAlarmInputsAtOffset48)
{
    std::vector<std::uint8_t> record(QZ_DEVICE_INFO_SIZE, 0xCC);
    wire::LoginReply info;
    info.serial = "SIM024B00000001";
    info.name = "Gate";
    info.alarmInputs = 7;
    info.alarmOutputs = 3;
    info.diskCount = 1;
    info.channels = 2;
    fillDeviceInfo(record.data(), info);
    EXPECT_EQ(record[48], 7);
    EXPECT_EQ(record[49], 3);
    EXPECT_EQ(record[50], 1);
    EXPECT_EQ(record[51], 2);
    EXPECT_STREQ(reinterpret_cast<const char *>(record.data()), "SIM024B00000001");
    EXPECT_STREQ(reinterpret_cast<const char *>(record.data() + 52), "Gate");
    EXPECT_EQ(record.back(), 0); // the whole record is written
}

TEST(RecordsTest, DeviceConfigTruncatesLongVersionsAndKeepsTerminators)
{
    std::vector<std::uint8_t> record(QZ_DEVICE_CONFIG_SIZE, 0xCC);
    wire::DeviceConfig config;
    config.version1 = "V1.2.3.4.5.6.7.8.9"; // 18 bytes: 15 fit before the terminator
    config.version2 = std::string(60, 'b');
    config.alarmInputs = 4;
    config.alarmOutputs = 2;
    fillDeviceConfig(record.data(), config);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record.data() + 92)), "V1.2.3.4.5.6.7.");
    EXPECT_EQ(record[107], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(record.data() + 108)), std::string(51, 'b'));
    EXPECT_EQ(record[159], 0);
    EXPECT_EQ(record[160], 4);
    EXPECT_EQ(record[161], 2);
}

TEST(RecordsTest, WorkStateListsDisksFromOffset4)
{
    std::vector<std::uint8_t> record(QZ_WORK_STATE_SIZE, 0xCC);
    wire::WorkState state;
    state.disks = {{30436, 12280, 0}, {0, 0, 3}};
    fillWorkState(record.data(), state);
    EXPECT_EQ(le32(record, 0), 0u);
    EXPECT_EQ(le32(record, 4), 30436u);
    EXPECT_EQ(le32(record, 8), 12280u);
    EXPECT_EQ(le32(record, 12), 0u);
    EXPECT_EQ(le32(record, 16), 0u);
    EXPECT_EQ(le32(record, 24), 3u);
    for (std::size_t offset = 28; offset < 4 + 16 * 12; offset += 4)
        EXPECT_EQ(le32(record, offset), 0u) << offset;
}

TEST(RecordsTest, TimeRecordIsSixLittleEndianWords)
{
    const std::uint8_t bytes[24] = {0xE8, 0x07, 0, 0, 2, 0, 0, 0, 29, 0, 0, 0, 23, 0, 0, 0, 59, 0, 0, 0, 58, 0, 0, 0};
    const wire::TimeValue t = readTime(bytes);
    EXPECT_EQ(t, (wire::TimeValue{2024, 2, 29, 23, 59, 58}));
    std::uint8_t out[24];
    fillTime(out, t);
    EXPECT_EQ(std::memcmp(out, bytes, sizeof bytes), 0);
}

} // namespace
} // namespace vardasdk::records

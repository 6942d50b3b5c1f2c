/*
 * Checks the description text helpers and the members of the device object that use them, all
 * without a login. The free functions ExtractValue and parsePort are driven by tables of rows,
 * while SetDescription and ParseDescription run on a fresh CNetDeviceData, in that order, because
 * parsing reads the text that setting has kept. Most cases seed the outputs with recognisable text
 * first, so that a failed call which writes something shows up. One complete description and its
 * list of expected values serve both the extraction and the parsing tests.
 */
#include "netprotocol/net_device_data.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <optional>

namespace {

using kestrel::ExtractValue;

// A complete description as a camera sends it, with blanks kept where devices put them.
const QString kFull = QStringLiteral(
    "DEVICE-NAME:Lobby camDEVICE-CONFIG:1DEVICE-DEVTYPE:IPC-3200DEVICE-UPDATE:0"
    "DEVICE-JCPVER:2.1DEVICE-CHANNELS:1DEVICE-MODE:0DEVICE-RTSPPORT:554"
    "DEVICE-WEBPORT:80DEVICE-ID:0042DEVICE-VERKERNEL:3.10DEVICE-VERSERVER:V1.2.3"
    "DEVICE-VERWEB:W7DEVICE-NETTYPE:LANDEVICE-IP:198.18.0.7DEVICE-SUBMASK:255.255.0.0"
    "DEVICE-GATEWAY:198.18.0.1DEVICE-MAC:00:1A:2B:3C:4D:5EDEVICE-TIME:2024-03-07 09:05:03\r\n");

// Entry i is the value of key i in kFull, so the two must be edited together. The last entry keeps
// its line break, because the last key's value runs to the end of the text.
const char *const kFullValues[kestrel::kDescriptionKeyCount] = {
    "Lobby cam", "1",    "IPC-3200", "0",      "2.1",    "1",          "0",
    "554",       "80",   "0042",     "3.10",   "V1.2.3", "W7",         "LAN",
    "198.18.0.7", "255.255.0.0", "198.18.0.1", "00:1A:2B:3C:4D:5E", "2024-03-07 09:05:03\r\n",
};

// The order is part of the behaviour: a value ends where the key with the next index begins, so
// swapping two entries would change which texts can be extracted.
TEST(DescriptionKeys, TableOrder)
{
    const QStringList expected = {
        "DEVICE-NAME:",    "DEVICE-CONFIG:",    "DEVICE-DEVTYPE:",   "DEVICE-UPDATE:", "DEVICE-JCPVER:",
        "DEVICE-CHANNELS:", "DEVICE-MODE:",     "DEVICE-RTSPPORT:",  "DEVICE-WEBPORT:", "DEVICE-ID:",
        "DEVICE-VERKERNEL:", "DEVICE-VERSERVER:", "DEVICE-VERWEB:",  "DEVICE-NETTYPE:", "DEVICE-IP:",
        "DEVICE-SUBMASK:", "DEVICE-GATEWAY:",   "DEVICE-MAC:",       "DEVICE-TIME:",
    };
    // Stops the test on a length mismatch, since the loop below indexes the list up to the key
    // count.
    ASSERT_EQ(expected.size(), kestrel::kDescriptionKeyCount);
    for (int i = 0; i < kestrel::kDescriptionKeyCount; ++i)
        EXPECT_EQ(kestrel::g_DescriptionKeys[static_cast<std::size_t>(i)], expected[i]) << "key " << i;
}

TEST(ExtractValue, EveryKeyOfACompleteDescription)
{
    for (int i = 0; i < kestrel::kDescriptionKeyCount; ++i) {
        SCOPED_TRACE(i);
        // Set anew for each key, so a value left from the previous round cannot satisfy the
        // comparison.
        QString out = QStringLiteral("unchanged");
        ASSERT_TRUE(ExtractValue(i, kFull, out));
        EXPECT_EQ(out, QString::fromUtf8(kFullValues[i]));
    }
}

TEST(ExtractValue, Cases)
{
    // An empty string and nullopt are different expectations: the first is a key found with
    // nothing after it, the second a failed extraction.
    struct Row {
        const char *name;
        int index;
        const char *text;
        std::optional<const char *> value; ///< nullopt: extraction fails and the output is untouched
    };
    const Row rows[] = {
        {"submask_right_after_ip_gives_empty_ip", kestrel::KeyIp, "DEVICE-IP:DEVICE-SUBMASK:255.0.0.0", ""},
        {"value_kept_untrimmed", kestrel::KeyIp, "DEVICE-IP: 10.0.0.1 \tDEVICE-SUBMASK:", " 10.0.0.1 \t"},
        {"mac_without_time_after_it", kestrel::KeyMac, "DEVICE-MAC:00:11:22:33:44:55", std::nullopt},
        {"key_missing", kestrel::KeyGateway, "DEVICE-IP:1.2.3.4DEVICE-SUBMASK:", std::nullopt},
        {"key_twice_first_one_used", kestrel::KeyName,
         "DEVICE-NAME:firstDEVICE-CONFIG:1DEVICE-NAME:secondDEVICE-CONFIG:2", "first"},
        {"next_key_searched_after_this_key", kestrel::KeyName,
         "DEVICE-CONFIG:0DEVICE-NAME:camDEVICE-CONFIG:1", "cam"},
        {"next_key_only_before_this_key", kestrel::KeyName, "DEVICE-CONFIG:0DEVICE-NAME:cam", std::nullopt},
        {"time_runs_to_the_end", kestrel::KeyTime, "DEVICE-TIME:2024-01-02 03:04:05 \r\n",
         "2024-01-02 03:04:05 \r\n"},
        {"time_value_holds_later_keys", kestrel::KeyTime, "DEVICE-TIME:12:00DEVICE-NAME:x",
         "12:00DEVICE-NAME:x"},
        {"time_key_alone", kestrel::KeyTime, "DEVICE-TIME:", ""},
        {"keys_out_of_order", kestrel::KeyMac,
         "DEVICE-TIME:nowDEVICE-IP:1.1.1.1DEVICE-MAC:AA-BBDEVICE-SUBMASK:x", std::nullopt},
        {"keys_out_of_order_value_spans_others", kestrel::KeyIp,
         "DEVICE-IP:1.1.1.1DEVICE-MAC:AADEVICE-SUBMASK:255", "1.1.1.1DEVICE-MAC:AA"},
        {"key_is_case_sensitive", kestrel::KeyIp, "device-ip:1.2.3.4DEVICE-SUBMASK:", std::nullopt},
        {"index_19_fails", kestrel::kDescriptionKeyCount, "DEVICE-TIME:now", std::nullopt},
        {"negative_index_fails", -1, "DEVICE-NAME:xDEVICE-CONFIG:", std::nullopt},
        {"empty_text", kestrel::KeyName, "", std::nullopt},
    };
    for (const Row &row : rows) {
        // Names the row in a failure message, as all rows share the same assertions.
        SCOPED_TRACE(row.name);
        QString out = QStringLiteral("unchanged");
        const bool found = ExtractValue(row.index, QString::fromUtf8(row.text), out);
        if (row.value) {
            EXPECT_TRUE(found);
            EXPECT_EQ(out, QString::fromUtf8(*row.value));
        } else {
            EXPECT_FALSE(found);
            EXPECT_EQ(out, QStringLiteral("unchanged"));
        }
    }
}

// Characters outside Latin-1 and the blank between them must come through unchanged; a detour
// through an 8-bit Latin text would lose them.
TEST(ExtractValue, NonLatinTextKept)
{
    QString out;
    ASSERT_TRUE(ExtractValue(kestrel::KeyName, QStringLiteral("DEVICE-NAME:大门 摄像机DEVICE-CONFIG:1"), out));
    EXPECT_EQ(out, QStringLiteral("大门 摄像机"));
}

TEST(SetDescription, StoresTextAndReportsTheMac)
{
    struct Row {
        const char *name;
        const char *text;
        bool found;
        const char *mac;
    };
    // The found column follows the extraction, not the content: "DEVICE-MAC:DEVICE-TIME:" succeeds
    // with an empty address, while a full address without the time key after it fails.
    const Row rows[] = {
        {"mac_followed_by_time", "DEVICE-IP:1.2.3.4DEVICE-MAC:00:11:22:33:44:55DEVICE-TIME:x", true,
         "00:11:22:33:44:55"},
        {"empty_mac", "DEVICE-MAC:DEVICE-TIME:", true, ""},
        {"mac_without_time_after_it", "DEVICE-MAC:00:11:22:33:44:55", false, ""},
        {"time_only_before_mac", "DEVICE-TIME:xDEVICE-MAC:00:11:22:33:44:55", false, ""},
        {"no_mac", "DEVICE-NAME:cam", false, ""},
        {"empty_text", "", false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CNetDeviceData device;
        // A previous description leaves a MAC that must not survive a failed extraction.
        QString previous;
        ASSERT_TRUE(device.SetDescription(QStringLiteral("DEVICE-MAC:old-macDEVICE-TIME:"), previous));
        ASSERT_EQ(previous, QStringLiteral("old-mac"));

        // On failure the caller's text is expected to be emptied, unlike ExtractValue, which
        // leaves its output alone.
        QString mac = QStringLiteral("caller's text");
        EXPECT_EQ(device.SetDescription(QString::fromUtf8(row.text), mac), row.found);
        EXPECT_EQ(mac, QString::fromUtf8(row.mac));
        EXPECT_EQ(device.GetMac(), QString::fromUtf8(row.mac));
        // The text is kept even when no MAC address was found, so a later ParseDescription can
        // still read the other values.
        EXPECT_EQ(device.m_strDescription, QString::fromUtf8(row.text));
    }
}

TEST(ParseDescription, FillsEveryValueOfACompleteDescription)
{
    CNetDeviceData device;
    QString mac;
    ASSERT_TRUE(device.SetDescription(kFull, mac));
    ASSERT_TRUE(device.ParseDescription());
    for (int i = 0; i < kestrel::kDescriptionKeyCount; ++i)
        EXPECT_EQ(device.value(i), QString::fromUtf8(kFullValues[i])) << "key " << i;
}

TEST(ParseDescription, EmptyDescriptionFailsAndChangesNothing)
{
    CNetDeviceData device;
    // Distinct texts per index also reveal values that were moved between slots, not only
    // overwritten ones.
    for (int i = 0; i < kestrel::kDescriptionKeyCount; ++i)
        device.m_strValue[static_cast<std::size_t>(i)] = QStringLiteral("earlier %1").arg(i);
    EXPECT_FALSE(device.ParseDescription());
    for (int i = 0; i < kestrel::kDescriptionKeyCount; ++i)
        EXPECT_EQ(device.value(i), QStringLiteral("earlier %1").arg(i));
}

// Keys whose value cannot be extracted (missing, or their successor missing) keep what they
// had; the others are replaced, and the result is still success.
TEST(ParseDescription, ValuesOfFailingKeysKeepEarlierContents)
{
    CNetDeviceData device;
    for (int i = 0; i < kestrel::kDescriptionKeyCount; ++i)
        device.m_strValue[static_cast<std::size_t>(i)] = QStringLiteral("earlier");
    QString mac;
    // False because nothing follows "DEVICE-MAC:AA" to end the value; the text is kept all the
    // same, and the parse below works on it.
    EXPECT_FALSE(device.SetDescription(
        QStringLiteral("DEVICE-NAME:camDEVICE-CONFIG:DEVICE-IP:10.1.1.9DEVICE-SUBMASK:255.0.0.0DEVICE-MAC:AA"),
        mac));
    ASSERT_TRUE(device.ParseDescription());

    QStringList expected;
    for (int i = 0; i < kestrel::kDescriptionKeyCount; ++i)
        expected << QStringLiteral("earlier");
    // Only two keys have their successor in the text: name (0) is followed by config (1), and
    // address (14) by submask (15). Config lacks key 2, submask lacks key 16 and the MAC address
    // lacks key 18, so those three keep "earlier" although their keys are present.
    expected[kestrel::KeyName] = QStringLiteral("cam");
    expected[kestrel::KeyIp] = QStringLiteral("10.1.1.9");
    for (int i = 0; i < kestrel::kDescriptionKeyCount; ++i)
        EXPECT_EQ(device.value(i), expected[i]) << "key " << i;
}

// The RTSP port the login uses is read from the description's text as a C library would read
// a decimal number: blanks and one sign first, digits up to the first other character, capped
// at the largest int.
TEST(ParsePort, Cases)
{
    struct Row {
        const char *text;
        int port;
    };
    // A text without leading digits gives 0, as does "+-5", where the second sign already ends the
    // number. The cap is symmetric: -99999999999 becomes -2147483647, one above the smallest int.
    const Row rows[] = {
        {"554", 554},       {"  554", 554},  {"\t80", 80},          {"+8554", 8554},      {"-1", -1},
        {"554 ", 554},      {"554\r\n", 554}, {"55x4", 55},         {"", 0},              {"x554", 0},
        {"+", 0},           {"+-5", 0},       {"99999999999", 0x7FFFFFFF}, {"-99999999999", -0x7FFFFFFF},
    };
    for (const Row &row : rows)
        EXPECT_EQ(kestrel::parsePort(QString::fromLatin1(row.text)), row.port) << '"' << row.text << '"';
}

} // namespace

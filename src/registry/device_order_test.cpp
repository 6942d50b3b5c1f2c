// The orders of the device list's columns: addresses as numbers, versions naturally, the rest
// as text.

#include "registry/device_order.h"

#include "registry/device_table.h"

#include <gtest/gtest.h>

using namespace kestrel;

namespace {

// One pair of texts and the order expected of them in a column; the test also runs each pair
// swapped, so a case needs listing in one direction only.
struct OrderCase {
    const char *name;
    int column;
    const char16_t *a;
    const char16_t *b;
    int expected; ///< -1: a first, 0: the same, 1: b first
};

// The comparisons promise only a negative, zero or positive result, so it is reduced to -1, 0 or 1
// before it is matched.
int sign(int v)
{
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

} // namespace

// Goes through compareColumnTexts, so a case checks both the choice of order for the column and
// the comparison itself. The same kind of text can therefore expect opposite results: "V2.9.1"
// precedes "V2.10.0" as a version, while "camera 10" precedes "camera 9" as a name.
TEST(DeviceOrder, ColumnTextsCompareInTheirColumnsOrder)
{
    // The huge version numbers have 20 and 21 digits, too long for 64 bits, so they pass only if
    // runs are compared by length and digit, not converted.
    const OrderCase cases[] = {
        {"address_last_octet_as_number", ColIp, u"192.168.1.9", u"192.168.1.10", -1},
        {"address_first_octet_decides", ColIp, u"10.0.0.200", u"9.255.255.255", 1},
        {"address_equal", ColIp, u"198.18.0.1", u"198.18.0.1", 0},
        {"address_before_empty", ColIp, u"198.18.0.1", u"", -1},
        {"address_before_garbage", ColIp, u"255.255.255.255", u"1.2.3", -1},
        {"octet_above_255_is_no_address", ColIp, u"1.2.3.256", u"1.2.3.4", 1},
        {"non_addresses_as_text", ColIp, u"abc", u"abd", -1},
        {"address_with_blank_is_no_address", ColIp, u"1.2.3.4 ", u"1.2.3.5", 1},
        {"version_digit_runs_as_numbers", ColVersion, u"V2.9.1", u"V2.10.0", -1},
        {"version_longer_number_later", ColVersion, u"build 100", u"build 99", 1},
        {"version_prefix_first", ColVersion, u"V2.1", u"V2.1.3", -1},
        {"version_text_parts_by_unit", ColVersion, u"V2.1a", u"V2.1b", -1},
        {"version_leading_zero_told_apart", ColVersion, u"V2.01", u"V2.1", -1},
        {"version_huge_numbers", ColVersion, u"1.99999999999999999999", u"1.100000000000000000000", -1},
        {"version_equal", ColVersion, u"V5.0.7", u"V5.0.7", 0},
        {"port_as_text", ColPort, u"8080", u"80", 1},
        {"name_as_text_not_natural", ColName, u"camera 10", u"camera 9", -1},
        {"mac_as_text", ColMac, u"00:1C:27:00:00:0A", u"00:1C:27:00:00:09", 1},
        {"upper_case_before_lower_case", ColType, u"IPC", u"ipc", -1},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString a = QString::fromUtf16(c.a);
        const QString b = QString::fromUtf16(c.b);
        EXPECT_EQ(sign(compareColumnTexts(c.column, a, b)), c.expected);
        // Swapping the texts must flip the sign; a comparison that broke this would be unfit for
        // sorting.
        EXPECT_EQ(sign(compareColumnTexts(c.column, b, a)), -c.expected);
    }
}

// The refused texts cover too few and too many parts, an empty part, a part of four digits,
// letters, and extra characters before or after.
TEST(DeviceOrder, DottedAddressParsing)
{
    struct Case {
        const char *text;
        bool valid;
        quint32 address;
    };
    const Case cases[] = {
        {"198.18.1.10", true, 0xC612010Au}, {"0.0.0.0", true, 0u}, {"255.255.255.255", true, 0xFFFFFFFFu},
        {"1.2.3", false, 0},  {"1.2.3.4.5", false, 0}, {"1..3.4", false, 0},  {"1.2.3.1000", false, 0},
        {"a.b.c.d", false, 0}, {"", false, 0},          {"1.2.3.4/24", false, 0}, {" 1.2.3.4", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A marker value that none of the valid cases expects: finding it again after a refusal
        // proves that the output was not touched.
        quint32 address = 12345;
        EXPECT_EQ(parseDottedAddress(QString::fromLatin1(c.text), address), c.valid);
        EXPECT_EQ(address, c.valid ? c.address : 12345u);
    }
}

TEST(DeviceOrder, ColumnsOrderedAsNumbersAreTheAddressAndTheVersion)
{
    // Walks all columns, so giving another column a numeric order in kColumns fails here until the
    // expectation is changed as well.
    for (int c = 0; c < ColumnCount; ++c) {
        SCOPED_TRACE(c);
        const ColumnOrder expected = c == ColIp ? ColumnOrder::Address
            : c == ColVersion                   ? ColumnOrder::Version
                                                : ColumnOrder::Text;
        EXPECT_EQ(columnOrder(c), expected);
    }
}

/*
 * Checks that the record store gives one lasting pointer per distinct reply, keeps to its byte
 * limit and frees its room on clear, and that the identity of a description leaves out only the
 * time value. Stores are filled directly through intern(), so no socket, thread or window takes
 * part.
 */
#include "search.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pelt {
namespace {

TEST(RecordStoreTest, SameSenderAndTextShareOneRecord)
{
    RecordStore store;
    const PeltSearchResult *a = store.intern(0x7F000001u, 0, "DEVICE-NAME:a");
    const PeltSearchResult *again = store.intern(0x7F000001u, 0, "DEVICE-NAME:a");
    const PeltSearchResult *otherSender = store.intern(0x7F000002u, 0, "DEVICE-NAME:a");
    const PeltSearchResult *otherText = store.intern(0x7F000001u, 0, "DEVICE-NAME:b");
    // Only the interface index differs from the first call, 3 instead of 0, so it must be part of
    // the key: a device heard over two links gets two records.
    const PeltSearchResult *otherLink = store.intern(0x7F000001u, 3, "DEVICE-NAME:a");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(otherLink, nullptr);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, otherSender);
    EXPECT_NE(a, otherText);
    EXPECT_NE(a, otherLink);
    EXPECT_STREQ(a->description, "DEVICE-NAME:a");
    EXPECT_EQ(a->sourceAddress, 0x7F000001u);
    EXPECT_EQ(otherLink->interfaceIndex, 3u);
    EXPECT_EQ(store.size(), 4u);
}

TEST(RecordStoreTest, RecordsStayPutWhileTheStoreGrows)
{
    RecordStore store;
    const PeltSearchResult *first = store.intern(1, 0, "DEVICE-NAME:first");
    // Thousands of inserts make the hash map rehash; a pointer handed out earlier must survive
    // that, since each record is its own heap object.
    for (int i = 0; i < 5000; ++i)
        store.intern(2, 0, "DEVICE-NAME:" + std::to_string(i));
    EXPECT_STREQ(first->description, "DEVICE-NAME:first");
}

TEST(RecordStoreTest, ClearFreesEveryRecordAndTheRoomTheyTook)
{
    RecordStore store(4096);
    const std::string big(1500, 'x');
    ASSERT_NE(store.intern(1, 0, big), nullptr);
    // Two texts make 3000 bytes, still under 4096, so this refusal needs a record to be charged
    // for more than its text once.
    EXPECT_EQ(store.intern(2, 0, big), nullptr) << "a second one does not fit";
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    const PeltSearchResult *again = store.intern(2, 0, big);
    ASSERT_NE(again, nullptr) << "the room of the cleared records is free again";
    EXPECT_EQ(again->sourceAddress, 2u);
}

TEST(DescriptionIdentityTest, CutsOnlyTheTimeValue)
{
    struct Row {
        const char *name;
        const char *text;
        const char *expected;
    } rows[] = {
        {"time_last", "DEVICE-NAME:aDEVICE-MAC:xDEVICE-TIME:2024-01-01 00:00:00",
         "DEVICE-NAME:aDEVICE-MAC:xDEVICE-TIME:"},
        {"time_in_the_middle", "DEVICE-NAME:aDEVICE-TIME:12:00DEVICE-MAC:x", "DEVICE-NAME:aDEVICE-TIME:DEVICE-MAC:x"},
        {"no_time", "DEVICE-NAME:aDEVICE-MAC:x", "DEVICE-NAME:aDEVICE-MAC:x"},
        {"not_a_description", "hello", "hello"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(descriptionIdentity(row.text), row.expected);
    }
}

} // namespace
} // namespace pelt

/*
 * Checks that spellings of a MAC come down to one key, or to an empty one when the text is no MAC,
 * and takes the in-memory store through keep, lookup and forget, with and without a keyring.
 */
#include "operations/credential_store.h"

#include <gtest/gtest.h>

using namespace kestrel;

TEST(CredentialKey, OneFormForEverySpellingOfAMac)
{
    const struct {
        const char *name;
        const char *text;
        const char *key;
    } rows[] = {
        {"colons_upper", "02:4B:00:00:00:01", "024B00000001"},
        {"dashes_lower", "02-4b-00-0a-ff-01", "024B000AFF01"},
        {"bare_with_blanks", " 024b00000001 ", "024B00000001"},
        {"too_short", "02:4B:00:00:00", ""},
        {"too_long", "02:4B:00:00:00:01:02", ""},
        {"not_hex", "02:4G:00:00:00:01", ""},
        {"full_width_digit", "\xef\xbc\x90" "24B00000001", ""},
        {"empty", "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // fromUtf8 makes the full-width row's three bytes one character, a digit to Unicode but
        // not to ASCII.
        EXPECT_EQ(credentialKey(QString::fromUtf8(row.text)), QLatin1String(row.key));
    }
}

TEST(MemoryCredentialStore, KeepsForgetsAndFindsNothingWithoutAKeyring)
{
    MemoryCredentialStore store;
    const DeviceCredentials gate{QStringLiteral("admin"), QStringLiteral("gate-pw")};
    ASSERT_TRUE(store.keep(QStringLiteral("024B00000001"), gate)->succeeded);
    auto found = store.lookup({QStringLiteral("024B00000001"), QStringLiteral("024B00000002")});
    ASSERT_TRUE(found->done.done());
    ASSERT_EQ(found->found.size(), 1u);
    EXPECT_EQ(found->found.at(QStringLiteral("024B00000001")), gate);

    EXPECT_TRUE(store.forget(QStringLiteral("024B00000001"))->succeeded);
    EXPECT_TRUE(store.lookup({QStringLiteral("024B00000001")})->found.empty());

    store.setAvailable(false);
    EXPECT_FALSE(store.keep(QStringLiteral("024B00000001"), gate)->succeeded);
    // Switched back on before the lookup: an unavailable store finds nothing anyway, so only now
    // does an empty result prove that the refused keep stored nothing.
    store.setAvailable(true);
    EXPECT_TRUE(store.lookup({QStringLiteral("024B00000001")})->found.empty());
}

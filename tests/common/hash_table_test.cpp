#include "common/hash_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/key_snapshot.h"
#include "tests/common/status_printer.h"
#include "tests/support/failing_allocations.h"

namespace {

TEST(HashTableTest, ElfHashMatchesReferenceValues) {
    // Reference values computed separately from the published ELF hash definition.
    static const struct {
        std::string bytes;
        std::uint32_t expected;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"abc", 26499},
        {"vxqkrt", 132088468},
        {"hkey_local_machine", 114368773},
        {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", 249350776},  // high bits folded back
        {std::string("ab\0", 3), 26400},
        {std::string("a\0b\0\0\0", 6), 102113280},  // wide "ab"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elfHash(c.bytes), c.expected) << "'" << c.bytes << "'";
    }
}

TEST(HashTableTest, NextTableSizeTakesTheLargestPrimeAboveTheOldSize) {
    static const struct {
        int candidate;
        int current;
        int expected;
    } cases[] = {
        {14, 7, 13},    {26, 13, 23}, {46, 23, 43}, {86, 43, 83}, {166, 83, 163},
        {194, 97, 193}, {2, 1, 2},    {4, 3, 5},    {24, 23, 29},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextTableSize(c.candidate, c.current), c.expected)
            << "nextTableSize(" << c.candidate << ", " << c.current << ")";
    }
}

// The keys of `table` in table order.
std::vector<std::u16string> tableOrder(const HashTableCore& table) {
    std::vector<std::u16string> keys;
    KeySnapshot snapshot(table);
    std::u16string key;
    while (snapshot.nextKey(key)) {
        keys.push_back(key);
    }
    return keys;
}

TEST(HashTableTest, InsertFindRemoveAndTheirStatuses) {
    int one = 1;
    int two = 2;
    HashTable<int> table;
    EXPECT_EQ(table.insert(u"k", &one), StatusCode::Ok);
    EXPECT_EQ(table.insert(u"k", &two), StatusCode::AlreadyPresent);
    EXPECT_EQ(table.insert(nullptr, &two), StatusCode::BadArgument);
    EXPECT_EQ(table.insert(u"n", nullptr), StatusCode::BadArgument);
    EXPECT_EQ(table.count(), 1);
    EXPECT_EQ(table.find(u"k"), &one);  // the caller's pointer, not a copy
    EXPECT_EQ(table.find(u"K"), nullptr);
    EXPECT_EQ(table.find(u"kk"), nullptr);
    EXPECT_EQ(table.find(nullptr), nullptr);

    EXPECT_EQ(table.replace(u"k", &two), StatusCode::Ok);
    EXPECT_EQ(table.replace(u"m", &one), StatusCode::Ok);
    EXPECT_EQ(table.find(u"k"), &two);
    EXPECT_EQ(table.count(), 2);

    EXPECT_EQ(table.remove(u"absent"), StatusCode::NotFound);
    EXPECT_EQ(table.remove(nullptr), StatusCode::BadArgument);
    EXPECT_EQ(table.remove(u"k"), StatusCode::Ok);
    EXPECT_EQ(table.find(u"k"), nullptr);
    EXPECT_EQ(table.clear(), StatusCode::Ok);
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.find(u"m"), nullptr);
}

// Thousands of paths that differ in a few characters: the spreading table finds each one,
// refuses it twice and grows about as its keys do; the ELF-hashed table answers the same
// but crowds them into a small share of its buckets.
TEST(HashTableTest, SpreadTableKeepsSimilarKeysApart) {
    int value = 0;
    HashTable<int> spread(97, TableHash::Spread);
    HashTable<int> elf(97);
    std::vector<std::u16string> keys;
    for (int package = 0; package < 1000; ++package) {
        for (int file = 0; file < 10; ++file) {
            const std::string key =
                "X:\\bench\\pkg" + std::to_string(10000 + package) + "\\f0" + std::to_string(file);
            keys.emplace_back(key.begin(), key.end());
        }
    }
    for (const std::u16string& key : keys) {
        ASSERT_EQ(spread.insert(key.c_str(), &value), StatusCode::Ok);
        ASSERT_EQ(elf.insert(key.c_str(), &value), StatusCode::Ok);
    }
    for (const std::u16string& key : keys) {
        EXPECT_EQ(spread.find(key.c_str()), &value);
        EXPECT_EQ(spread.insert(key.c_str(), &value), StatusCode::AlreadyPresent);
    }
    EXPECT_EQ(spread.find(u"X:\\bench\\pkg10000\\f10"), nullptr);
    EXPECT_EQ(spread.count(), 10000);
    EXPECT_GE(spread.bucketCount(), 10000);
    EXPECT_LT(elf.bucketCount(), spread.bucketCount() / 4);
}

TEST(HashTableTest, GrowsWhenTheSixthOfSevenBucketsIsUsed) {
    // A one-unit key with its terminator hashes to unit << 12, which is the unit modulo 7:
    // 'a' -> 6, 'b' -> 0, ... 'f' -> 4, 'h' -> 6.
    int value = 0;
    HashTable<int> table;
    for (const char16_t* key : {u"a", u"b", u"c", u"d", u"e", u"h"}) {
        ASSERT_EQ(table.insert(key, &value), StatusCode::Ok);
        EXPECT_EQ(table.bucketCount(), 7);  // at most 5 of 7 in use
    }
    ASSERT_EQ(table.insert(u"f", &value), StatusCode::Ok);
    EXPECT_EQ(table.bucketCount(), 13);
    EXPECT_EQ(table.count(), 7);
    for (const char16_t* key : {u"a", u"b", u"c", u"d", u"e", u"f", u"h"}) {
        EXPECT_EQ(table.find(key), &value);
    }
}

TEST(HashTableTest, NinetySevenBucketsGrowTo193) {
    // Units 1..73 hash to unit << 12, which falls in 73 different buckets of 97 (4096 and
    // 97 share no factor); 73 / 97 is the first share >= 0.75.
    int value = 0;
    HashTable<int> table(97);
    for (int unit = 1; unit <= 73; ++unit) {
        const char16_t key[] = {static_cast<char16_t>(unit), 0};
        ASSERT_EQ(table.insert(key, &value), StatusCode::Ok) << unit;
        EXPECT_EQ(table.bucketCount(), unit < 73 ? 97 : 193) << "after unit " << unit;
    }
}

TEST(HashTableTest, RemoveAndClearGiveBackTheirBuckets) {
    // Buckets of these keys in 7 buckets (ELF hash of the UTF-16LE bytes with the
    // terminator, modulo 7), computed separately with a short Python script:
    //   alpha 0, epsilon 0, theta 1, omicron 2, kappa 3, beta 4, sigma 5, gamma 6.
    // The table grows when the sixth bucket becomes non-empty, so its size tells how many
    // buckets it counts as used.
    int value = 0;
    HashTable<int> table;
    for (const char16_t* key : {u"gamma", u"omicron", u"alpha", u"epsilon", u"kappa", u"sigma"}) {
        ASSERT_EQ(table.insert(key, &value), StatusCode::Ok);
    }
    ASSERT_EQ(table.bucketCount(), 7);  // five buckets used
    // omicron and kappa empty their buckets; epsilon leaves alpha in its own: three used.
    for (const char16_t* key : {u"omicron", u"kappa", u"epsilon"}) {
        ASSERT_EQ(table.remove(key), StatusCode::Ok);
    }
    for (const char16_t* key : {u"theta", u"beta"}) {
        ASSERT_EQ(table.insert(key, &value), StatusCode::Ok);
        EXPECT_EQ(table.bucketCount(), 7);
    }
    ASSERT_EQ(table.insert(u"omicron", &value), StatusCode::Ok);  // the sixth
    EXPECT_EQ(table.bucketCount(), 13);

    HashTable<int> cleared;
    for (const char16_t* key : {u"gamma", u"omicron", u"alpha", u"kappa", u"sigma"}) {
        ASSERT_EQ(cleared.insert(key, &value), StatusCode::Ok);
    }
    ASSERT_EQ(cleared.clear(), StatusCode::Ok);
    for (const char16_t* key : {u"theta", u"beta", u"gamma", u"omicron", u"alpha"}) {
        ASSERT_EQ(cleared.insert(key, &value), StatusCode::Ok);
        EXPECT_EQ(cleared.bucketCount(), 7);
    }
    ASSERT_EQ(cleared.insert(u"kappa", &value), StatusCode::Ok);
    EXPECT_EQ(cleared.bucketCount(), 13);
}

TEST(HashTableTest, ReplacedEntryMovesToTheEndOfItsBucket) {
    // 'a' (97) and 'h' (104) share bucket 6, as above.
    int one = 1;
    int two = 2;
    HashTable<int> table;
    ASSERT_EQ(table.insert(u"a", &one), StatusCode::Ok);
    ASSERT_EQ(table.insert(u"h", &one), StatusCode::Ok);
    ASSERT_EQ(table.replace(u"a", &two), StatusCode::Ok);
    EXPECT_EQ(tableOrder(table), (std::vector<std::u16string>{u"h", u"a"}));
    EXPECT_EQ(table.find(u"a"), &two);
}

TEST(HashTableTest, IterationFollowsBucketsThenInsertionAcrossGrowth) {
    // Expected order computed separately by simulating the hash, buckets and growth.
    int value = 0;
    HashTable<int> table;
    for (const char16_t* key : {u"alpha", u"beta", u"gamma", u"delta", u"epsilon", u"zeta", u"eta",
                                u"theta", u"iota", u"kappa", u"lambda"}) {
        ASSERT_EQ(table.insert(key, &value), StatusCode::Ok);
    }
    EXPECT_EQ(table.bucketCount(), 7);
    EXPECT_EQ(tableOrder(table),
              (std::vector<std::u16string>{u"alpha", u"epsilon", u"zeta", u"eta", u"theta", u"iota",
                                           u"kappa", u"beta", u"delta", u"lambda", u"gamma"}));
    ASSERT_EQ(table.insert(u"sigma", &value), StatusCode::Ok);
    EXPECT_EQ(table.bucketCount(), 13);
    EXPECT_EQ(tableOrder(table), (std::vector<std::u16string>{
                                     u"theta", u"alpha", u"eta", u"gamma", u"sigma", u"delta",
                                     u"epsilon", u"iota", u"kappa", u"lambda", u"zeta", u"beta"}));
}

TEST(HashTableTest, KeysUseTwoBytesPerUnit) {
    // Expected order computed separately from the UTF-16LE bytes with terminator.
    HashTable<const char16_t> table(97);
    for (const char16_t* key :
         {u"zlib", u"expat", u"openssl", u"vxqkrt-base", u"Tools", u"tools"}) {
        ASSERT_EQ(table.insert(key, key), StatusCode::Ok);
    }
    EXPECT_EQ(tableOrder(table),
              (std::vector<std::u16string>{u"Tools", u"tools", u"expat", u"openssl", u"vxqkrt-base",
                                           u"zlib"}));
    EXPECT_EQ(table.find(u"TOOLS"), nullptr);
    // The empty string is a key of its own: its bytes are the terminator.
    EXPECT_EQ(table.insert(u"", u"empty"), StatusCode::Ok);
    EXPECT_EQ(std::u16string(table.find(u"")), u"empty");
}

TEST(HashTableTest, RunningOutOfMemoryLatchesOutOfMemory) {
    using test_support::withoutMemory;
    // A key of eight units or more, its terminator included, does not fit in a string's
    // own room, so encoding it allocates.
    const char16_t* longKey = u"C:\\Program Files\\vxqkrt";
    int value = 0;
    HashTable<int> table;
    ASSERT_EQ(table.insert(u"kept", &value), StatusCode::Ok);
    // A lookup that cannot encode its key finds nothing and leaves the table working.
    EXPECT_EQ(withoutMemory([&] { return table.find(longKey); }), nullptr);
    EXPECT_EQ(table.status(), StatusCode::Ok);

    EXPECT_EQ(withoutMemory([&] { return table.insert(longKey, &value); }),
              StatusCode::OutOfMemory);
    // The table now refuses all work and answers nothing.
    EXPECT_EQ(table.status(), StatusCode::OutOfMemory);
    EXPECT_EQ(table.insert(u"other", &value), StatusCode::OutOfMemory);
    EXPECT_EQ(table.replace(u"kept", &value), StatusCode::OutOfMemory);
    EXPECT_EQ(table.remove(u"kept"), StatusCode::OutOfMemory);
    EXPECT_EQ(table.clear(), StatusCode::OutOfMemory);
    EXPECT_EQ(table.find(u"kept"), nullptr);
    EXPECT_TRUE(tableOrder(table).empty());
}

TEST(KeySnapshotTest, KeysInTableOrderWhateverTheTableDoesMeanwhile) {
    int value = 0;
    HashTable<int> table;
    for (const char16_t* key : {u"beta", u"Alpha", u"alpha", u"\u00e9t\u00e9", u"gamma", u"al"}) {
        ASSERT_EQ(table.insert(key, &value), StatusCode::Ok);
    }
    KeySnapshot snapshot(table);
    EXPECT_EQ(snapshot.status(), StatusCode::Ok);
    // The snapshot keeps the keys it copied, removed ones too, and sees no new ones.
    ASSERT_EQ(table.remove(u"beta"), StatusCode::Ok);
    ASSERT_EQ(table.insert(u"late", &value), StatusCode::Ok);

    std::vector<std::u16string> keys;
    std::u16string key = u"left over";
    while (snapshot.nextKey(key)) {
        keys.push_back(key);
    }
    EXPECT_EQ(key, u"");
    // Computed separately by simulating the hash and buckets.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"alpha", u"\u00e9t\u00e9", u"Alpha", u"beta",
                                                 u"gamma", u"al"}));
}

TEST(KeySnapshotTest, CopiesThatCannotBeMadeLeaveNoKeys) {
    int value = 0;
    HashTable<int> table;
    ASSERT_EQ(table.insert(u"a key long enough to allocate", &value), StatusCode::Ok);
    std::u16string key;
    const auto [status, found] = test_support::withoutMemory([&] {
        KeySnapshot snapshot(table);
        return std::make_pair(snapshot.status(), snapshot.nextKey(key));
    });
    EXPECT_EQ(status, StatusCode::OutOfMemory);
    EXPECT_FALSE(found);
    EXPECT_EQ(table.status(), StatusCode::Ok);  // the table is not harmed
}

}  // namespace

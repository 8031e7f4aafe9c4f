#include "common/hash_table.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "common/key_snapshot.h"
#include "tests/common/status_printer.h"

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

TEST(HashTableTest, InsertFindRemoveAndTheirStatuses) {
    int one = 1;
    int two = 2;
    HashTable<int> table;
    EXPECT_EQ(table.insert("k", &one), StatusCode::Ok);
    EXPECT_EQ(table.insert("k", &two), StatusCode::AlreadyPresent);
    EXPECT_EQ(table.insert("", &two), StatusCode::BadArgument);
    EXPECT_EQ(table.insert(std::string_view(), &two), StatusCode::BadArgument);
    EXPECT_EQ(table.insert("n", nullptr), StatusCode::BadArgument);
    EXPECT_EQ(table.count(), 1);
    EXPECT_EQ(table.find("k"), &one);  // the caller's pointer, not a copy
    EXPECT_EQ(table.find("K"), nullptr);
    // Keys compare by length as well as bytes.
    EXPECT_EQ(table.find(std::string_view("k\0", 2)), nullptr);

    EXPECT_EQ(table.replace("k", &two), StatusCode::Ok);
    EXPECT_EQ(table.replace("m", &one), StatusCode::Ok);
    EXPECT_EQ(table.find("k"), &two);
    EXPECT_EQ(table.count(), 2);

    EXPECT_EQ(table.remove("absent"), StatusCode::NotFound);
    EXPECT_EQ(table.remove("k"), StatusCode::Ok);
    EXPECT_EQ(table.find("k"), nullptr);
    EXPECT_EQ(table.clear(), StatusCode::Ok);
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.find("m"), nullptr);
}

// Thousands of paths that differ in a few characters: the spreading table finds each one,
// refuses it twice and grows about as its keys do; the ELF-hashed table answers the same
// but crowds them into a small share of its buckets.
TEST(HashTableTest, SpreadTableKeepsSimilarKeysApart) {
    int value = 0;
    HashTable<int, WideKeys> spread(97, TableHash::Spread);
    HashTable<int, WideKeys> elf(97);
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
    // One-byte keys hash to their own value: 'a' -> 6, 'b' -> 0, ... 'f' -> 4, 'h' -> 6.
    int value = 0;
    HashTable<int> table;
    for (const char* key : {"a", "b", "c", "d", "e", "h"}) {
        ASSERT_EQ(table.insert(key, &value), StatusCode::Ok) << key;
        EXPECT_EQ(table.bucketCount(), 7) << "after " << key;  // at most 5 of 7 in use
    }
    ASSERT_EQ(table.insert("f", &value), StatusCode::Ok);
    EXPECT_EQ(table.bucketCount(), 13);
    EXPECT_EQ(table.count(), 7);
    for (const char* key : {"a", "b", "c", "d", "e", "f", "h"}) {
        EXPECT_EQ(table.find(key), &value) << key;
    }
}

TEST(HashTableTest, NinetySevenBucketsGrowTo193) {
    // Bytes 1..73 fall in 73 different buckets; 73 / 97 is the first share >= 0.75.
    int value = 0;
    HashTable<int> table(97);
    for (int byte = 1; byte <= 73; ++byte) {
        std::string key(1, static_cast<char>(byte));
        ASSERT_EQ(table.insert(key, &value), StatusCode::Ok) << byte;
        EXPECT_EQ(table.bucketCount(), byte < 73 ? 97 : 193) << "after byte " << byte;
    }
}

TEST(HashTableTest, RemoveAndClearGiveBackTheirBuckets) {
    // Buckets of these keys in 7 buckets (ELF hash of the bytes with the terminator,
    // modulo 7), computed separately with a short Python script:
    //   pi 0, gamma 1, zeta 2, alpha 3, beta 3, kappa 4, mu 5, iota 6.
    // The table grows when the sixth bucket becomes non-empty, so its size tells how many
    // buckets it counts as used.
    NarrowHashTable table;
    for (const char* key : {"gamma", "zeta", "alpha", "beta", "kappa", "mu"}) {
        ASSERT_EQ(table.insert(key, key), StatusCode::Ok) << key;
    }
    ASSERT_EQ(table.bucketCount(), 7);  // five buckets used
    // zeta and kappa empty their buckets; beta leaves alpha in its own: three used.
    for (const char* key : {"zeta", "kappa", "beta"}) {
        ASSERT_EQ(table.remove(key), StatusCode::Ok) << key;
    }
    for (const char* key : {"iota", "pi"}) {
        ASSERT_EQ(table.insert(key, key), StatusCode::Ok) << key;
        EXPECT_EQ(table.bucketCount(), 7) << "after " << key;
    }
    ASSERT_EQ(table.insert("zeta", "zeta"), StatusCode::Ok);  // the sixth
    EXPECT_EQ(table.bucketCount(), 13);

    NarrowHashTable cleared;
    for (const char* key : {"gamma", "zeta", "alpha", "kappa", "mu"}) {
        ASSERT_EQ(cleared.insert(key, key), StatusCode::Ok) << key;
    }
    ASSERT_EQ(cleared.clear(), StatusCode::Ok);
    for (const char* key : {"iota", "pi", "gamma", "zeta", "alpha"}) {
        ASSERT_EQ(cleared.insert(key, key), StatusCode::Ok) << key;
        EXPECT_EQ(cleared.bucketCount(), 7) << "after " << key;
    }
    ASSERT_EQ(cleared.insert("kappa", "kappa"), StatusCode::Ok);
    EXPECT_EQ(cleared.bucketCount(), 13);
}

TEST(HashTableTest, ReplaceMayTakeItsValueOrKeyFromTheReplacedValue) {
    // The new value is copied before the old one is released (the sanitizer build
    // reports a read of released memory).
    NarrowHashTable table;
    ASSERT_EQ(table.insert("k", "value"), StatusCode::Ok);
    ASSERT_EQ(table.replace("k", table.find("k")), StatusCode::Ok);
    EXPECT_STREQ(table.find("k"), "value");

    ASSERT_EQ(table.insert("name", "name"), StatusCode::Ok);
    ASSERT_EQ(table.replace(table.find("name"), "new"), StatusCode::Ok);
    EXPECT_STREQ(table.find("name"), "new");
    EXPECT_EQ(table.count(), 2);

    // Key and value both in the replaced value.
    WideHashTable wide;
    ASSERT_EQ(wide.insert(u"same text", u"same text"), StatusCode::Ok);
    const char16_t* stored = wide.find(u"same text");
    ASSERT_EQ(wide.replace(stored, stored), StatusCode::Ok);
    EXPECT_EQ(wide.count(), 1);
    ASSERT_NE(wide.find(u"same text"), nullptr);
    EXPECT_EQ(std::u16string(wide.find(u"same text")), u"same text");
}

TEST(HashTableTest, ReplacedEntryMovesToTheEndOfItsBucket) {
    // One-byte keys hash to their own value: 'a' (97) and 'h' (104) share bucket 6.
    int one = 1;
    int two = 2;
    HashTable<int> table;
    ASSERT_EQ(table.insert("a", &one), StatusCode::Ok);
    ASSERT_EQ(table.insert("h", &one), StatusCode::Ok);
    ASSERT_EQ(table.replace("a", &two), StatusCode::Ok);
    std::vector<std::string> keys;
    table.forEach([&keys](const std::string& key, int*) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<std::string>{"h", "a"}));
    EXPECT_EQ(table.find("a"), &two);
}

std::vector<std::string> narrowOrder(const NarrowHashTable& table) {
    std::vector<std::string> keys;
    table.forEach([&keys](const std::string& key, const char*) { keys.push_back(key); });
    return keys;
}

TEST(HashTableTest, IterationFollowsBucketsThenInsertionAcrossGrowth) {
    // Expected order computed separately by simulating the hash, buckets and growth.
    NarrowHashTable table;
    for (const char* key : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                            "iota", "kappa", "lambda"}) {
        ASSERT_EQ(table.insert(key, key), StatusCode::Ok) << key;
    }
    EXPECT_EQ(table.bucketCount(), 7);
    EXPECT_EQ(narrowOrder(table),
              (std::vector<std::string>{"gamma", "zeta", "lambda", "alpha", "beta", "delta",
                                        "epsilon", "eta", "theta", "kappa", "iota"}));
    ASSERT_EQ(table.insert("mu", "mu"), StatusCode::Ok);
    EXPECT_EQ(table.bucketCount(), 13);
    EXPECT_EQ(narrowOrder(table),
              (std::vector<std::string>{"kappa", "alpha", "beta", "epsilon", "lambda", "eta", "mu",
                                        "iota", "delta", "zeta", "theta", "gamma"}));
}

TEST(HashTableTest, WideKeysUseTwoBytesPerUnit) {
    // Expected order computed separately from the UTF-16LE bytes with terminator.
    WideHashTable table(97);
    for (const char16_t* key :
         {u"zlib", u"expat", u"openssl", u"vxqkrt-base", u"Tools", u"tools"}) {
        ASSERT_EQ(table.insert(key, key), StatusCode::Ok);
    }
    std::vector<std::u16string> keys;
    table.forEach([&keys](const std::u16string& key, const char16_t* value) {
        EXPECT_EQ(key, std::u16string(value));
        keys.push_back(key);
    });
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Tools", u"tools", u"expat", u"openssl",
                                                 u"vxqkrt-base", u"zlib"}));
    EXPECT_EQ(table.find(u"TOOLS"), nullptr);
    // The empty string is a key of its own: its bytes are the terminator.
    EXPECT_EQ(table.insert(u"", u"empty"), StatusCode::Ok);
    EXPECT_EQ(table.insert(nullptr, u"x"), StatusCode::BadArgument);
}

TEST(HashTableTest, StringValuesAreCopies) {
    NarrowHashTable table;
    char value[] = "C:\\Program Files";
    ASSERT_EQ(table.insert("dir", value), StatusCode::Ok);
    value[0] = 'D';
    ASSERT_NE(table.find("dir"), nullptr);
    EXPECT_NE(table.find("dir"), value);
    EXPECT_STREQ(table.find("dir"), "C:\\Program Files");
    ASSERT_EQ(table.replace("dir", "E:\\"), StatusCode::Ok);
    EXPECT_STREQ(table.find("dir"), "E:\\");
}

TEST(HashTableTest, FoldedKeysIgnoreCase) {
    FoldedWideHashTable table;
    ASSERT_EQ(table.insert(u"HTTP Proxy Settings", u"1"), StatusCode::Ok);
    EXPECT_EQ(table.insert(u"http proxy SETTINGS", u"2"), StatusCode::AlreadyPresent);
    static const char16_t* const spellings[] = {u"http proxy settings", u"HTTP PROXY SETTINGS",
                                                u"Http Proxy Settings"};
    for (const char16_t* spelling : spellings) {
        ASSERT_NE(table.find(spelling), nullptr);
        EXPECT_EQ(std::u16string(table.find(spelling)), u"1");
    }
    EXPECT_EQ(table.find(u"http proxy"), nullptr);
    std::vector<std::u16string> keys;
    table.forEach([&keys](const std::u16string& key, const char16_t*) { keys.push_back(key); });
    EXPECT_EQ(keys, std::vector<std::u16string>{u"http proxy settings"});
    EXPECT_EQ(table.remove(u"HTTP proxy settings"), StatusCode::Ok);
    EXPECT_EQ(table.count(), 0);
}

TEST(HashTableTest, FoldedKeysFollowTheLocaleBeyondAscii) {
    std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    FoldedWideHashTable table;
    EXPECT_EQ(table.insert(u"\u00c9T\u00c9", u"summer"), StatusCode::Ok);
    EXPECT_NE(table.find(u"\u00e9t\u00e9"), nullptr);
    std::setlocale(LC_ALL, previous.c_str());
}

// Values that count their live instances, so ownership can be seen.
struct Counted {
    explicit Counted(int* live, int id) : live(live), id(id) { ++*live; }
    ~Counted() { --*live; }
    int* live;
    int id;
};

TEST(HashTableTest, OwningTableDeletesWhatItHolds) {
    int live = 0;
    {
        OwningHashTable<Counted, WideKeys> table(97);
        ASSERT_EQ(table.insert(u"a", std::make_unique<Counted>(&live, 1)), StatusCode::Ok);
        ASSERT_EQ(table.insert(u"b", std::make_unique<Counted>(&live, 2)), StatusCode::Ok);
        EXPECT_EQ(table.insert(u"a", std::make_unique<Counted>(&live, 3)),
                  StatusCode::AlreadyPresent);
        EXPECT_EQ(live, 2);  // the refused value is destroyed, not leaked
        ASSERT_EQ(table.replace(u"a", std::make_unique<Counted>(&live, 4)), StatusCode::Ok);
        EXPECT_EQ(live, 2);
        EXPECT_EQ(table.find(u"a")->id, 4);
        {
            // A snapshot lends the owned values without deleting them.
            KeySnapshot snapshot(table);
            EXPECT_NE(snapshot.nextValue(), nullptr);
            EXPECT_NE(snapshot.nextValue(), nullptr);
            EXPECT_EQ(snapshot.nextValue(), nullptr);
        }
        EXPECT_EQ(live, 2);
        ASSERT_EQ(table.remove(u"b"), StatusCode::Ok);
        EXPECT_EQ(live, 1);
    }
    EXPECT_EQ(live, 0);
}

// A table whose duplicates can be made to fail.
class FailingTable : public HashTable<int, NarrowKeys> {
  public:
    bool fail = false;

  protected:
    int* duplicateValue(int* value) const override { return fail ? nullptr : value; }
};

TEST(HashTableTest, FailedDuplicateLatchesOutOfMemory) {
    int value = 0;
    FailingTable table;
    ASSERT_EQ(table.insert("kept", &value), StatusCode::Ok);
    table.fail = true;
    EXPECT_EQ(table.insert("new", &value), StatusCode::OutOfMemory);
    table.fail = false;
    EXPECT_EQ(table.status(), StatusCode::OutOfMemory);
    EXPECT_EQ(table.insert("other", &value), StatusCode::OutOfMemory);
    EXPECT_EQ(table.remove("kept"), StatusCode::OutOfMemory);
    EXPECT_EQ(table.clear(), StatusCode::OutOfMemory);
    EXPECT_EQ(table.find("kept"), nullptr);
    int visited = 0;
    table.forEach([&visited](const std::string&, int*) { ++visited; });
    EXPECT_EQ(visited, 0);
}

TEST(KeySnapshotTest, KeysInTableOrderOrSorted) {
    NarrowHashTable table;
    for (const char* key : {"beta", "Alpha", "alpha", "\xc3\xa9t\xc3\xa9", "gamma", "al"}) {
        ASSERT_EQ(table.insert(key, key), StatusCode::Ok);
    }
    std::vector<std::string> tableOrder = narrowOrder(table);

    static const struct {
        KeySnapshot<const char, NarrowKeys>::Order order;
        std::vector<std::string> expected;
    } cases[] = {
        {KeySnapshot<const char, NarrowKeys>::Order::Table, tableOrder},
        // Bytewise: upper case first, bytes above 0x7F last, a prefix before its extension.
        {KeySnapshot<const char, NarrowKeys>::Order::Sorted,
         {"Alpha", "al", "alpha", "beta", "gamma", "\xc3\xa9t\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        KeySnapshot<const char, NarrowKeys> snapshot(table, c.order);
        EXPECT_EQ(snapshot.count(), 6);
        std::vector<std::string> keys;
        std::string key;
        while (snapshot.nextKey(key)) {
            keys.push_back(key);
        }
        EXPECT_EQ(key, "");
        EXPECT_EQ(keys, c.expected) << "order " << static_cast<int>(c.order);
    }
}

TEST(KeySnapshotTest, WideKeysSortByCodeUnit) {
    WideHashTable table;
    for (const char16_t* key : {u"\u0100", u"\u00ff", u"b", u"\U00010000", u"\uffff"}) {
        ASSERT_EQ(table.insert(key, key), StatusCode::Ok);
    }
    KeySnapshot<const char16_t, WideKeys> snapshot(
        table, KeySnapshot<const char16_t, WideKeys>::Order::Sorted);
    std::vector<std::u16string> keys;
    std::u16string key;
    while (snapshot.nextKey(key)) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::u16string>{u"b", u"\u00ff", u"\u0100", u"\U00010000", u"\uffff"}));
}

TEST(KeySnapshotTest, ValuesSkipRemovedKeysAndAreCopies) {
    NarrowHashTable table;
    for (const char* key : {"c", "a", "b"}) {
        ASSERT_EQ(table.insert(key, (std::string("value of ") + key).c_str()), StatusCode::Ok);
    }
    KeySnapshot<const char, NarrowKeys> snapshot(
        table, KeySnapshot<const char, NarrowKeys>::Order::Sorted);
    ASSERT_EQ(table.remove("b"), StatusCode::Ok);
    ASSERT_EQ(table.insert("d", "late"), StatusCode::Ok);  // not in the snapshot

    std::vector<std::string> values;
    while (const char* value = snapshot.nextValue()) {
        EXPECT_NE(value, table.find(value + 9));  // a duplicate, not the stored copy
        values.push_back(value);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"value of a", "value of c"}));
}

}  // namespace

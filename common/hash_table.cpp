/*
 * Keys reach the table as byte strings: a key kind encodes the caller's key, the hash modulo the
 * bucket count picks a bucket, and the bucket is searched in order for equal bytes. Insertion and
 * replacement share putEntry, which duplicates the value through a virtual hook, appends the entry
 * and rebuilds the buckets once enough of them are in use. An allocation failure on that path is
 * kept in status_, after which insertions, removals, lookups and clear are refused; releaseAll
 * ignores it, so destructors can still free the values.
 */
#include "common/hash_table.h"

#include <algorithm>
#include <climits>
#include <new>

#include "common/lower_case.h"

namespace {

// Measured over non-empty buckets, not entries: of 7 buckets, 5 in use give 0.71, and the sixth
// gives 0.86 and grows the table.
constexpr float kMaxOccupancy = 0.75f;

// The largest prime not above `limit`, or 0 when there is none.
int largestPrimeUpTo(int limit) {
    if (limit < 2) {
        return 0;
    }
    // A sieve: a number still unmarked when its turn comes is prime, and its multiples are marked.
    // For a limit of 14, the factors 2 and 3 leave 13 as the highest unmarked number.
    std::vector<bool> composite(static_cast<std::size_t>(limit) + 1, false);
    // long long keeps the square and the running multiple from overflowing when limit is near
    // INT_MAX.
    for (long long factor = 2; factor * factor <= limit; ++factor) {
        if (!composite[static_cast<std::size_t>(factor)]) {
            for (long long multiple = factor * factor; multiple <= limit; multiple += factor) {
                composite[static_cast<std::size_t>(multiple)] = true;
            }
        }
    }
    for (int candidate = limit; candidate >= 2; --candidate) {
        if (!composite[static_cast<std::size_t>(candidate)]) {
            return candidate;
        }
    }
    return 0;
}

// Splits each unit by arithmetic, so the bytes, and with them the bucket order, do not depend on
// the machine's byte order: 0x20AC becomes AC 20.
void appendWideBytes(const char16_t* text, std::size_t units, std::string& bytes) {
    bytes.resize(2 * units);
    for (std::size_t index = 0; index < units; ++index) {
        bytes[2 * index] = static_cast<char>(text[index] & 0xFF);
        bytes[2 * index + 1] = static_cast<char>(text[index] >> 8);
    }
}

}  // namespace

// Shifts in four bits per byte and folds the top four bits back into the low part before clearing
// them. For "ab", 0x61 becomes 0x610 + 0x62 = 0x672.
std::uint32_t elfHash(std::string_view bytes) {
    std::uint32_t hash = 0;
    for (char byte : bytes) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be added as
        // negative numbers and change the table order.
        hash = (hash << 4) + static_cast<unsigned char>(byte);
        std::uint32_t high = hash & 0xF0000000u;
        if (high != 0) {
            hash ^= high >> 24;
        }
        hash &= ~high;
    }
    return hash;
}

namespace {

std::uint32_t fnv1aHash(std::string_view bytes) {
    std::uint32_t hash = 2166136261u;
    for (char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

// nextTableSize(14, 7) returns 13 at once; nextTableSize(10, 7) first finds 7, which is no growth,
// then steps to 11 and returns it.
int nextTableSize(int candidate, int current) {
    while (candidate > 0) {
        int prime = largestPrimeUpTo(candidate);
        if (prime > current) {
            return prime;
        }
        // At least 1, or a candidate below 10 would never advance. The limit is tested before the
        // addition, since a signed overflow would be undefined.
        int step = std::max(candidate / 10, 1);
        if (candidate > INT_MAX - step) {
            return 0;
        }
        candidate += step;
    }
    return 0;
}

bool ByteKeys::encode(Key key, std::string& bytes) {
    if (key.empty()) {
        return false;
    }
    bytes.assign(key);
    return true;
}

bool NarrowKeys::encode(Key key, std::string& bytes) {
    if (key == nullptr) {
        return false;
    }
    // With the terminator, "" becomes a key of one byte and so passes the core's refusal of empty
    // keys.
    bytes.assign(key, std::char_traits<char>::length(key) + 1);
    return true;
}

NarrowKeys::Text NarrowKeys::decode(std::string_view bytes) {
    return Text(bytes.substr(0, bytes.empty() ? 0 : bytes.size() - 1));
}

bool WideKeys::encode(Key key, std::string& bytes) {
    if (key == nullptr) {
        return false;
    }
    appendWideBytes(key, std::char_traits<char16_t>::length(key) + 1, bytes);
    return true;
}

WideKeys::Text WideKeys::decode(std::string_view bytes) {
    Text text;
    std::size_t units = bytes.size() / 2;
    // Stops one unit early to drop the terminator: six bytes are three units and give a text of
    // two.
    for (std::size_t index = 0; index + 1 < units; ++index) {
        auto low = static_cast<unsigned char>(bytes[2 * index]);
        auto high = static_cast<unsigned char>(bytes[2 * index + 1]);
        text.push_back(static_cast<char16_t>(low | (high << 8)));
    }
    return text;
}

bool FoldedWideKeys::encode(Key key, std::string& bytes) {
    if (key == nullptr) {
        return false;
    }
    // Folding replaces unit by unit, so the length stays. Keys that differ only in case encode to
    // the same bytes and share one entry.
    std::u16string folded(key);
    for (char16_t& unit : folded) {
        unit = lowerCaseUnit(unit);
    }
    appendWideBytes(folded.c_str(), folded.size() + 1, bytes);
    return true;
}

HashTableCore::HashTableCore(int buckets, TableHash hash) : hash_(hash) {
    try {
        // At least one bucket, because bucketOf divides by their number. If this allocation fails
        // there are none, so status_ must be tested before bucketOf is called.
        buckets_.assign(static_cast<std::size_t>(std::max(buckets, 1)),
                        DynamicArray<Entry>(1, 1.1f));
    } catch (const std::bad_alloc&) {
        status_ = StatusCode::OutOfMemory;
    }
}

std::size_t HashTableCore::bucketOf(std::string_view key, std::size_t buckets) const {
    return (hash_ == TableHash::Elf ? elfHash(key) : fnv1aHash(key)) % buckets;
}

// The result points into the bucket's storage, so it must not be kept across a change to that
// bucket.
const HashTableCore::Entry* HashTableCore::locate(std::string_view key) const {
    for (const Entry& entry : buckets_[bucketOf(key)]) {
        if (entry.key == key) {
            return &entry;
        }
    }
    return nullptr;
}

StatusCode HashTableCore::insertEntry(std::string key, void* value, bool& adopted) {
    return putEntry(std::move(key), value, false, adopted);
}

StatusCode HashTableCore::replaceEntry(std::string key, void* value, bool& adopted) {
    return putEntry(std::move(key), value, true, adopted);
}

StatusCode HashTableCore::putEntry(std::string key, void* value, bool replace, bool& adopted) {
    adopted = false;
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    if (key.empty() || value == nullptr) {
        return StatusCode::BadArgument;
    }
    // A refused insertion ends here, before the value is duplicated, so nothing has to be undone.
    const bool present = locate(key) != nullptr;
    if (present && !replace) {
        return StatusCode::AlreadyPresent;
    }
    DynamicArray<Entry>& bucket = buckets_[bucketOf(key)];
    // Room first, so that a duplicate once made is always stored; a replaced entry leaves
    // its place in this same bucket.
    if (!present && bucket.makeRoom() != StatusCode::Ok) {
        return failOutOfMemory();
    }
    void* duplicate = duplicateRaw(value);
    if (duplicate == nullptr) {
        return failOutOfMemory();
    }
    if (present) {
        // Only once the duplicate exists: `value` may point into the value released here.
        (void)removeEntry(key);
    }
    if (bucket.append(Entry{std::move(key), duplicate}) != StatusCode::Ok) {
        releaseRaw(duplicate);
        return failOutOfMemory();
    }
    // Set before growing is tried: if grow fails, the entry is already in the table, and the
    // caller must give up ownership despite the OutOfMemory result.
    adopted = true;
    ++count_;
    if (bucket.count() == 1) {
        ++nonEmptyBuckets_;
    }
    float occupancy = static_cast<float>(nonEmptyBuckets_) / static_cast<float>(buckets_.size());
    if (occupancy >= kMaxOccupancy && !grow()) {
        return failOutOfMemory();
    }
    return StatusCode::Ok;
}

bool HashTableCore::grow() {
    int current = bucketCount();
    if (current > INT_MAX / 2) {
        return false;
    }
    int size = nextTableSize(2 * current, current);
    if (size <= 0) {
        return false;
    }
    // Built aside and swapped in, so a failure leaves the table as it was. Values move
    // as they are; only the keys are copied.
    try {
        std::vector<DynamicArray<Entry>> grown(static_cast<std::size_t>(size),
                                               DynamicArray<Entry>(1, 1.1f));
        int nonEmpty = 0;
        for (const DynamicArray<Entry>& bucket : buckets_) {
            for (const Entry& entry : bucket) {
                // The bucket must be worked out for the new size: a hash of 20 moves from bucket 6
                // of 7 to bucket 7 of 13.
                DynamicArray<Entry>& target = grown[bucketOf(entry.key, grown.size())];
                if (target.count() == 0) {
                    ++nonEmpty;
                }
                if (target.append(Entry{entry.key, entry.value}) != StatusCode::Ok) {
                    return false;
                }
            }
        }
        buckets_.swap(grown);
        nonEmptyBuckets_ = nonEmpty;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

StatusCode HashTableCore::removeEntry(std::string_view key) {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    if (key.empty()) {
        return StatusCode::BadArgument;
    }
    DynamicArray<Entry>& bucket = buckets_[bucketOf(key)];
    for (std::size_t index = 0; index < bucket.count(); ++index) {
        if (bucket.get(index)->key == key) {
            void* value = bucket.get(index)->value;
            (void)bucket.remove(index);
            --count_;
            if (bucket.count() == 0) {
                --nonEmptyBuckets_;
            }
            // Released last, when the entry is gone and the counts are settled, so a release hook
            // no longer finds the value in the table.
            releaseRaw(value);
            return StatusCode::Ok;
        }
    }
    return StatusCode::NotFound;
}

// Stored values are never null, as putEntry refuses them, so null means absent, an empty key or a
// failed table; status() tells the last apart.
void* HashTableCore::findEntry(std::string_view key) const {
    if (status_ != StatusCode::Ok || key.empty()) {
        return nullptr;
    }
    const Entry* entry = locate(key);
    return entry != nullptr ? entry->value : nullptr;
}

StatusCode HashTableCore::clear() {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    releaseAll();
    return StatusCode::Ok;
}

void HashTableCore::releaseAll() {
    for (DynamicArray<Entry>& bucket : buckets_) {
        // Take the entries out first so that a release hook sees a consistent table.
        DynamicArray<Entry> entries(1, 1.1f);
        std::swap(entries, bucket);
        for (const Entry& entry : entries) {
            releaseRaw(entry.value);
        }
    }
    count_ = 0;
    nonEmptyBuckets_ = 0;
}

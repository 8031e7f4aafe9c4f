#include "common/hash_table.h"

#include <algorithm>
#include <climits>
#include <new>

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

StatusCode HashTableCore::encode(const char16_t* key, std::string& bytes) {
    if (key == nullptr) {
        return StatusCode::BadArgument;
    }
    const std::size_t units = std::char_traits<char16_t>::length(key) + 1;
    try {
        bytes.resize(2 * units);
    } catch (const std::bad_alloc&) {
        return StatusCode::OutOfMemory;
    }
    for (std::size_t index = 0; index < units; ++index) {
        bytes[2 * index] = static_cast<char>(key[index] & 0xFF);
        bytes[2 * index + 1] = static_cast<char>(key[index] >> 8);
    }
    return StatusCode::Ok;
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

StatusCode HashTableCore::putEntry(const char16_t* key, void* value, bool replace) {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    if (value == nullptr) {
        return StatusCode::BadArgument;
    }
    std::string bytes;
    if (StatusCode code = encode(key, bytes); code != StatusCode::Ok) {
        return code == StatusCode::OutOfMemory ? failOutOfMemory() : code;
    }
    if (locate(bytes) != nullptr) {
        if (!replace) {
            return StatusCode::AlreadyPresent;
        }
        (void)erase(bytes);
    }
    DynamicArray<Entry>& bucket = buckets_[bucketOf(bytes)];
    if (bucket.append(Entry{std::move(bytes), value}) != StatusCode::Ok) {
        return failOutOfMemory();
    }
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

StatusCode HashTableCore::removeEntry(const char16_t* key) {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    std::string bytes;
    if (StatusCode code = encode(key, bytes); code != StatusCode::Ok) {
        return code == StatusCode::OutOfMemory ? failOutOfMemory() : code;
    }
    return erase(bytes) ? StatusCode::Ok : StatusCode::NotFound;
}

bool HashTableCore::erase(std::string_view key) {
    DynamicArray<Entry>& bucket = buckets_[bucketOf(key)];
    for (std::size_t index = 0; index < bucket.count(); ++index) {
        if (bucket.get(index)->key == key) {
            (void)bucket.remove(index);
            --count_;
            if (bucket.count() == 0) {
                --nonEmptyBuckets_;
            }
            return true;
        }
    }
    return false;
}

void* HashTableCore::findEntry(const char16_t* key) const {
    std::string bytes;
    if (status_ != StatusCode::Ok || encode(key, bytes) != StatusCode::Ok) {
        return nullptr;
    }
    const Entry* entry = locate(bytes);
    return entry != nullptr ? entry->value : nullptr;
}

StatusCode HashTableCore::clear() {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    for (DynamicArray<Entry>& bucket : buckets_) {
        bucket = DynamicArray<Entry>(1, 1.1f);
    }
    count_ = 0;
    nonEmptyBuckets_ = 0;
    return StatusCode::Ok;
}

std::vector<std::u16string> HashTableCore::keys() const {
    std::vector<std::u16string> keys;
    if (status_ != StatusCode::Ok) {
        return keys;
    }
    for (const DynamicArray<Entry>& bucket : buckets_) {
        for (const Entry& entry : bucket) {
            // Two bytes a unit, low byte first; the terminator is not part of the text.
            std::u16string& text = keys.emplace_back();
            for (std::size_t index = 0; index + 2 < entry.key.size(); index += 2) {
                auto low = static_cast<unsigned char>(entry.key[index]);
                auto high = static_cast<unsigned char>(entry.key[index + 1]);
                text.push_back(static_cast<char16_t>(low | (high << 8)));
            }
        }
    }
    return keys;
}

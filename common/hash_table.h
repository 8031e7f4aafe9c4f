// HashTable: a table from wide-string keys to values it does not own, with a fixed,
// observable order.
//
// A key is a zero-terminated char16_t string; its bytes are its UTF-16 units, low byte
// first, terminator included, so the empty string is a key like any other. Keys match
// exactly. A key's bucket is the ELF hash of its bytes modulo the bucket count; entries
// are appended to their bucket, and iteration (KeySnapshot) goes bucket by bucket, entry
// by entry. After each insertion, when the share of non-empty buckets reaches 0.75 the
// table grows to nextTableSize(2n, n) buckets, keeping each bucket's entries in their
// order. Callers rely on this order (it decides the order of action lists), so it must
// not change.
//
// The table stores the caller's V* and releases nothing: values belong to whoever put
// them in and must outlive their entries.
//
// Thread safety: none; the owner guards the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dynamic_array.h"
#include "common/object.h"
#include "common/status_code.h"

// The ELF hash of `bytes`.
std::uint32_t elfHash(std::string_view bytes);

// How a table spreads its keys over the buckets. Elf gives the order described above,
// which callers may read; Spread (FNV-1a) keeps buckets short for many similar keys, such
// as the paths of every installed file, in a table nobody iterates.
enum class TableHash { Elf, Spread };

// The bucket count a table of `current` buckets grows to when asked for about
// `candidate`: the largest prime not above candidate if it exceeds current, otherwise
// the same search from candidate + max(candidate / 10, 1). 0 when it cannot be reached.
int nextTableSize(int candidate, int current);

class KeySnapshot;

// The untyped table behind HashTable<V>.
class HashTableCore : public Object {
  public:
    HashTableCore(const HashTableCore&) = delete;
    HashTableCore& operator=(const HashTableCore&) = delete;
    ~HashTableCore() override = default;

    // Ok, or OutOfMemory once an allocation has failed; the table then refuses all work.
    StatusCode status() const { return status_; }
    int count() const { return count_; }
    int bucketCount() const { return static_cast<int>(buckets_.size()); }

    // Removes every entry; the bucket count stays.
    [[nodiscard]] StatusCode clear();

  protected:
    // A table with `buckets` buckets (at least 1).
    HashTableCore(int buckets, TableHash hash);

    // Stores `value` under `key`; with `replace`, an entry already under `key` is removed
    // first (the new one goes to the end of the bucket), else it makes AlreadyPresent.
    // BadArgument for a null key or value; OutOfMemory (kept).
    [[nodiscard]] StatusCode putEntry(const char16_t* key, void* value, bool replace);
    // Removes the entry of `key`. NotFound when absent; BadArgument for a null key;
    // OutOfMemory (kept).
    [[nodiscard]] StatusCode removeEntry(const char16_t* key);
    // The stored value, or null when absent, for a null key, or when the status is not Ok.
    void* findEntry(const char16_t* key) const;

  private:
    friend class KeySnapshot;

    struct Entry {
        std::string key;  // the key's bytes
        void* value;
    };

    // The keys in table order; none while the status is not Ok. May throw std::bad_alloc.
    std::vector<std::u16string> keys() const;

    // The bytes of `key` in `bytes`: Ok, BadArgument for a null key, OutOfMemory.
    static StatusCode encode(const char16_t* key, std::string& bytes);
    std::size_t bucketOf(std::string_view key) const { return bucketOf(key, buckets_.size()); }
    std::size_t bucketOf(std::string_view key, std::size_t buckets) const;
    const Entry* locate(std::string_view key) const;
    // Removes the entry of the encoded `key`; false when there is none.
    bool erase(std::string_view key);
    [[nodiscard]] bool grow();
    StatusCode failOutOfMemory() {
        status_ = StatusCode::OutOfMemory;
        return status_;
    }

    TableHash hash_;
    StatusCode status_ = StatusCode::Ok;
    int count_ = 0;
    int nonEmptyBuckets_ = 0;
    std::vector<DynamicArray<Entry>> buckets_;
};

template <typename V>
class HashTable : public HashTableCore {
  public:
    // A table with `buckets` buckets: 7 for most tables, 97 for large indexes.
    explicit HashTable(int buckets = 7, TableHash hash = TableHash::Elf)
        : HashTableCore(buckets, hash) {}

    // Stores `value` under `key`. BadArgument for a null key or value, AlreadyPresent when
    // the key is there, OutOfMemory (kept).
    [[nodiscard]] StatusCode insert(const char16_t* key, V* value) {
        return putEntry(key, toRaw(value), false);
    }
    // Removes the entry of `key` if there is one, then inserts.
    [[nodiscard]] StatusCode replace(const char16_t* key, V* value) {
        return putEntry(key, toRaw(value), true);
    }
    // The stored value, or null when absent or the table failed.
    V* find(const char16_t* key) const { return static_cast<V*>(findEntry(key)); }
    // Removes the entry. NotFound when absent.
    [[nodiscard]] StatusCode remove(const char16_t* key) { return removeEntry(key); }

  private:
    static void* toRaw(V* value) { return const_cast<void*>(static_cast<const void*>(value)); }
};

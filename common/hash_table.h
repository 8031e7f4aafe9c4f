// HashTable: a table from byte-string keys to values, with a fixed, observable order.
//
// A key's bucket is the ELF hash of its bytes modulo the bucket count; entries are
// appended to their bucket, and iteration goes bucket by bucket, entry by entry. After
// each insertion, when the share of non-empty buckets reaches 0.75 the table grows to
// nextTableSize(2n, n) buckets, keeping each bucket's entries in their order. Callers
// rely on this order (it decides the order of action lists), so it must not change.
//
// The key kind decides how a key becomes bytes:
//   ByteKeys        the caller's bytes (std::string_view); an empty key is refused;
//   NarrowKeys      a zero-terminated char string, terminator included;
//   WideKeys        a zero-terminated char16_t string, 2 bytes per unit (low byte
//                   first), terminator included;
//   FoldedWideKeys  as WideKeys after lower-casing each unit with lowerCaseUnit.
// With string keys the empty string is a key like any other (its bytes are the
// terminator); a null key is refused.
//
// The value kind decides ownership:
//   HashTable<V, K>          stores the caller's V*, releases nothing;
//   OwningHashTable<V, K>    adopts std::unique_ptr<V> values and deletes them;
//   NarrowHashTable, WideHashTable, FoldedWideHashTable
//                            string-keyed tables that store heap copies of string values.
// A subclass that overrides releaseValue must call releaseAll() in its own destructor.
//
// Thread safety: none; the owner guards the table.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dynamic_array.h"
#include "common/object.h"
#include "common/status_code.h"
#include "common/text_copy.h"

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

struct ByteKeys {
    using Key = std::string_view;
    using Text = std::string;
    // False for an empty key. May throw std::bad_alloc.
    static bool encode(Key key, std::string& bytes);
    static Text decode(std::string_view bytes) { return Text(bytes); }
};

struct NarrowKeys {
    using Key = const char*;
    using Text = std::string;
    // False for a null key. May throw std::bad_alloc.
    static bool encode(Key key, std::string& bytes);
    // The text without its terminator.
    static Text decode(std::string_view bytes);
};

struct WideKeys {
    using Key = const char16_t*;
    using Text = std::u16string;
    // False for a null key. May throw std::bad_alloc.
    static bool encode(Key key, std::string& bytes);
    // The text without its terminator.
    static Text decode(std::string_view bytes);
};

struct FoldedWideKeys {
    using Key = const char16_t*;
    using Text = std::u16string;
    // As WideKeys, after lower-casing the key.
    static bool encode(Key key, std::string& bytes);
    static Text decode(std::string_view bytes) { return WideKeys::decode(bytes); }
};

template <typename V, typename KeyKind>
class KeySnapshot;

// The untyped table behind HashTable<V, K>.
class HashTableCore : public Object {
  public:
    HashTableCore(const HashTableCore&) = delete;
    HashTableCore& operator=(const HashTableCore&) = delete;
    ~HashTableCore() override = default;

    // Ok, or OutOfMemory once an allocation has failed; the table then refuses all work.
    StatusCode status() const { return status_; }
    int count() const { return count_; }
    int bucketCount() const { return static_cast<int>(buckets_.size()); }

    // Removes and releases every value; the bucket count stays.
    [[nodiscard]] StatusCode clear();

  protected:
    struct Entry {
        std::string key;
        void* value;
    };

    // A table with `buckets` buckets (at least 1).
    explicit HashTableCore(int buckets, TableHash hash = TableHash::Elf);

    // Stores the duplicate of `value` under `key` (encoded bytes). `adopted` tells
    // whether the duplicate was stored, which it may be even when growing then failed.
    [[nodiscard]] StatusCode insertEntry(std::string key, void* value, bool& adopted);
    // As insertEntry, but an entry already under `key` is removed and released first.
    // The duplicate is made before that removal, so `value` may point into the old value.
    [[nodiscard]] StatusCode replaceEntry(std::string key, void* value, bool& adopted);
    // Removes `key` and releases its value; NotFound when absent.
    [[nodiscard]] StatusCode removeEntry(std::string_view key);
    // The stored value, or null when absent or the status is not Ok.
    void* findEntry(std::string_view key) const;

    // Calls visit(keyBytes, value) in table order; nothing while the status is not Ok.
    template <typename Visit>
    void forEachEntry(Visit&& visit) const {
        if (status_ != StatusCode::Ok) {
            return;
        }
        for (const DynamicArray<Entry>& bucket : buckets_) {
            for (const Entry& entry : bucket) {
                visit(std::string_view(entry.key), entry.value);
            }
        }
    }

    virtual void* duplicateRaw(void* value) const = 0;
    virtual void releaseRaw(void* value) const = 0;
    // What a KeySnapshot receives and gives back; by default a duplicate and its release.
    virtual void* lendRaw(void* value) const { return duplicateRaw(value); }
    virtual void takeBackRaw(void* value) const { releaseRaw(value); }

    // Releases every value whatever the status. For the destructors of classes that
    // override the release hook.
    void releaseAll();

    // Records an allocation failure and returns OutOfMemory.
    StatusCode failOutOfMemory() {
        status_ = StatusCode::OutOfMemory;
        return status_;
    }

  private:
    template <typename V, typename KeyKind>
    friend class KeySnapshot;

    std::size_t bucketOf(std::string_view key) const { return bucketOf(key, buckets_.size()); }
    std::size_t bucketOf(std::string_view key, std::size_t buckets) const;
    const Entry* locate(std::string_view key) const;
    [[nodiscard]] StatusCode putEntry(std::string key, void* value, bool replace, bool& adopted);
    [[nodiscard]] bool grow();

    TableHash hash_;
    StatusCode status_ = StatusCode::Ok;
    int count_ = 0;
    int nonEmptyBuckets_ = 0;
    std::vector<DynamicArray<Entry>> buckets_;
};

namespace table_detail {
template <typename V>
void* toRaw(V* value) {
    return const_cast<void*>(static_cast<const void*>(value));
}
}  // namespace table_detail

template <typename V, typename KeyKind = ByteKeys>
class HashTable : public HashTableCore {
  public:
    using Key = typename KeyKind::Key;
    using KeyText = typename KeyKind::Text;

    // A table with `buckets` buckets: 7 for most tables, 97 for large indexes.
    explicit HashTable(int buckets = 7, TableHash hash = TableHash::Elf)
        : HashTableCore(buckets, hash) {}
    ~HashTable() override { releaseAll(); }

    // Stores the duplicate of `value` under `key`. BadArgument for a null or empty key
    // or a null value, AlreadyPresent when the key is there, OutOfMemory (kept).
    [[nodiscard]] StatusCode insert(Key key, V* value) {
        bool adopted = false;
        return insertValue(key, value, adopted);
    }
    // Removes the entry of `key` if there is one, then inserts. `key` and `value` may
    // point into the value being replaced.
    [[nodiscard]] StatusCode replace(Key key, V* value) {
        bool adopted = false;
        return replaceValue(key, value, adopted);
    }
    // The stored value, or null when absent or the table failed.
    V* find(Key key) const {
        std::string bytes;
        if (keyBytes(key, bytes) != StatusCode::Ok) {
            return nullptr;
        }
        return static_cast<V*>(findEntry(bytes));
    }
    // Removes the entry and releases its value. NotFound when absent.
    [[nodiscard]] StatusCode remove(Key key) {
        std::string bytes;
        StatusCode code = keyBytes(key, bytes);
        if (code != StatusCode::Ok) {
            return code == StatusCode::OutOfMemory ? failOutOfMemory() : code;
        }
        return removeEntry(bytes);
    }

    // Calls visit(const KeyText& key, V* value) for every entry in table order. Keys of a
    // folded table come back lower-cased.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        forEachEntry([&visit](std::string_view bytes, void* value) {
            visit(KeyKind::decode(bytes), static_cast<V*>(value));
        });
    }

  protected:
    // Called on every insertion; what it returns is stored. Null means out of memory.
    virtual V* duplicateValue(V* value) const { return value; }
    // Called with the stored value on every removal.
    virtual void releaseValue(V* /*value*/) const {}

    [[nodiscard]] StatusCode insertValue(Key key, V* value, bool& adopted) {
        adopted = false;
        std::string bytes;
        StatusCode code = keyBytes(key, bytes);
        if (code != StatusCode::Ok) {
            return code == StatusCode::OutOfMemory ? failOutOfMemory() : code;
        }
        return insertEntry(std::move(bytes), table_detail::toRaw(value), adopted);
    }

    [[nodiscard]] StatusCode replaceValue(Key key, V* value, bool& adopted) {
        adopted = false;
        // The key is encoded before the old entry goes, as it may point into its value.
        std::string bytes;
        StatusCode code = keyBytes(key, bytes);
        if (code != StatusCode::Ok) {
            return code == StatusCode::OutOfMemory ? failOutOfMemory() : code;
        }
        return replaceEntry(std::move(bytes), table_detail::toRaw(value), adopted);
    }

  private:
    StatusCode keyBytes(Key key, std::string& bytes) const {
        if (status() != StatusCode::Ok) {
            return status();
        }
        try {
            return KeyKind::encode(key, bytes) ? StatusCode::Ok : StatusCode::BadArgument;
        } catch (const std::bad_alloc&) {
            return StatusCode::OutOfMemory;
        }
    }

    void* duplicateRaw(void* value) const final {
        return table_detail::toRaw(duplicateValue(static_cast<V*>(value)));
    }
    void releaseRaw(void* value) const final { releaseValue(static_cast<V*>(value)); }
};

// A table that owns its values: insertion adopts them, removal deletes them. A
// KeySnapshot receives the stored objects themselves, still owned by the table.
template <typename V, typename KeyKind = ByteKeys>
class OwningHashTable : public HashTable<V, KeyKind> {
  public:
    using Key = typename KeyKind::Key;

    explicit OwningHashTable(int buckets = 7) : HashTable<V, KeyKind>(buckets) {}
    ~OwningHashTable() override { this->releaseAll(); }

    // Adopts `value` under `key`; results as HashTable::insert. When the value was not
    // stored it is destroyed.
    [[nodiscard]] StatusCode insert(Key key, std::unique_ptr<V> value) {
        bool adopted = false;
        StatusCode code = this->insertValue(key, value.get(), adopted);
        if (adopted) {
            value.release();
        }
        return code;
    }
    // Removes the entry of `key` if there is one (deleting its value), then adopts.
    [[nodiscard]] StatusCode replace(Key key, std::unique_ptr<V> value) {
        bool adopted = false;
        StatusCode code = this->replaceValue(key, value.get(), adopted);
        if (adopted) {
            value.release();
        }
        return code;
    }

  protected:
    void releaseValue(V* value) const override { std::unique_ptr<V> owned(value); }

  private:
    void* lendRaw(void* value) const final { return value; }
    void takeBackRaw(void* /*value*/) const final {}
};

// A string-keyed table whose values are heap copies of zero-terminated strings.
template <typename Unit, typename KeyKind>
class StringHashTable : public HashTable<const Unit, KeyKind> {
  public:
    explicit StringHashTable(int buckets = 7) : HashTable<const Unit, KeyKind>(buckets) {}
    ~StringHashTable() override { this->releaseAll(); }

  protected:
    const Unit* duplicateValue(const Unit* value) const override { return copyText(value); }
    void releaseValue(const Unit* value) const override { releaseText(value); }
};

using NarrowHashTable = StringHashTable<char, NarrowKeys>;
using WideHashTable = StringHashTable<char16_t, WideKeys>;
using FoldedWideHashTable = StringHashTable<char16_t, FoldedWideKeys>;

// KeySnapshot: a walk over the keys of a HashTable taken at one moment.
//
// At construction the snapshot copies every key of the table in table order, sorted if
// asked (narrow and byte keys bytewise, wide keys by UTF-16 unit). It then yields the
// keys, or for each key still in the table a duplicate of its value; the table may change
// meanwhile. A value handed out is given back when the next is fetched or when the
// snapshot is destroyed. The table must outlive the snapshot.
//
// Thread safety: none; the owner guards the snapshot together with its table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash_table.h"
#include "common/object.h"
#include "common/status_code.h"

template <typename V, typename KeyKind = ByteKeys>
class KeySnapshot : public Object {
  public:
    using KeyText = typename KeyKind::Text;
    enum class Order { Table, Sorted };

    // Copies the keys of `table`. Status OutOfMemory, with no keys, when the copies
    // cannot be made; a failed table gives no keys.
    explicit KeySnapshot(const HashTable<V, KeyKind>& table, Order order = Order::Table)
        : table_(table) {
        try {
            table.forEachEntry(
                [this](std::string_view bytes, void*) { keys_.emplace_back(bytes); });
            if (order == Order::Sorted) {
                // Wide keys do not sort by their little-endian bytes, so compare the text.
                std::stable_sort(keys_.begin(), keys_.end(),
                                 [](const std::string& a, const std::string& b) {
                                     return KeyKind::decode(a) < KeyKind::decode(b);
                                 });
            }
        } catch (const std::bad_alloc&) {
            keys_.clear();
            status_ = StatusCode::OutOfMemory;
        }
    }
    KeySnapshot(const KeySnapshot&) = delete;
    KeySnapshot& operator=(const KeySnapshot&) = delete;
    ~KeySnapshot() override { giveBack(); }

    StatusCode status() const { return status_; }
    // Number of keys copied.
    int count() const { return static_cast<int>(keys_.size()); }

    // Stores the next key in `key` and returns true; empties it and returns false when
    // none is left or memory runs out (status OutOfMemory).
    bool nextKey(KeyText& key) {
        giveBack();
        key.clear();
        if (next_ >= keys_.size()) {
            return false;
        }
        try {
            key = KeyKind::decode(keys_[next_++]);
        } catch (const std::bad_alloc&) {
            status_ = StatusCode::OutOfMemory;
            return false;
        }
        return true;
    }

    // A duplicate of the value of the next key still in the table; null when none is
    // left or the duplicate cannot be made (status OutOfMemory).
    V* nextValue() {
        giveBack();
        while (next_ < keys_.size()) {
            void* value = table_.findEntry(keys_[next_++]);
            if (value != nullptr) {
                lent_ = table_.lendRaw(value);
                if (lent_ == nullptr) {
                    status_ = StatusCode::OutOfMemory;
                }
                return static_cast<V*>(lent_);
            }
        }
        return nullptr;
    }

  private:
    void giveBack() {
        if (lent_ != nullptr) {
            table_.takeBackRaw(lent_);
            lent_ = nullptr;
        }
    }

    const HashTableCore& table_;
    std::vector<std::string> keys_;  // encoded bytes, decoded when handed out
    std::size_t next_ = 0;
    void* lent_ = nullptr;
    StatusCode status_ = StatusCode::Ok;
};

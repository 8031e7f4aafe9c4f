// KeySnapshot: a walk over the keys of a HashTable taken at one moment.
//
// At construction the snapshot copies every key of the table in table order; it then
// yields those keys one by one, whatever happens to the table meanwhile.
//
// Thread safety: none; the owner guards the snapshot together with its table.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/hash_table.h"
#include "common/object.h"
#include "common/status_code.h"

class KeySnapshot : public Object {
  public:
    // Copies the keys of `table`. Status OutOfMemory, with no keys, when the copies
    // cannot be made; a failed table gives no keys.
    explicit KeySnapshot(const HashTableCore& table) {
        try {
            keys_ = table.keys();
        } catch (const std::bad_alloc&) {
            status_ = StatusCode::OutOfMemory;
        }
    }
    KeySnapshot(const KeySnapshot&) = delete;
    KeySnapshot& operator=(const KeySnapshot&) = delete;

    StatusCode status() const { return status_; }

    // Stores the next key in `key` and returns true; empties it and returns false when
    // none is left.
    bool nextKey(std::u16string& key) {
        if (next_ >= keys_.size()) {
            key.clear();
            return false;
        }
        key = std::move(keys_[next_++]);
        return true;
    }

  private:
    std::vector<std::u16string> keys_;
    std::size_t next_ = 0;
    StatusCode status_ = StatusCode::Ok;
};

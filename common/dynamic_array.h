// DynamicArray: a growable array whose capacity follows a fixed, predictable rule.
//
// Storage is allocated at the first insertion with the initial capacity. When an
// insertion finds the array full, the capacity becomes capacity x growth factor
// (truncated), or capacity + 1 when that would not grow it. Lists use (1, 2.0), hash
// buckets (1, 1.1). Elements may be move-only.
// Thread safety: none; the owner guards it.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/status_code.h"

template <typename T>
class DynamicArray {
  public:
    explicit DynamicArray(std::size_t initialCapacity = 1, float growthFactor = 2.0f)
        : initialCapacity_(initialCapacity), growthFactor_(growthFactor) {}

    std::size_t count() const { return items_.size(); }
    // Elements the storage holds before it must grow again; 0 before the first insertion.
    std::size_t capacity() const { return capacity_; }

    // Makes sure one more element fits without allocating. OutOfMemory when the storage
    // cannot grow; the array is then unchanged.
    [[nodiscard]] StatusCode makeRoom() {
        std::size_t wanted = capacity_ == 0 ? initialCapacity_ : capacity_;
        if (items_.size() == wanted) {
            wanted = grownCapacity(wanted);
        }
        if (wanted == 0) {
            return StatusCode::OutOfMemory;
        }
        if (wanted == capacity_) {
            return StatusCode::Ok;
        }
        try {
            items_.reserve(wanted);
        } catch (const std::bad_alloc&) {
            return StatusCode::OutOfMemory;
        } catch (const std::length_error&) {
            return StatusCode::OutOfMemory;
        }
        capacity_ = wanted;
        return StatusCode::Ok;
    }

    // Inserts before `index` (index == count appends). NotFound when index > count,
    // OutOfMemory when the storage cannot grow; the array is unchanged on failure.
    [[nodiscard]] StatusCode insert(std::size_t index, T item) {
        if (index > items_.size()) {
            return StatusCode::NotFound;
        }
        StatusCode code = makeRoom();
        if (code != StatusCode::Ok) {
            return code;
        }
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
        return StatusCode::Ok;
    }

    // Appends; as insert at count.
    [[nodiscard]] StatusCode append(T item) { return insert(items_.size(), std::move(item)); }

    // Removes the element at `index`, shifting the rest down. NotFound when out of range.
    [[nodiscard]] StatusCode remove(std::size_t index) {
        if (index >= items_.size()) {
            return StatusCode::NotFound;
        }
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
        return StatusCode::Ok;
    }

    // Removes every element and releases the storage; the next insertion starts again
    // at the initial capacity.
    void clear() {
        std::vector<T>().swap(items_);
        capacity_ = 0;
    }

    // The element at `index`, or null when out of range.
    T* get(std::size_t index) { return index < items_.size() ? &items_[index] : nullptr; }
    const T* get(std::size_t index) const {
        return index < items_.size() ? &items_[index] : nullptr;
    }

    typename std::vector<T>::iterator begin() { return items_.begin(); }
    typename std::vector<T>::iterator end() { return items_.end(); }
    typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
    typename std::vector<T>::const_iterator end() const { return items_.end(); }

  private:
    // The capacity after `current`; 0 when it cannot be represented.
    std::size_t grownCapacity(std::size_t current) const {
        float grown = static_cast<float>(current) * growthFactor_;
        if (!(grown < static_cast<float>(std::numeric_limits<std::size_t>::max() / 2))) {
            return 0;
        }
        std::size_t truncated = static_cast<std::size_t>(grown);
        return truncated <= current ? current + 1 : truncated;
    }

    std::size_t initialCapacity_;
    float growthFactor_;
    std::size_t capacity_ = 0;  // our own rule; the vector may hold more
    std::vector<T> items_;
};

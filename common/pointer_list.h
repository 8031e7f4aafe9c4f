// PointerList: an ordered list of element pointers.
//
// A PointerList stores what its duplicateElement hook returns for each inserted item and
// hands every removed element to releaseElement. The plain PointerList<T> stores the
// caller's pointer and releases nothing; OwningPointerList<T> adopts heap objects and
// deletes them; CopyingPointerList<T> stores copies of the caller's objects. Walk a list
// with get(i) or range-for.
//
// A subclass that overrides releaseElement must call releaseAll() in its own destructor:
// by the time the base destructor runs, the override is no longer reachable.
//
// Thread safety: none; the owner guards the list.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>

#include "common/dynamic_array.h"
#include "common/object.h"
#include "common/status_code.h"

// The untyped list behind PointerList<T>.
class PointerListCore : public Object {
  public:
    PointerListCore(const PointerListCore&) = delete;
    PointerListCore& operator=(const PointerListCore&) = delete;
    ~PointerListCore() override = default;

    // Ok, or OutOfMemory once an allocation has failed; the list then refuses all work.
    StatusCode status() const { return status_; }
    int count() const { return static_cast<int>(items_.count()); }

    // Removes the element at `index` and releases it. NotFound when out of range.
    [[nodiscard]] StatusCode remove(int index);
    // Removes the first / last element; NotFound on an empty list.
    [[nodiscard]] StatusCode removeFirst();
    [[nodiscard]] StatusCode removeLast();
    // Removes and releases every element, from the last down.
    [[nodiscard]] StatusCode clear();

  protected:
    PointerListCore() = default;

    // Inserts the duplicate of `item` before `index`; an index beyond the count appends.
    // BadArgument for a null item or a negative index; OutOfMemory when the storage or
    // the duplicate cannot be made.
    [[nodiscard]] StatusCode insertRaw(int index, void* item);
    // The stored pointer, or null when out of range or the status is not Ok.
    void* getRaw(int index) const;

    virtual void* duplicateRaw(void* item) = 0;
    virtual void releaseRaw(void* item) = 0;

    // Releases every element, from the last down. For the destructors of classes that
    // override the release hook.
    void releaseAll();

    // Records an allocation failure: the list refuses all work from now on. Returns
    // OutOfMemory.
    StatusCode failOutOfMemory() {
        status_ = StatusCode::OutOfMemory;
        return status_;
    }

  private:
    [[nodiscard]] StatusCode removeAt(std::size_t index);

    StatusCode status_ = StatusCode::Ok;
    DynamicArray<void*> items_{1, 2.0f};
};

namespace list_detail {
template <typename T>
void* toRaw(T* item) {
    return const_cast<void*>(static_cast<const void*>(item));
}
}  // namespace list_detail

template <typename T>
class PointerList : public PointerListCore {
  public:
    PointerList() = default;
    ~PointerList() override { releaseAll(); }

    // Stores the duplicate of `item` before `index` (beyond the count: at the end).
    // BadArgument for a null item or negative index; OutOfMemory (kept as status).
    [[nodiscard]] StatusCode insert(int index, T* item) {
        return insertRaw(index, list_detail::toRaw(item));
    }
    // Stores the duplicate of `item` at the end; as insert.
    [[nodiscard]] StatusCode append(T* item) { return insert(count(), item); }
    // The stored pointer, or null when out of range or the status is not Ok.
    T* get(int index) const { return static_cast<T*>(getRaw(index)); }

    // Range-for over the stored pointers; empty while the status is not Ok.
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T*;
        using difference_type = std::ptrdiff_t;
        using pointer = T* const*;
        using reference = T*;
        const_iterator(const PointerList* list, int index) : list_(list), index_(index) {}
        T* operator*() const { return list_->get(index_); }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

      private:
        const PointerList* list_;
        int index_;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const {
        return const_iterator(this, status() == StatusCode::Ok ? count() : 0);
    }

  protected:
    // Called on every insertion; what it returns is stored. Null means out of memory.
    virtual T* duplicateElement(T* item) { return item; }
    // Called on every removal with the stored pointer.
    virtual void releaseElement(T* /*item*/) {}

  private:
    void* duplicateRaw(void* item) final {
        return list_detail::toRaw(duplicateElement(static_cast<T*>(item)));
    }
    void releaseRaw(void* item) final { releaseElement(static_cast<T*>(item)); }
};

// A list that owns heap objects: insertion adopts the object, removal deletes it.
template <typename T>
class OwningPointerList : public PointerList<T> {
  public:
    OwningPointerList() = default;
    ~OwningPointerList() override { this->releaseAll(); }

    // Adopts `item` before `index` on success; on failure `item` is destroyed.
    [[nodiscard]] StatusCode insert(int index, std::unique_ptr<T> item) {
        StatusCode code = PointerList<T>::insert(index, item.get());
        if (code == StatusCode::Ok) {
            item.release();
        }
        return code;
    }
    // Adopts `item` at the end; as insert.
    [[nodiscard]] StatusCode append(std::unique_ptr<T> item) {
        return insert(this->count(), std::move(item));
    }

  protected:
    void releaseElement(T* item) override { std::unique_ptr<T> owned(item); }
};

// A list that stores a copy of each inserted object and deletes it on removal.
template <typename T>
class CopyingPointerList : public PointerList<T> {
  public:
    CopyingPointerList() = default;
    ~CopyingPointerList() override { this->releaseAll(); }

  protected:
    T* duplicateElement(T* item) override {
        try {
            return std::make_unique<T>(*item).release();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    void releaseElement(T* item) override { std::unique_ptr<T> owned(item); }
};

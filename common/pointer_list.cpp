/*
 * Keeps element pointers in a dynamic array and keeps the registered cursors in step with it. A
 * stored pointer comes from duplicateRaw and leaves through removeAt, which hands it to
 * releaseRaw. List and cursor point at each other, the list through a slot and the cursor through
 * list_, and whichever is destroyed first clears the link on the other side. A failed allocation
 * sets a status that insertion, lookup and removal check first.
 */
#include "common/pointer_list.h"

#include <algorithm>
#include <new>

PointerListCore::PointerListCore(int iteratorSlots)
    : iterators_(static_cast<std::size_t>(std::max(iteratorSlots, 0)), nullptr) {}

// Only unlinks the cursors: the hooks of derived classes can no longer be called here, so elements
// must already have gone through releaseAll().
PointerListCore::~PointerListCore() {
    detachIterators();
}

StatusCode PointerListCore::insertRaw(int index, void* item) {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    if (item == nullptr || index < 0) {
        return StatusCode::BadArgument;
    }
    // An index beyond the end is clamped: 10 in a list of 3 becomes 3, an append.
    std::size_t at = std::min(static_cast<std::size_t>(index), items_.count());
    // Room first, so that a duplicate once made is always stored.
    if (items_.makeRoom() != StatusCode::Ok) {
        status_ = StatusCode::OutOfMemory;
        return status_;
    }
    void* duplicate = duplicateRaw(item);
    if (duplicate == nullptr || items_.insert(at, duplicate) != StatusCode::Ok) {
        if (duplicate != nullptr) {
            releaseRaw(duplicate);
        }
        status_ = StatusCode::OutOfMemory;
        return status_;
    }
    // An iterator standing on a shifted element moves with it, so none is seen twice.
    for (ListCursor* cursor : iterators_) {
        // With an insertion at 1, a cursor at 2 moves to 3. One at -1 never moves, so it still
        // meets an element inserted at 0.
        if (cursor != nullptr && cursor->position_ >= static_cast<int>(at)) {
            ++cursor->position_;
        }
    }
    return StatusCode::Ok;
}

void* PointerListCore::getRaw(int index) const {
    if (status_ != StatusCode::Ok || index < 0) {
        return nullptr;
    }
    void* const* item = items_.get(static_cast<std::size_t>(index));
    return item != nullptr ? *item : nullptr;
}

StatusCode PointerListCore::remove(int index) {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    if (index < 0) {
        return StatusCode::BadArgument;
    }
    return removeAt(static_cast<std::size_t>(index));
}

StatusCode PointerListCore::removeFirst() {
    return remove(0);
}

StatusCode PointerListCore::removeLast() {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    // Answered here because remove(-1) would say BadArgument for an empty list.
    return count() == 0 ? StatusCode::NotFound : remove(count() - 1);
}

StatusCode PointerListCore::clear() {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    while (items_.count() > 0) {
        (void)removeAt(items_.count() - 1);
    }
    return StatusCode::Ok;
}

StatusCode PointerListCore::removeAt(std::size_t index) {
    void** slot = items_.get(index);
    if (slot == nullptr) {
        return StatusCode::NotFound;
    }
    // Copied out first, since the slot lies inside the array that remove() changes. The release
    // comes last, when array and cursors already agree.
    void* item = *slot;
    (void)items_.remove(index);
    // Iterators at or after the removed element step back, so next() yields the element
    // that followed it and none is skipped.
    for (ListCursor* cursor : iterators_) {
        if (cursor != nullptr && cursor->position_ >= static_cast<int>(index)) {
            --cursor->position_;
        }
    }
    releaseRaw(item);
    return StatusCode::Ok;
}

// Calls removeAt directly rather than clear(), which would refuse and leave the elements
// unreleased once the status is OutOfMemory.
void PointerListCore::releaseAll() {
    for (ListCursor* cursor : iterators_) {
        if (cursor != nullptr) {
            cursor->giveBack();
        }
    }
    detachIterators();
    while (items_.count() > 0) {
        (void)removeAt(items_.count() - 1);
    }
}

void PointerListCore::detachIterators() {
    for (ListCursor*& cursor : iterators_) {
        if (cursor != nullptr) {
            cursor->list_ = nullptr;
            cursor->lent_ = nullptr;
            cursor = nullptr;
        }
    }
}

ListCursor::ListCursor(PointerListCore& list) {
    auto slot = std::find(list.iterators_.begin(), list.iterators_.end(), nullptr);
    // Without a slot list_ stays null, so nextRaw() yields nothing.
    if (slot == list.iterators_.end()) {
        status_ = StatusCode::NoIteratorSlot;
        return;
    }
    *slot = this;
    list_ = &list;
}

ListCursor::~ListCursor() {
    giveBack();
    if (list_ != nullptr) {
        std::replace(list_->iterators_.begin(), list_->iterators_.end(),
                     static_cast<ListCursor*>(this), static_cast<ListCursor*>(nullptr));
    }
}

void ListCursor::giveBack() {
    if (lent_ != nullptr && list_ != nullptr) {
        list_->takeBackRaw(lent_);
    }
    lent_ = nullptr;
}

void* ListCursor::nextRaw() {
    giveBack();
    if (list_ == nullptr || list_->status() != StatusCode::Ok) {
        return nullptr;
    }
    if (exhausted_) {
        return nullptr;
    }
    // Past the end the cursor is spent for good: elements appended later are not seen.
    if (position_ + 1 >= list_->count()) {
        // On an empty list the first call already ends here, with position 0.
        exhausted_ = true;
        position_ = list_->count();
        return nullptr;
    }
    ++position_;
    lent_ = list_->lendRaw(*list_->items_.get(static_cast<std::size_t>(position_)));
    if (lent_ == nullptr) {
        // The position has already advanced, so a later call tries the following element, not this
        // one again.
        status_ = StatusCode::OutOfMemory;
    }
    return lent_;
}

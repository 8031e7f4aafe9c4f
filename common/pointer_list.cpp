#include "common/pointer_list.h"

#include <algorithm>
#include <new>

StatusCode PointerListCore::insertRaw(int index, void* item) {
    if (status_ != StatusCode::Ok) {
        return status_;
    }
    if (item == nullptr || index < 0) {
        return StatusCode::BadArgument;
    }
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
    releaseAll();
    return StatusCode::Ok;
}

StatusCode PointerListCore::removeAt(std::size_t index) {
    void** slot = items_.get(index);
    if (slot == nullptr) {
        return StatusCode::NotFound;
    }
    void* item = *slot;
    (void)items_.remove(index);
    releaseRaw(item);
    return StatusCode::Ok;
}

void PointerListCore::releaseAll() {
    while (items_.count() > 0) {
        (void)removeAt(items_.count() - 1);
    }
}

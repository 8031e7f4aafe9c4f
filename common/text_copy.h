// copyText / releaseText: heap copies of zero-terminated texts for the containers that
// own the strings they store.
//
// Thread safety: both functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>

// A heap copy of `text` with its terminator; null for a null text or when memory runs
// out. The copy is given back with releaseText.
template <typename Unit>
const Unit* copyText(const Unit* text) {
    if (text == nullptr) {
        return nullptr;
    }
    std::size_t size = std::char_traits<Unit>::length(text) + 1;
    try {
        std::unique_ptr<Unit[]> copy = std::make_unique<Unit[]>(size);
        std::char_traits<Unit>::copy(copy.get(), text, size);
        return copy.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Frees a copy made by copyText; null is ignored.
template <typename Unit>
void releaseText(const Unit* text) {
    std::unique_ptr<const Unit[]> owned(text);
}

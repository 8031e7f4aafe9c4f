/*
 * Cuts zero-terminated text into list items and joins the items back into one text. The split
 * overloads reduce their separators to a pointer array for splitOn, which scans the text and
 * passes views of it to appendPiece for storing. An allocation failure here goes through
 * failOutOfMemory, and the status checks then turn later calls away. Pieces stored before a
 * failure stay in the list.
 */
#include "common/string_list.h"

#include <cstddef>
#include <new>

template <typename Unit>
StatusCode BasicSplitStringList<Unit>::split(const Unit* text, const Unit* separator) {
    return splitOn(text, &separator, 1);
}

template <typename Unit>
StatusCode BasicSplitStringList<Unit>::split(const Unit* text,
                                             const BasicStringList<Unit>& separators) {
    if (separators.status() != StatusCode::Ok) {
        return StatusCode::BadArgument;
    }
    // The snapshot gives splitOn a contiguous array of fixed size, so items appended during the
    // scan never become separators, even when a list is split on itself.
    try {
        std::vector<const Unit*> all(separators.begin(), separators.end());
        return splitOn(text, all.data(), all.size());
    } catch (const std::bad_alloc&) {
        return this->failOutOfMemory();
    }
}

template <typename Unit>
StatusCode BasicSplitStringList<Unit>::split(const Unit* text,
                                             std::initializer_list<const Unit*> separators) {
    return splitOn(text, separators.begin(), separators.size());
}

template <typename Unit>
StatusCode BasicSplitStringList<Unit>::splitOn(const Unit* text, const Unit* const* separators,
                                               std::size_t separatorCount) {
    if (this->status() != StatusCode::Ok) {
        return this->status();
    }
    if (text == nullptr || separatorCount == 0) {
        return StatusCode::BadArgument;
    }
    const Unit* const* separatorsEnd = separators + separatorCount;
    for (const Unit* const* separator = separators; separator != separatorsEnd; ++separator) {
        // An empty separator would match everywhere without advancing the position, so the scan
        // would never end. Checking all separators first means a bad one leaves the list
        // untouched.
        if (*separator == nullptr || (*separator)[0] == 0) {
            return StatusCode::BadArgument;
        }
    }
    using View = std::basic_string_view<Unit>;
    View rest(text);
    std::size_t start = 0;
    std::size_t position = 0;
    while (position < rest.size()) {
        // After a match the remaining separators are tried at the new position before
        // the scan starts over with the first one.
        bool matched = false;
        for (const Unit* const* separator = separators; separator != separatorsEnd; ++separator) {
            View wanted(*separator);
            // After a match at the very end, position equals rest.size(). substr accepts that and
            // yields an empty view, which no separator equals.
            if (rest.substr(position, wanted.size()) != wanted) {
                continue;
            }
            StatusCode code = appendPiece(rest.substr(start, position - start));
            if (code != StatusCode::Ok) {
                return code;
            }
            position += wanted.size();
            start = position;
            matched = true;
        }
        if (!matched) {
            ++position;
        }
    }
    // The tail is stored even when empty: "a;" on ";" gives "a" and "", and an empty text gives
    // one empty item.
    return appendPiece(rest.substr(start));
}

template <typename Unit>
StatusCode BasicSplitStringList<Unit>::appendPiece(std::basic_string_view<Unit> piece) {
    try {
        // The view ends inside the source text without a terminator, but append needs one. The
        // temporary may go afterwards because the list keeps its own copy.
        std::basic_string<Unit> terminated(piece);
        return this->append(terminated.c_str());
    } catch (const std::bad_alloc&) {
        return this->failOutOfMemory();
    }
}

template <typename Unit>
StatusCode BasicSplitStringList<Unit>::splitMulti(const Unit* block) {
    if (this->status() != StatusCode::Ok) {
        return this->status();
    }
    if (block == nullptr) {
        return StatusCode::BadArgument;
    }
    // Steps over each piece and its terminator, so "ab\0c\0\0" gives "ab" and "c". A block that
    // starts with a zero appends nothing.
    for (const Unit* piece = block; *piece != 0;
         piece += std::char_traits<Unit>::length(piece) + 1) {
        StatusCode code = this->append(piece);
        if (code != StatusCode::Ok) {
            return code;
        }
    }
    return StatusCode::Ok;
}

template <typename Unit>
StatusCode BasicSplitStringList<Unit>::removeEmpty() {
    if (this->status() != StatusCode::Ok) {
        return this->status();
    }
    // Going backwards, a removal shifts only items already visited, so neighbouring empty items
    // are not skipped.
    for (int index = this->count() - 1; index >= 0; --index) {
        if (this->get(index)[0] == 0) {
            StatusCode code = this->remove(index);
            if (code != StatusCode::Ok) {
                return code;
            }
        }
    }
    return StatusCode::Ok;
}

template <typename Unit>
const Unit* BasicSplitStringList<Unit>::join(const Unit* separator) {
    if (this->status() != StatusCode::Ok || separator == nullptr || separator[0] == 0) {
        return nullptr;
    }
    try {
        std::basic_string<Unit> joined;
        for (int index = 0; index < this->count(); ++index) {
            if (index > 0) {
                joined += separator;
            }
            joined += this->get(index);
        }
        // Swapping only after the whole text is built keeps the previous result intact on failure,
        // and lets separator point into that result.
        joined_.swap(joined);
    } catch (const std::bad_alloc&) {
        (void)this->failOutOfMemory();
        return nullptr;
    }
    return joined_.c_str();
}

// The template bodies are visible only here, so a further unit type needs its own instantiation.
template class BasicStringList<char>;
template class BasicStringList<char16_t>;
template class BasicSplitStringList<char>;
template class BasicSplitStringList<char16_t>;

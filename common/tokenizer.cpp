/*
 * Walks a private copy of the text with a position that each successful call moves to the end of
 * the token it returned. For ":DSASIG::x:" on ":" the first call spans 1 to 7, the second 9 to 10,
 * and the third finds only a delimiter and returns false.
 */
#include "common/tokenizer.h"

#include <new>

template <typename Unit>
BasicTokenizer<Unit>::BasicTokenizer(const Unit* text, const Unit* delimiters) {
    // Without memory for the copies the tokenizer simply has no tokens.
    try {
        if (delimiters != nullptr) {
            delimiters_ = delimiters;
        }
        if (text != nullptr) {
            text_ = text;
        }
    } catch (const std::bad_alloc&) {
        text_.clear();
    }
}

template <typename Unit>
bool BasicTokenizer<Unit>::next(Text& token) {
    typename Text::size_type start = text_.find_first_not_of(delimiters_, position_);
    if (start == Text::npos) {
        position_ = text_.size();
        token.clear();
        return false;
    }
    typename Text::size_type end = text_.find_first_of(delimiters_, start);
    if (end == Text::npos) {
        end = text_.size();
    }
    try {
        token.assign(text_, start, end - start);
    } catch (const std::bad_alloc&) {
        token.clear();
        // The position has not moved, so another call tries the same token again.
        return false;
    }
    position_ = end;
    return true;
}

template class BasicTokenizer<char>;
template class BasicTokenizer<char16_t>;

// String lists: StringList and WideStringList own copies of zero-terminated strings;
// SplitStringList and WideSplitStringList also split text on separators and join the
// items back into one text.
//
// Items keep the order of insertion; get(i) returns the list's own copy, valid until the
// item is removed or the list destroyed. Splitting keeps empty pieces ('a;;b' on ';'
// gives 'a', '', 'b'). join() returns a buffer owned by the list, valid until the next
// join.
//
// Thread safety: none; the owner guards the list.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/pointer_list.h"
#include "common/status_code.h"
#include "common/text_copy.h"

template <typename Unit>
class BasicStringList : public PointerList<const Unit> {
  public:
    BasicStringList() = default;
    ~BasicStringList() override { this->releaseAll(); }

  protected:
    const Unit* duplicateElement(const Unit* item) override { return copyText(item); }
    void releaseElement(const Unit* item) override { releaseText(item); }
};

using StringList = BasicStringList<char>;
using WideStringList = BasicStringList<char16_t>;

template <typename Unit>
class BasicSplitStringList : public BasicStringList<Unit> {
  public:
    // Appends the pieces of `text` between occurrences of `separator`. BadArgument for a
    // null text or a null or empty separator; OutOfMemory (kept as status), with the
    // pieces made so far left in the list.
    [[nodiscard]] StatusCode split(const Unit* text, const Unit* separator);
    // The same with several separators, tried in the given order at each position.
    // BadArgument when there is none or one is null or empty.
    [[nodiscard]] StatusCode split(const Unit* text, const BasicStringList<Unit>& separators);
    [[nodiscard]] StatusCode split(const Unit* text, std::initializer_list<const Unit*> separators);

    // Appends each zero-terminated piece of a block that ends with an empty piece.
    // BadArgument for a null block; OutOfMemory as for split.
    [[nodiscard]] StatusCode splitMulti(const Unit* block);

    // Removes every empty item, scanning from the end.
    [[nodiscard]] StatusCode removeEmpty();

    // Builds the items with `separator` between them in the list's join buffer and
    // returns it ("" for an empty list). Null, with the buffer unchanged, for a null or
    // empty separator, a failed list, or when memory runs out.
    const Unit* join(const Unit* separator);

  private:
    [[nodiscard]] StatusCode splitOn(const Unit* text, const Unit* const* separators,
                                     std::size_t separatorCount);
    [[nodiscard]] StatusCode appendPiece(std::basic_string_view<Unit> piece);

    std::basic_string<Unit> joined_;
};

using SplitStringList = BasicSplitStringList<char>;
using WideSplitStringList = BasicSplitStringList<char16_t>;

extern template class BasicStringList<char>;
extern template class BasicStringList<char16_t>;
extern template class BasicSplitStringList<char>;
extern template class BasicSplitStringList<char16_t>;

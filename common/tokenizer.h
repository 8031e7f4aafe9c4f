// Tokenizer and WideTokenizer: split a text into tokens at any of a set of delimiters.
//
// Runs of delimiters count as one, leading and trailing delimiters give nothing, and no
// token is ever empty (':DSASIG::x:' on ':' gives 'DSASIG' and 'x'). The tokenizer keeps
// its own copy of the text and its own position.
//
// Thread safety: none; one tokenizer belongs to one caller.
#pragma once

#include <string>

#include "common/object.h"

template <typename Unit>
class BasicTokenizer : public Object {
  public:
    using Text = std::basic_string<Unit>;

    // Tokenizes a copy of `text` at the units of `delimiters`. A null text has no
    // tokens; null delimiters make the whole text one token.
    BasicTokenizer(const Unit* text, const Unit* delimiters);

    // Stores the next token in `token` and returns true; empties `token` and returns
    // false when no token is left.
    bool next(Text& token);

  private:
    Text text_;
    Text delimiters_;
    typename Text::size_type position_ = 0;
};

using Tokenizer = BasicTokenizer<char>;
using WideTokenizer = BasicTokenizer<char16_t>;

extern template class BasicTokenizer<char>;
extern template class BasicTokenizer<char16_t>;

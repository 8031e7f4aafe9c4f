// UTF-8 <-> UTF-16 conversion, written out so that the result does not depend on the
// process locale or on iconv being present.
#include "host/text_encoding.h"

#include <cstdint>

namespace host {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return byte >= low && byte <= high;
}

// Decodes one code point at `text[i]` and advances `i`. An invalid sequence yields
// U+FFFD and skips only its longest valid prefix, so the byte that broke it is read
// again as the start of the next sequence.
char32_t decodeUtf8(std::string_view text, size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
        return lead;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // beyond U+10FFFF
    } else {
        return kReplacement;
    }
    char32_t code = lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        if (i >= text.size()) {
            return kReplacement;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!(k == 1 ? isContinuation(byte, low, high) : isContinuation(byte))) {
            return kReplacement;
        }
        code = (code << 6) | (byte & 0x3F);
        ++i;
    }
    return code;
}

void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::u16string ansiToWide(std::string_view text) {
    // No sequence takes more units than it has bytes.
    std::u16string out(text.size(), u'\0');
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        // ASCII, by far the most common text here, needs no decoding.
        if (const auto byte = static_cast<unsigned char>(text[i]); byte < 0x80) {
            out[units++] = byte;
            ++i;
            continue;
        }
        const char32_t code = decodeUtf8(text, i);
        if (code < 0x10000) {
            out[units++] = static_cast<char16_t>(code);
        } else {
            const char32_t offset = code - 0x10000;
            out[units++] = static_cast<char16_t>(0xD800 | (offset >> 10));
            out[units++] = static_cast<char16_t>(0xDC00 | (offset & 0x3FF));
        }
    }
    out.resize(units);
    return out;
}

std::string wideToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    appendWideAsAnsi(out, text);
    return out;
}

void appendWideAsAnsi(std::string& out, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Runs of ASCII, by far the most common text here, are copied in one go.
        size_t ascii = i;
        while (ascii < text.size() && text[ascii] < 0x80)
            ++ascii;
        if (ascii > i) {
            const size_t start = out.size();
            out.resize(start + (ascii - i));
            for (size_t k = i; k < ascii; ++k)
                out[start + (k - i)] = static_cast<char>(text[k]);
            i = ascii - 1;
            continue;
        }
        const char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            const char32_t code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                  (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            appendUtf8(out, code);
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
}

size_t utf8PrefixLength(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    // Walks the characters as the conversion reads them, so the cut falls where one of
    // them ends.
    size_t end = 0;
    size_t next = 0;
    while (next <= limit) {
        end = next;
        (void)decodeUtf8(text, next);
    }
    return end;
}

}  // namespace host

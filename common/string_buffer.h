// The storage and operations shared by NarrowString and WideString.
//
// A StringBuffer is a growable, zero-terminated string of code units. It allocates
// nothing until it needs room; until then text() is a shared empty string and
// textOrNull() is null. Capacity counts units including the terminator: to hold n
// units it grows to the smallest power of two strictly greater than n + 1, at least 16.
// Operations that grow the string answer -1 when memory runs out and leave it as it
// was; they do not throw. `Derived` is the concrete class, which the slicing operations return.
//
// Thread safety: none; a string shared between threads needs its owner's lock.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/lower_case.h"

template <typename Unit, typename Derived>
class StringBuffer {
  public:
    using View = std::basic_string_view<Unit>;

    // The longest string: its terminator must still fit a 32-bit power-of-two capacity.
    static constexpr int kMaxLength = 0x7FFFFFFE;

    // The text, never null: the shared empty string while no buffer is allocated.
    [[nodiscard]] const Unit* text() const { return buffer_ ? buffer_.get() : kEmptyText; }
    // The string's own buffer, or null while it has none (new, cleared or assigned null).
    [[nodiscard]] const Unit* textOrNull() const { return buffer_.get(); }
    [[nodiscard]] Unit* textOrNull() { return buffer_.get(); }
    // Units before the terminator.
    [[nodiscard]] int length() const { return static_cast<int>(length_); }
    // Units allocated, terminator included; 0 while no buffer is allocated.
    [[nodiscard]] uint32_t capacity() const { return capacity_; }
    [[nodiscard]] bool empty() const { return length_ == 0; }
    [[nodiscard]] View view() const { return View(text(), length_); }

    // Makes room for `units` units and a terminator. Success: 0. Failure (no memory,
    // or a request too large for a 32-bit power of two): -1, string unchanged.
    [[nodiscard]] int reserve(uint32_t units);
    // Releases the buffer and returns to the shared empty string.
    void clear();

    // Replaces the contents. A null text empties the string and releases its buffer;
    // a text inside the string's own buffer is moved safely. Success: 0; failure: -1
    // with the string unchanged.
    [[nodiscard]] int assign(const Unit* text);
    [[nodiscard]] int assign(View text);
    [[nodiscard]] int assign(const Derived& other);
    [[nodiscard]] int assign(std::nullptr_t) {
        clear();
        return 0;
    }
    // Copies at most `maxUnits` units of `text`, stopping at its terminator.
    [[nodiscard]] int assignN(const Unit* text, int maxUnits);

    // Appends a zero-terminated text (null appends nothing). Success: 0; failure: -1.
    [[nodiscard]] int append(const Unit* text);
    [[nodiscard]] int append(View text);
    // Appends the shorter of `maxUnits` units and the length of `text`.
    [[nodiscard]] int appendN(const Unit* text, int maxUnits);

    // The unit at `index`, or 0 when `index` is not below the capacity.
    [[nodiscard]] Unit unitAt(int index) const;
    // Stores `value` at `index`, growing to hold index + 1 units. A non-zero value at
    // the end extends the string by one; a zero before the end cuts it at `index`.
    // Success: 0; failure (no memory, negative index): -1, string unchanged.
    [[nodiscard]] int setUnitAt(int index, Unit value);
    // Removes the first unit. Success: 0; an empty string: -1.
    [[nodiscard]] int eraseFirst();

    // Index of the first occurrence, or -1.
    [[nodiscard]] int find(Unit unit) const;
    [[nodiscard]] int find(const Unit* text) const;

    // New strings cut from this one; empty when memory runs out.
    // The last `count` units; empty when `count` exceeds the length.
    [[nodiscard]] Derived right(int count) const;
    // The first `count` units; the whole string when `count` reaches the length.
    [[nodiscard]] Derived left(int count) const;
    // `count` units from `start`, cut short at the end of the string.
    [[nodiscard]] Derived mid(int start, int count) const;

    // Remove white space (the C library's test) at the end or at the start.
    void trimTrailing();
    void trimLeading();
    // Lower-cases in place for the current locale. Success: 0; no buffer: -1.
    [[nodiscard]] int toLower();

    // Code-unit comparison with a zero-terminated text (null reads as empty):
    // negative, zero or positive.
    [[nodiscard]] int compare(const Unit* other) const;
    // The same after lower-casing both sides unit by unit.
    [[nodiscard]] int compareIgnoringCase(const Unit* other) const;
    // The text as a signed 32-bit integer in `base` (0: by prefix), saturating on
    // overflow; 0 when no digits lead the text. Only the first 63 units after leading
    // white space are read.
    [[nodiscard]] int toInteger(int base) const;

    friend bool operator==(const Derived& a, const Unit* b) { return a.compare(b) == 0; }
    friend bool operator!=(const Derived& a, const Unit* b) { return a.compare(b) != 0; }
    friend bool operator==(const Derived& a, const Derived& b) { return a.view() == b.view(); }
    friend bool operator!=(const Derived& a, const Derived& b) { return a.view() != b.view(); }

  protected:
    StringBuffer() = default;
    // Copies leave the copy empty when memory runs out.
    StringBuffer(const StringBuffer& other) { (void)copyFrom(other); }
    StringBuffer(StringBuffer&& other) noexcept { takeFrom(other); }
    // Copy assignment leaves the target unchanged when memory runs out.
    StringBuffer& operator=(const StringBuffer& other) {
        if (this != &other) {
            (void)copyFrom(other);
        }
        return *this;
    }
    StringBuffer& operator=(StringBuffer&& other) noexcept {
        if (this != &other) {
            takeFrom(other);
        }
        return *this;
    }
    ~StringBuffer() = default;

  private:
    using Traits = std::char_traits<Unit>;
    static constexpr Unit kEmptyText[1] = {};

    static uint32_t capacityFor(uint32_t units);
    static std::size_t boundedLength(const Unit* text, int maxUnits);
    static bool isSpace(Unit unit);
    bool owns(const Unit* text) const;
    int copyFrom(const StringBuffer& other);
    void takeFrom(StringBuffer& other);
    void setLength(uint32_t length);

    std::unique_ptr<Unit[]> buffer_;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
};

template <typename Unit, typename Derived>
uint32_t StringBuffer<Unit, Derived>::capacityFor(uint32_t units) {
    if (units > static_cast<uint32_t>(kMaxLength)) {
        return 0;
    }
    const uint32_t slots = units + 1;
    uint32_t capacity = 16;
    while (capacity <= slots) {
        capacity <<= 1;
    }
    return capacity;
}

template <typename Unit, typename Derived>
std::size_t StringBuffer<Unit, Derived>::boundedLength(const Unit* text, int maxUnits) {
    std::size_t length = 0;
    while (static_cast<long long>(length) < maxUnits && text[length] != Unit{}) {
        ++length;
    }
    return length;
}

template <typename Unit, typename Derived>
bool StringBuffer<Unit, Derived>::isSpace(Unit unit) {
    if constexpr (sizeof(Unit) == 1) {
        return std::isspace(static_cast<unsigned char>(unit)) != 0;
    } else {
        return std::iswspace(static_cast<std::wint_t>(unit)) != 0;
    }
}

template <typename Unit, typename Derived>
bool StringBuffer<Unit, Derived>::owns(const Unit* text) const {
    const std::less<const Unit*> before;
    const Unit* begin = buffer_.get();
    return begin != nullptr && !before(text, begin) && before(text, begin + capacity_);
}

template <typename Unit, typename Derived>
void StringBuffer<Unit, Derived>::setLength(uint32_t length) {
    length_ = length;
    buffer_[length_] = Unit{};
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::reserve(uint32_t units) {
    if (units < capacity_) {
        return 0;
    }
    const uint32_t capacity = capacityFor(units);
    if (capacity == 0) {
        return -1;
    }
    std::unique_ptr<Unit[]> fresh(new (std::nothrow) Unit[capacity]());
    if (!fresh) {
        return -1;
    }
    // The whole old buffer moves, so offsets into it stay valid for callers.
    if (buffer_) {
        Traits::copy(fresh.get(), buffer_.get(), capacity_);
    }
    buffer_ = std::move(fresh);
    capacity_ = capacity;
    return 0;
}

template <typename Unit, typename Derived>
void StringBuffer<Unit, Derived>::clear() {
    buffer_.reset();
    capacity_ = 0;
    length_ = 0;
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::assign(const Unit* text) {
    if (text == nullptr) {
        clear();
        return 0;
    }
    if (text == buffer_.get()) {
        return 0;
    }
    return assign(View(text));
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::assign(View text) {
    if (text.size() > static_cast<std::size_t>(kMaxLength)) {
        return -1;
    }
    const auto length = static_cast<uint32_t>(text.size());
    if (!text.empty() && owns(text.data())) {
        Traits::move(buffer_.get(), text.data(), length);
    } else {
        if (reserve(length) != 0) {
            return -1;
        }
        Traits::copy(buffer_.get(), text.data(), length);
    }
    setLength(length);
    return 0;
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::assign(const Derived& other) {
    return copyFrom(other);
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::assignN(const Unit* text, int maxUnits) {
    if (text == nullptr) {
        clear();
        return 0;
    }
    return assign(View(text, boundedLength(text, maxUnits)));
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::append(const Unit* text) {
    return text == nullptr ? 0 : append(View(text));
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::append(View text) {
    if (text.size() > static_cast<std::size_t>(kMaxLength) - length_) {
        return -1;
    }
    const auto added = static_cast<uint32_t>(text.size());
    const bool inside = !text.empty() && owns(text.data());
    const std::size_t offset = inside ? static_cast<std::size_t>(text.data() - buffer_.get()) : 0;
    if (reserve(length_ + added) != 0) {
        return -1;
    }
    const Unit* source = inside ? buffer_.get() + offset : text.data();
    Traits::move(buffer_.get() + length_, source, added);
    setLength(length_ + added);
    return 0;
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::appendN(const Unit* text, int maxUnits) {
    return text == nullptr ? 0 : append(View(text, boundedLength(text, maxUnits)));
}

template <typename Unit, typename Derived>
Unit StringBuffer<Unit, Derived>::unitAt(int index) const {
    if (index < 0 || static_cast<uint32_t>(index) >= capacity_) {
        return Unit{};
    }
    return buffer_[index];
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::setUnitAt(int index, Unit value) {
    if (index < 0 || reserve(static_cast<uint32_t>(index) + 1) != 0) {
        return -1;
    }
    const auto position = static_cast<uint32_t>(index);
    buffer_[position] = value;
    if (position == length_ && value != Unit{}) {
        setLength(length_ + 1);
    } else if (position < length_ && value == Unit{}) {
        length_ = position;
    }
    return 0;
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::eraseFirst() {
    if (length_ == 0) {
        return -1;
    }
    Traits::move(buffer_.get(), buffer_.get() + 1, length_);
    --length_;
    return 0;
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::find(Unit unit) const {
    const std::size_t position = view().find(unit);
    return position == View::npos ? -1 : static_cast<int>(position);
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::find(const Unit* text) const {
    if (text == nullptr) {
        return -1;
    }
    const std::size_t position = view().find(View(text));
    return position == View::npos ? -1 : static_cast<int>(position);
}

template <typename Unit, typename Derived>
Derived StringBuffer<Unit, Derived>::right(int count) const {
    Derived result;
    if (count >= 0 && static_cast<uint32_t>(count) <= length_) {
        (void)result.assign(view().substr(length_ - static_cast<uint32_t>(count)));
    }
    return result;
}

template <typename Unit, typename Derived>
Derived StringBuffer<Unit, Derived>::left(int count) const {
    Derived result;
    if (count >= 0) {
        (void)result.assign(view().substr(0, static_cast<std::size_t>(count)));
    }
    return result;
}

template <typename Unit, typename Derived>
Derived StringBuffer<Unit, Derived>::mid(int start, int count) const {
    Derived result;
    if (start >= 0 && count >= 0 && static_cast<uint32_t>(start) <= length_) {
        (void)result.assign(
            view().substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count)));
    }
    return result;
}

template <typename Unit, typename Derived>
void StringBuffer<Unit, Derived>::trimTrailing() {
    uint32_t length = length_;
    while (length > 0 && isSpace(buffer_[length - 1])) {
        --length;
    }
    if (length != length_) {
        setLength(length);
    }
}

template <typename Unit, typename Derived>
void StringBuffer<Unit, Derived>::trimLeading() {
    uint32_t start = 0;
    while (start < length_ && isSpace(buffer_[start])) {
        ++start;
    }
    if (start > 0) {
        Traits::move(buffer_.get(), buffer_.get() + start, length_ - start);
        setLength(length_ - start);
    }
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::toLower() {
    if (!buffer_) {
        return -1;
    }
    for (uint32_t i = 0; i < length_; ++i) {
        buffer_[i] = lowerCaseUnit(buffer_[i]);
    }
    return 0;
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::compare(const Unit* other) const {
    return view().compare(other == nullptr ? View() : View(other));
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::compareIgnoringCase(const Unit* other) const {
    const View mine = view();
    const View theirs = other == nullptr ? View() : View(other);
    const std::size_t common = std::min(mine.size(), theirs.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto a = static_cast<std::make_unsigned_t<Unit>>(lowerCaseUnit(mine[i]));
        const auto b = static_cast<std::make_unsigned_t<Unit>>(lowerCaseUnit(theirs[i]));
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (mine.size() == theirs.size()) {
        return 0;
    }
    return mine.size() < theirs.size() ? -1 : 1;
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::toInteger(int base) const {
    // Number texts are ASCII: after leading white space, read up to the first unit that
    // no number can contain. A fixed buffer keeps this free of allocation.
    char digits[64];
    std::size_t count = 0;
    uint32_t i = 0;
    while (i < length_ && isSpace(buffer_[i])) {
        ++i;
    }
    for (; i < length_ && count + 1 < sizeof digits && buffer_[i] > 0 && buffer_[i] < 0x80; ++i) {
        digits[count++] = static_cast<char>(buffer_[i]);
    }
    digits[count] = 0;
    const long long value = std::strtoll(digits, nullptr, base);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    return value < INT32_MIN ? INT32_MIN : static_cast<int>(value);
}

template <typename Unit, typename Derived>
int StringBuffer<Unit, Derived>::copyFrom(const StringBuffer& other) {
    if (!other.buffer_) {
        clear();
        return 0;
    }
    return assign(other.view());
}

template <typename Unit, typename Derived>
void StringBuffer<Unit, Derived>::takeFrom(StringBuffer& other) {
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    length_ = std::exchange(other.length_, 0);
}

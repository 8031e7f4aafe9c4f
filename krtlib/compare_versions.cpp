#include "krtlib/compare_versions.h"

#include <cstdint>
#include <limits>

namespace {

// One component of a version: the text between two points (or an end).
struct Component {
    const char16_t* begin;
    const char16_t* end;

    bool compatible() const {
        for (const char16_t* p = begin; p != end; ++p) {
            if (*p == u'+')
                return true;
        }
        return false;
    }

    // The integer at the start: blanks and a sign allowed, then decimal digits;
    // 0 without digits; saturated to the 32-bit signed range.
    int32_t value() const {
        const char16_t* p = begin;
        while (p != end && (*p == u' ' || (*p >= u'\t' && *p <= u'\r')))
            ++p;
        bool negative = false;
        if (p != end && (*p == u'+' || *p == u'-'))
            negative = *p++ == u'-';
        int64_t magnitude = 0;
        const int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
        for (; p != end && *p >= u'0' && *p <= u'9'; ++p) {
            magnitude = magnitude * 10 + (*p - u'0');
            if (magnitude > limit)
                magnitude = limit;
        }
        int64_t signedValue = negative ? -magnitude : magnitude;
        if (signedValue > std::numeric_limits<int32_t>::max()) {
            return std::numeric_limits<int32_t>::max();
        }
        return static_cast<int32_t>(signedValue);
    }
};

// Takes the component that starts at `*cursor` and moves the cursor past its point.
// Answers false when the version has no further component.
bool nextComponent(const char16_t*& cursor, bool& exhausted, Component& component) {
    if (exhausted)
        return false;
    const char16_t* end = cursor;
    while (*end != u'\0' && *end != u'.')
        ++end;
    component = {cursor, end};
    exhausted = *end == u'\0';
    cursor = exhausted ? end : end + 1;
    return true;
}

}  // namespace

int CompareVersions(const char16_t* a, const char16_t* b) {
    if (a == nullptr || b == nullptr)
        return 0;
    bool aDone = false;
    bool bDone = false;
    Component x;
    Component y;
    while (nextComponent(a, aDone, x) && nextComponent(b, bDone, y)) {
        int32_t xValue = x.value();
        int32_t yValue = y.value();
        if (yValue < xValue)
            return y.compatible() ? 0 : 1;
        if (xValue < yValue)
            return x.compatible() ? 0 : -1;
    }
    return 0;
}

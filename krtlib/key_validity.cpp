/*
 * Turns a key's expiry and revocation texts into limits and judges a given day against them. An
 * expiry enters only through parseDate, which checks layout, then digits, then the calendar, so
 * stateOn compares against a day that exists.
 */
#include "krtlib/key_validity.h"

#include "common/lower_case.h"

namespace {

// Reads `count` decimal digits at `at`; -1 when one of them is not a digit.
int digitsAt(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        // No bounds check here: parseDate fixes the length at ten first. A sign or space counts as
        // a non-digit.
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month indexes the table, so it must already be 1 to 12.
    return month == 2 && leap ? 29 : days[month - 1];
}

// A date as one number that orders as the dates do.
long dayNumber(const host::CalendarDate& date) {
    // 2024-02-29 gives 20240229; the numbers have gaps between months, so they serve for
    // comparing, not for counting days.
    return (date.year * 100L + date.month) * 100L + date.day;
}

}  // namespace

const char* keyStateName(KeyState state) {
    switch (state) {
        case KeyState::Valid:
            return "valid";
        case KeyState::Expired:
            return "expired";
        case KeyState::Revoked:
            return "revoked";
        default:
            return "unknown";
    }
}

std::optional<host::CalendarDate> parseDate(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const host::CalendarDate date{digitsAt(text, 0, 4), digitsAt(text, 5, 2), digitsAt(text, 8, 2)};
    // The -1 of an unreadable field fails the lower bounds, and the month is checked before
    // daysInMonth uses it.
    if (date.year < 1 || date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > daysInMonth(date.year, date.month))
        return std::nullopt;
    return date;
}

std::optional<KeyValidity> KeyValidity::read(std::string_view expires, std::string_view revoked) {
    KeyValidity validity;
    if (!expires.empty()) {
        validity.expires_ = parseDate(expires);
        if (!validity.expires_)
            return std::nullopt;
    }
    if (equalIgnoringCase(revoked, "yes"))
        validity.revoked_ = true;
    else if (!revoked.empty() && !equalIgnoringCase(revoked, "no"))
        return std::nullopt;
    return validity;
}

KeyState KeyValidity::stateOn(const host::CalendarDate& today) const {
    if (revoked_)
        return KeyState::Revoked;
    // Strictly greater, so the key still verifies on the expiry day itself.
    if (expires_ && dayNumber(today) > dayNumber(*expires_))
        return KeyState::Expired;
    return KeyState::Valid;
}

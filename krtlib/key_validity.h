// How long a trusted key may verify: the day after which it verifies nothing (its
// expiry, optional) and whether it has been revoked.
//
// A key file gives them as "expires=YYYY-MM-DD" and "revoked=yes"; a key expires at the
// end of its expiry day in UTC. Keys being rolled over stay in the key files with one of
// these set, so that a file signed with a retired key names a key that says why it no
// longer verifies.
//
// Thread safety: plain values.
#pragma once

#include <optional>
#include <string_view>

#include "host/system.h"

// What a key may do today, as a signature check reports it.
enum class KeyState {
    Valid,    // the key verifies
    Expired,  // its expiry day has passed
    Revoked,  // it is revoked
    Unknown,  // no trusted key has the signature's id (and form)
};

// "valid", "expired", "revoked" or "unknown".
[[nodiscard]] const char* keyStateName(KeyState state);

class KeyValidity {
  public:
    // Never expires, not revoked.
    KeyValidity() = default;

    // The validity of a key file's values `expires` and `revoked` (empty: not given).
    // expires must be a date "YYYY-MM-DD" that exists; revoked must be "yes" or "no"
    // (case ignored). Nothing for any other value: a key whose limits cannot be read is
    // refused rather than trusted without them.
    [[nodiscard]] static std::optional<KeyValidity> read(std::string_view expires,
                                                         std::string_view revoked);

    // Revoked wins over expired; a key expires after its expiry day, not on it.
    [[nodiscard]] KeyState stateOn(const host::CalendarDate& today) const;
    // stateOn the current UTC day.
    [[nodiscard]] KeyState stateToday() const { return stateOn(host::utcDate()); }

    [[nodiscard]] bool revoked() const { return revoked_; }
    [[nodiscard]] const std::optional<host::CalendarDate>& expires() const { return expires_; }

  private:
    std::optional<host::CalendarDate> expires_;
    bool revoked_ = false;
};

// Reads "YYYY-MM-DD" (exactly ten characters, a day that exists in the Gregorian
// calendar, year 1 to 9999). Nothing for any other text.
[[nodiscard]] std::optional<host::CalendarDate> parseDate(std::string_view text);

// The event logs of the emulated machine.
//
// Event sources are registered in the system registry (service_manager.h describes it):
// the section SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source> holds
// TypesSupported and EventMessageFile. Events are appended to
// system32\config\SysEvent.log of the Windows directory, UTF-8, one line each, with the
// TAB-separated fields local time ("YYYY-MM-DD hh:mm:ss"), log, source, type (decimal),
// identifier ("0x4000025E") and message text, and copied to the host's system log.
//
// Thread safety: the functions may be called from any thread; one line is written with
// one write, so lines of several writers never mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Event types.
inline constexpr uint16_t kEventError = 1;
inline constexpr uint16_t kEventWarning = 2;
inline constexpr uint16_t kEventInformation = 4;

// Registers `source` in `log` ("Application", "Security" or "System", in any case):
// TypesSupported becomes 7 and EventMessageFile `messageFile`. False for another log or
// when the registry cannot be written.
[[nodiscard]] bool registerEventSource(std::string_view log, std::string_view source,
                                       std::string_view messageFile);

// Appends one event; `text` loses its line end. False when the log file cannot be
// written (the copy to the system log is made all the same).
[[nodiscard]] bool writeEvent(std::string_view log, std::string_view source, uint16_t type,
                              uint32_t id, std::string_view text);

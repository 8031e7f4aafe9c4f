// The messages of the executable's message table that the service reports to the event
// log, in the twenty languages of the table. Every text ends with "\r\n".
//
// Thread safety: read-only tables; processLanguage reads the environment.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The reported events.
inline constexpr uint32_t kEventStarted = 0x4000025E;
inline constexpr uint32_t kEventStopped = 0x4000025F;
inline constexpr uint32_t kEventStartFailed = 0xC0000260;
inline constexpr uint32_t kEventStopFailed = 0xC0000261;
inline constexpr uint32_t kEventNoMemory = 0xC0000262;
inline constexpr uint32_t kEventNetworkError = 0xC0000263;
inline constexpr uint32_t kEventSocketsFailed = 0xC0000065;
// A transaction that a crash of an earlier run interrupted, finished at start.
inline constexpr uint32_t kEventTransactionRolledBack = 0x40000264;
inline constexpr uint32_t kEventTransactionCompleted = 0x40000265;

inline constexpr uint16_t kLanguageEnglish = 0x409;

// The text of message `id` in `language`, or in English when the table lacks that
// language; null for an identifier the table does not hold.
const char* messageText(uint32_t id, uint16_t language);

// The identifiers of the table's languages, ascending.
std::vector<uint16_t> messageLanguages();
// The identifiers of the reported events.
std::vector<uint32_t> messageIdentifiers();

// The table language that a locale name selects ("de_DE.UTF-8", "pt_BR", "zh_TW.Big5",
// "nb_NO"); English for every other name, "C" and "POSIX" included.
uint16_t languageOfLocale(std::string_view locale);

// The language of the process's locale: the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty decides, as it does for the C library's messages.
uint16_t processLanguage();

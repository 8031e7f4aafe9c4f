// The diagnostic log: "vxqkrt.log" in the Windows directory.
//
// Each entry is the local time ("Mon Mar 06 14:02:11"), the reporting source file's
// base name and line ("(krt_api:109) ") and the formatted message, which brings its own
// line end. The file is opened, appended to and closed for every entry, so other
// processes may read or rotate it in between; an entry that finds the file larger than
// 1000000 bytes first moves it to "vxqkrt.log.old". Line ends are written as "\r\n" and
// the text in the ANSI code page. Messages must never carry a secret.
//
// Thread safety: may be called from any thread; takes no lock, so entries written at
// the same moment by several threads or processes may interleave.
#pragma once

#include <cstdint>

// The size past which the log is moved to ".old" before the next entry.
inline constexpr uint64_t kDiagnosticLogLimit = 1000000;

// Appends one entry: `format` and the arguments formatted with the wide formatter
// (%s takes `const char16_t*`, %hs narrow text), at most 65536 characters of message.
// A null format writes nothing. Every failure (no path, the file cannot be opened or
// written, a bad format) loses the entry silently.
void logDiagnostic(const char* sourceFile, int line, const char16_t* format, ...);

// Logs with the calling source file and line.
#define LOG_DIAGNOSTIC(...) logDiagnostic(__FILE__, __LINE__, __VA_ARGS__)

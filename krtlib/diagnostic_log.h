// The diagnostic log: "vxqkrt.log" in the Windows directory.
//
// Each entry is the local time ("Mon Mar 06 14:02:11"), the reporting source file's
// base name and line ("(krt_api:109) ") and the formatted message, which brings its own
// line end. Outside a DiagnosticLogScope the file is opened, appended to and closed for
// every entry; inside one it stays open between entries. Either way an entry that finds
// the file larger than 1000000 bytes first moves it to "vxqkrt.log.old", and every
// write goes to the end of the file, so other processes may append, read or rotate it
// in between. Line ends are written as "\r\n" and the text in the ANSI code page.
// Messages must never carry a secret.
//
// Thread safety: may be called from any thread. Entries of one process are written one
// at a time; an entry (up to 64 KiB) is one append, so entries of several processes
// follow each other without overwriting.
#pragma once

#include <cstdint>
#include <string_view>

// The size past which the log is moved to ".old" before the next entry.
inline constexpr uint64_t kDiagnosticLogLimit = 1000000;

// Appends one entry: `format` and the arguments formatted with the wide formatter
// (%s takes `const char16_t*`, %hs narrow text), at most 65536 characters of message.
// A null format writes nothing. Every failure (no path, the file cannot be opened or
// written, a bad format) loses the entry silently.
void logDiagnostic(const char* sourceFile, int line, const char16_t* format, ...);

// Appends one entry whose message is `message` as it stands (nothing in it is read as a
// format), cut and written as logDiagnostic's: for entries made by the thousand.
void logDiagnosticMessage(const char* sourceFile, int line, std::u16string_view message);

// Logs with the calling source file and line.
#define LOG_DIAGNOSTIC(...) logDiagnostic(__FILE__, __LINE__, __VA_ARGS__)

// Keeps the log file open from the next entry until the last scope of the process ends,
// so that the many entries of one operation do not each open and close it. Before each
// entry the path is still looked at: a file grown past the limit is rotated, and one
// that was moved away, removed or replaced (or a path that now names another file) is
// opened afresh. Scopes nest and may live on several threads at once.
class DiagnosticLogScope {
  public:
    DiagnosticLogScope();
    ~DiagnosticLogScope();
    DiagnosticLogScope(const DiagnosticLogScope&) = delete;
    DiagnosticLogScope& operator=(const DiagnosticLogScope&) = delete;
};

// Inside a DiagnosticLogScope, gathers the entries of the process while it lives and
// appends them together when it ends, for a loop that logs an entry per item and does
// nothing else in between (a listing of thousands of packages). The bytes, their order
// and the rotation are those of single entries: the size is counted, and an entry that
// may take the file past the limit writes what was gathered and looks at the path
// first. Only a change of the file by someone else during the batch is not followed
// until it ends.
class DiagnosticLogBatch {
  public:
    DiagnosticLogBatch();
    ~DiagnosticLogBatch();
    DiagnosticLogBatch(const DiagnosticLogBatch&) = delete;
    DiagnosticLogBatch& operator=(const DiagnosticLogBatch&) = delete;
};

// Starting a program from a Windows-style command line and waiting for its end.
//
// A command line is one text: the program followed by its arguments, split into words
// the way Windows programs split theirs. The program is a Windows path of the emulated
// machine when it holds a separator or a drive ("C:\Tools\setup", "tools/run"), and is
// otherwise searched on PATH. The child gets the caller's environment, its standard
// streams on the null device and no other open descriptor of the caller; its working
// directory is set for it alone, so the caller's own stays as it is.
//
// Thread safety: all functions may be called from any thread; several processes may be
// started and waited for at the same time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// Splits a command line into words: blanks and tabs outside double quotes separate
// words; double quotes group and are dropped; 2n backslashes before a quote give n
// backslashes and the quote groups, 2n+1 give n backslashes and a literal quote; other
// backslashes are literal. A quoted empty text ("") is an empty word. Always succeeds;
// a line of blanks gives no words.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// Runs `commandLine` in `workingDirectory` (a Windows path; empty: the caller's own) and
// waits for it without a time limit. A relative program path is taken from the caller's
// working directory, not the child's.
// Success: 0, with the program's exit code in `exitCode` (128 + the signal number for a
// program killed by a signal). Failure: an errno value when the program cannot be found
// or started (ENOENT, EACCES, ENOEXEC, ...; EINVAL for a line without words), the
// working directory cannot be entered, or waiting fails; `exitCode` is then unchanged.
[[nodiscard]] int runProcess(std::string_view commandLine, std::u16string_view workingDirectory,
                             int& exitCode);

}  // namespace host

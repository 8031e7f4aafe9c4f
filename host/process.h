// Starting a program from a Windows-style command line and waiting for its end.
//
// A command line is one text: the program followed by its arguments, split into words
// the way Windows programs split theirs. The program is a Windows path of the emulated
// machine when it holds a separator or a drive ("C:\Tools\setup", "tools/run"), and is
// otherwise searched on PATH. The child gets the caller's environment, its standard
// streams on the null device and no other open descriptor of the caller; its working
// directory is set for it alone, so the caller's own stays as it is.
//
// A process can also be started detached, as a service is: nobody waits for it, and it
// is known afterwards by its identity, which tells it apart from a later process that
// reuses its number.
//
// Thread safety: all functions may be called from any thread; several processes may be
// started and waited for at the same time.
#pragma once

#include <cstdint>
#include <functional>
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
// working directory, not the child's. While the calling thread impersonates an account
// (account.h), the program runs as that account in full, and finding it and entering the
// directory take the account's rights.
// Success: 0, with the program's exit code in `exitCode` (128 + the signal number for a
// program killed by a signal). Failure: an errno value when the program cannot be found
// or started (ENOENT, EACCES, ENOEXEC, ...; EINVAL for a line without words), the
// working directory cannot be entered, or waiting fails; `exitCode` is then unchanged.
[[nodiscard]] int runProcess(std::string_view commandLine, std::u16string_view workingDirectory,
                             int& exitCode);

// A process as the system knows it: its number and the moment it started, so that a
// number taken over by a later process does not pass for the one recorded.
struct ProcessIdentity {
    int pid = 0;
    uint64_t started = 0;  // start time in the system's own units; 0 for no process
};

// The calling process.
ProcessIdentity currentProcess();

// True while `process` runs: its number names a process that started at the recorded
// time and has not ended (an ended process that nobody has waited for counts as ended).
bool processRunning(const ProcessIdentity& process);

// Starts `commandLine` detached from the caller: in a session of its own, with its
// standard streams on the null device, no descriptor of the caller, the host's root as
// its working directory and exactly `environment` ("NAME=value" entries) as its
// environment. The program is found as runProcess finds it, except that a bare name is
// searched on the PATH of `environment`. Nobody waits for the process, and its end leaves
// nothing behind in the caller.
// `starting` is called with the new process's identity before its program runs, so that
// the caller can record the process before the process can report anything itself.
// Success: 0 once the program runs. Failure: an errno value when the program cannot be
// found or started (ENOENT, EACCES, ENOEXEC, ...; EINVAL for a line without words); when
// the program itself could not be run, `starting` has already been called.
[[nodiscard]] int startDetachedProcess(std::string_view commandLine,
                                       const std::vector<std::string>& environment,
                                       const std::function<void(const ProcessIdentity&)>& starting);

}  // namespace host

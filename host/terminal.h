// The terminal the process was started from: asking its user for a secret without
// showing it.
//
// Thread safety: one caller at a time (the terminal's settings are process-wide).
#pragma once

#include <string>

namespace host {

// Writes `prompt` to the controlling terminal and reads one line from it with echo off,
// then puts the terminal's settings back and ends the prompt's line. Standard input and
// output are not used, so a secret can be asked for while they are redirected. 0 with
// the line, without its line end, in `line`; ENXIO when the process has no terminal;
// another error number when the terminal could not be set up or read (`line` empty).
[[nodiscard]] int readHiddenLine(const char* prompt, std::string& line);

}  // namespace host

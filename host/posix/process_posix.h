// What the POSIX process functions share: how a program word becomes a host file.
// Thread safety: both functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace host {

// True when a program word names a file (it holds a separator or a drive) rather than
// a name to look up on PATH.
bool namesPath(std::string_view program);

// Turns a program word that names a file into its absolute host path; a relative one is
// taken from the caller's working directory. 0, or ENOENT when it has no host form.
[[nodiscard]] int toHostProgram(std::string& word);

}  // namespace host

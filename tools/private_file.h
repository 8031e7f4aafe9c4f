// Writing a file that only its owner may read, such as a private key.
//
// Thread safety: the function shares nothing.
#pragma once

#include <string>
#include <string_view>

// Writes `data` to a new file at the host path `path`, created with mode 0600 from the
// start, so that no one else can open it even for a moment. A link at the path is not
// followed. With `replace`, whatever is at the path is removed first; without it an
// existing path is refused. Success: 0. Failure: an errno value (EEXIST for an
// existing path without `replace`); a partly written file is removed.
[[nodiscard]] int writePrivateFile(const std::string& path, std::string_view data, bool replace);

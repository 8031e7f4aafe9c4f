// File helpers of the package tool. The tool works on the build host's own paths, so
// these go to the host file system directly, without the emulated machine's drive
// mapping, and turn failures into messages that name the file.
//
// Thread safety: the functions share nothing.
#pragma once

#include <memory>
#include <string>

#include "host/file_system.h"

// The message for an error number of the file layer.
std::string errorText(int error);

// Opens the file at `path` for reading. Success: true with `file` set. Failure: false
// with "cannot open '<path>': <reason>" in `error`.
[[nodiscard]] bool openForReading(const std::string& path, std::unique_ptr<host::File>& file,
                                  std::string& error);

// Creates (or empties) the file at `path` for writing and reading. Success: true with `file` set.
// Failure: false with "cannot create '<path>': <reason>" in `error`.
[[nodiscard]] bool createForWriting(const std::string& path, std::unique_ptr<host::File>& file,
                                    std::string& error);

// Copies the rest of `from` to `to`. Success: true. Failure: false with a message that
// names `fromName` or `toName`.
[[nodiscard]] bool copyRest(host::File& from, const std::string& fromName, host::File& to,
                            const std::string& toName, std::string& error);

// Removes the file at `path`, ignoring failure; for clearing away partial output.
void removeQuietly(const std::string& path);

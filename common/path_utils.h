// Windows paths as text: joining, splitting into drive/directory/name/extension,
// making from parts, and turning slashes into backslashes.
//
// Paths hold at most kMaxPath characters; longer results are cut (makePath) or refused
// (joinPath). Narrow text is UTF-8; lengths count code units.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/narrow_string.h"
#include "common/wide_string.h"

// The longest path, without its terminator.
inline constexpr size_t kMaxPath = 259;
// The longest directory, name or extension part of a split path.
inline constexpr size_t kMaxPathPart = 255;
// The longest drive part ("C:").
inline constexpr size_t kMaxDrive = 2;

// Joins `directory` and `relative` with one backslash between them (none when the
// directory is empty), turns slashes into backslashes and drops every backslash that
// directly follows another. When the result and its terminator fit in `size` code
// units, it replaces the text in `directory` and the buffer is answered; otherwise
// nullptr is answered and the buffer is left as it was.
char16_t* joinPath(char16_t* directory, const char16_t* relative, size_t size);
char* joinPath(char* directory, const char* relative, size_t size);
// The same on strings: the joined path, or nothing when it would not fit in `size`
// code units with its terminator.
std::optional<std::u16string> joinPath(std::u16string_view directory, std::u16string_view relative,
                                       size_t size = kMaxPath + 1);
std::optional<std::string> joinPath(std::string_view directory, std::string_view relative,
                                    size_t size = kMaxPath + 1);

// The parts of a path: drive ("C:" or empty), directory (up to and including the last
// separator), name, and extension (from the last "." of the last component, dot
// included).
template <typename Text>
struct BasicPathParts {
    Text drive;
    Text directory;
    Text name;
    Text extension;
};
using PathParts = BasicPathParts<std::string>;
using WidePathParts = BasicPathParts<std::u16string>;

// Splits a path; each part is cut at kMaxPathPart characters (the drive at kMaxDrive).
PathParts splitPath(std::string_view path);
WidePathParts splitPath(std::u16string_view path);

// Joins parts: the drive's letter and ":", the directory followed by a backslash unless
// it ends with a separator, the name, and the extension with a dot put in front when it
// lacks one. Empty parts are left out. The result is cut at kMaxPath characters.
std::string makePath(std::string_view drive, std::string_view directory, std::string_view name,
                     std::string_view extension);
std::u16string makePath(std::u16string_view drive, std::u16string_view directory,
                        std::u16string_view name, std::u16string_view extension);
std::string makePath(const PathParts& parts);
std::u16string makePath(const WidePathParts& parts);

// Turns every "/" into "\" in place. The buffer forms take zero-terminated text and
// answer it (nullptr stays nullptr).
char* toBackslashes(char* path);
char16_t* toBackslashes(char16_t* path);
void toBackslashes(std::string& path);
void toBackslashes(std::u16string& path);
void toBackslashes(NarrowString& path);
void toBackslashes(WideString& path);

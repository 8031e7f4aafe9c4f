// The grammar of Windows paths as text: separators, the drive of a path, drive roots,
// components and parents, with "." and ".." resolved the way Windows resolves full paths.
//
// Backslashes and slashes both separate components. A drive is the two characters "X:"
// at the start of a path; only an ASCII letter makes a drive that can be mapped (paths.h),
// but a split (common/path_utils.h) takes any character before the colon. Nothing here
// touches a file system or knows where a drive lives on the host; narrow text is UTF-8,
// whose multi-byte characters never contain a separator or a colon.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host::windows_path {

template <typename Char>
constexpr bool isSeparator(Char c) {
    return c == Char('\\') || c == Char('/');
}

// The ASCII letters, the only drive letters.
template <typename Char>
constexpr bool isLetter(Char c) {
    return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
}

template <typename Char>
constexpr Char lowerLetter(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <typename Char>
constexpr Char upperLetter(Char c) {
    return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// The drive part of `path`: its first two characters when the second is a colon, else
// empty.
std::string_view drivePart(std::string_view path);
std::u16string_view drivePart(std::u16string_view path);

// The drive letter of `path` as written, or 0 when it has no drive or the drive is not a
// letter.
char driveLetter(std::string_view path);
char16_t driveLetter(std::u16string_view path);

// "X:\" (letter in upper case) for a path on a lettered drive, else empty.
std::u16string driveRoot(std::u16string_view path);

// Whether `path` is exactly the root of a lettered drive: "X:\" or "X:/".
bool isDriveRoot(std::u16string_view path);

// Whether `path` starts with two separators (a UNC path, which has no host form).
bool isUnc(std::string_view path);

// The position of the last separator of `path`, or npos.
size_t lastSeparator(std::string_view path);
size_t lastSeparator(std::u16string_view path);

// The directory that holds `path`: its drive and everything up to its last separator,
// without that separator unless it is the only character ("C:\a\b" -> "C:\a",
// "C:\a" -> "C:", "a\b" -> "a"). Empty when there is none: for a path without a
// separator before its name ("a", "C:"), for one whose directory is the rooted "\" and
// for a directory part no shorter than the path itself.
std::u16string parent(std::u16string_view path);

// Calls `visit` with each non-empty component of `path`, in order; the drive part, when
// there is one, is a component like any other, so callers strip it first if it matters.
template <typename Char, typename Visit>
void forEachComponent(std::basic_string_view<Char> path, Visit visit) {
    size_t start = 0;
    while (start < path.size()) {
        size_t end = start;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        if (end > start)
            visit(path.substr(start, end - start));
        start = end + 1;
    }
}

// Appends the components of `path` to `out`, each preceded by `separator` unless `out`
// is empty or already ends with it, resolved lexically: empty components (repeated
// separators) and "." vanish, ".." takes away the component before it. A ".." with
// nothing before it is dropped when the path is `rooted` (the root is its own parent)
// and kept in a relative path, whose start is resolved elsewhere. A relative path that
// resolves to nothing becomes ".". A trailing separator is kept once. Answers the number
// of components appended.
size_t appendResolved(std::string_view path, char separator, bool rooted, std::string& out);

// The full path of `rest` on drive `letter`: "X:\" (upper case) and the components of
// `rest`, resolved as a rooted path and joined with backslashes.
std::string fullPath(char letter, std::string_view rest);

// `path` without trailing separators, except one that ends a drive root ("C:\") or that
// is all of the path.
std::string withoutTrailingSeparators(std::string path);

// A path taken apart at its drive.
struct DrivePath {
    char letter = 0;        // the drive letter in lower case; 0 for a path without a drive
    std::string_view rest;  // what follows the drive part
    bool rooted = false;    // whether `rest` starts with a separator
};

// Takes `path` apart at its drive; false for a path that names no file of the machine
// however it is mapped: a UNC path, or a drive part that is not a letter.
[[nodiscard]] bool splitDrive(std::string_view path, DrivePath& split);

}  // namespace host::windows_path

#include "common/path_utils.h"

#include <algorithm>

#include "host/text_encoding.h"
#include "host/windows_path.h"

namespace {

using host::windows_path::isSeparator;

template <typename Char>
size_t terminatedLength(const Char* text) {
    size_t length = 0;
    while (text[length] != Char(0)) {
        ++length;
    }
    return length;
}

// Puts a backslash after any non-empty directory and then folds runs into one: "a\" and "/b"
// become "a\\/b" and then "a\b". An empty relative part leaves the closing backslash, and one with
// a drive of its own is appended like any other text.
template <typename Char>
std::basic_string<Char> joined(std::basic_string_view<Char> directory,
                               std::basic_string_view<Char> relative) {
    std::basic_string<Char> text(directory);
    if (!text.empty()) {
        text += Char('\\');
    }
    text += relative;
    std::basic_string<Char> result;
    result.reserve(text.size());
    for (Char c : text) {
        // Slashes are turned before the comparison, so a mixed run such as "/\" folds too.
        if (c == Char('/')) {
            c = Char('\\');
        }
        if (c == Char('\\') && !result.empty() && result.back() == Char('\\')) {
            continue;
        }
        result += c;
    }
    return result;
}

template <typename Char>
BasicPathParts<std::basic_string<Char>> split(std::basic_string_view<Char> path) {
    BasicPathParts<std::basic_string<Char>> parts;
    parts.drive = host::windows_path::drivePart(path);
    path.remove_prefix(parts.drive.size());
    const size_t separator = host::windows_path::lastSeparator(path);
    const size_t nameStart = separator == path.npos ? 0 : separator + 1;
    parts.directory = path.substr(0, std::min(nameStart, kMaxPathPart));
    auto last = path.substr(nameStart);
    size_t dot = last.rfind(Char('.'));
    if (dot == last.npos) {
        dot = last.size();
    }
    parts.name = last.substr(0, std::min(dot, kMaxPathPart));
    parts.extension = last.substr(dot, kMaxPathPart);
    return parts;
}

// Adds only the punctuation that is missing: "C" and "C:" both give "C:", and "txt" and ".txt"
// both give ".txt". A directory ending in either kind of separator gets no other.
template <typename Char>
std::basic_string<Char> make(std::basic_string_view<Char> drive,
                             std::basic_string_view<Char> directory,
                             std::basic_string_view<Char> name,
                             std::basic_string_view<Char> extension) {
    std::basic_string<Char> path;
    if (!drive.empty()) {
        path += drive[0];
        path += Char(':');
    }
    if (!directory.empty()) {
        path += directory;
        if (!isSeparator(directory.back())) {
            path += Char('\\');
        }
    }
    path += name;
    if (!extension.empty()) {
        if (extension[0] != Char('.')) {
            path += Char('.');
        }
        path += extension;
    }
    if (path.size() > kMaxPath) {
        // The cut takes the end of the path, so the extension is lost first.
        path.resize(kMaxPath);
    }
    return path;
}

template <typename Char>
Char* backslashes(Char* path) {
    if (path != nullptr) {
        // Replaces unit for unit, so the length and the terminator stay and the caller's buffer
        // always suffices.
        std::replace(path, path + terminatedLength(path), Char('/'), Char('\\'));
    }
    return path;
}

}  // namespace

std::optional<std::u16string> joinPath(std::u16string_view directory, std::u16string_view relative,
                                       size_t size) {
    std::u16string result = joined(directory, relative);
    // The size includes the terminator: 9 units need a size of at least 10.
    if (result.size() + 1 > size) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> joinPath(std::string_view directory, std::string_view relative,
                                    size_t size) {
    // Joined as wide text, like every narrow path operation, and checked in both forms:
    // the narrow text is never shorter than the wide one.
    auto wide = joinPath(host::ansiToWide(directory), host::ansiToWide(relative), size);
    if (!wide) {
        return std::nullopt;
    }
    std::string result = host::wideToAnsi(*wide);
    // A text can pass the wide check and fail here: an accented letter may be one wide unit but
    // two bytes in UTF-8.
    if (result.size() + 1 > size) {
        return std::nullopt;
    }
    return result;
}

char16_t* joinPath(char16_t* directory, const char16_t* relative, size_t size) {
    if (directory == nullptr || relative == nullptr) {
        return nullptr;
    }
    // The result is built apart from the buffer, so a failure leaves `directory` unchanged and
    // `relative` may point into it.
    auto result = joinPath(std::u16string_view(directory), std::u16string_view(relative), size);
    if (!result) {
        return nullptr;
    }
    // The extra unit is the terminator. `size` must not exceed the room in `directory`, as it is
    // the only bound on this copy.
    std::copy(result->c_str(), result->c_str() + result->size() + 1, directory);
    return directory;
}

char* joinPath(char* directory, const char* relative, size_t size) {
    if (directory == nullptr || relative == nullptr) {
        return nullptr;
    }
    // Here `size` counts bytes, and the buffer is again written only after the join has succeeded.
    auto result = joinPath(std::string_view(directory), std::string_view(relative), size);
    if (!result) {
        return nullptr;
    }
    std::copy(result->c_str(), result->c_str() + result->size() + 1, directory);
    return directory;
}

PathParts splitPath(std::string_view path) {
    return split(path);
}

WidePathParts splitPath(std::u16string_view path) {
    return split(path);
}

std::string makePath(std::string_view drive, std::string_view directory, std::string_view name,
                     std::string_view extension) {
    return make(drive, directory, name, extension);
}

std::u16string makePath(std::u16string_view drive, std::u16string_view directory,
                        std::u16string_view name, std::u16string_view extension) {
    return make(drive, directory, name, extension);
}

std::string makePath(const PathParts& parts) {
    return makePath(parts.drive, parts.directory, parts.name, parts.extension);
}

std::u16string makePath(const WidePathParts& parts) {
    return makePath(parts.drive, parts.directory, parts.name, parts.extension);
}

char* toBackslashes(char* path) {
    return backslashes(path);
}

char16_t* toBackslashes(char16_t* path) {
    return backslashes(path);
}

void toBackslashes(std::string& path) {
    // Covers the whole string by its size, even past an embedded zero.
    std::replace(path.begin(), path.end(), '/', '\\');
}

void toBackslashes(std::u16string& path) {
    std::replace(path.begin(), path.end(), u'/', u'\\');
}

void toBackslashes(NarrowString& path) {
    if (path.textOrNull() != nullptr)
        backslashes(path.textOrNull());
}

void toBackslashes(WideString& path) {
    if (path.textOrNull() != nullptr)
        backslashes(path.textOrNull());
}

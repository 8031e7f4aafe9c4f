#include "host/windows_path.h"

#include <vector>

namespace host::windows_path {
namespace {

template <typename Char>
std::basic_string_view<Char> driveOf(std::basic_string_view<Char> path) {
    return path.size() >= 2 && path[1] == Char(':') ? path.substr(0, 2)
                                                    : std::basic_string_view<Char>();
}

template <typename Char>
Char letterOf(std::basic_string_view<Char> path) {
    const std::basic_string_view<Char> drive = driveOf(path);
    return !drive.empty() && isLetter(drive[0]) ? drive[0] : Char(0);
}

template <typename Char>
size_t lastSeparatorOf(std::basic_string_view<Char> path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (isSeparator(path[i - 1]))
            return i - 1;
    }
    return std::basic_string_view<Char>::npos;
}

// Whether no component of `path` is "." or "..": then it resolves to its names in order.
bool plainComponents(std::string_view path) {
    bool plain = true;
    forEachComponent(path, [&](std::string_view component) {
        plain = plain && component != "." && component != "..";
    });
    return plain;
}

void appendComponent(std::string_view component, char separator, std::string& out) {
    if (!out.empty() && out.back() != separator)
        out += separator;
    out.append(component);
}

}  // namespace

std::string_view drivePart(std::string_view path) {
    return driveOf(path);
}

std::u16string_view drivePart(std::u16string_view path) {
    return driveOf(path);
}

char driveLetter(std::string_view path) {
    return letterOf(path);
}

char16_t driveLetter(std::u16string_view path) {
    return letterOf(path);
}

std::u16string driveRoot(std::u16string_view path) {
    const char16_t letter = driveLetter(path);
    if (letter == 0)
        return {};
    return {upperLetter(letter), u':', u'\\'};
}

bool isDriveRoot(std::u16string_view path) {
    return path.size() == 3 && driveLetter(path) != 0 && isSeparator(path[2]);
}

bool isUnc(std::string_view path) {
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

size_t lastSeparator(std::string_view path) {
    return lastSeparatorOf(path);
}

size_t lastSeparator(std::u16string_view path) {
    return lastSeparatorOf(path);
}

std::u16string parent(std::u16string_view path) {
    const size_t drive = drivePart(path).size();
    const size_t separator = lastSeparator(path.substr(drive));
    std::u16string directory(
        path.substr(0, separator == std::u16string_view::npos ? drive : drive + separator + 1));
    if (directory.size() > 1 && isSeparator(directory.back()))
        directory.pop_back();
    const bool rootedRoot = directory.size() == 1 && isSeparator(directory[0]);
    if (rootedRoot || directory.size() >= path.size())
        return {};
    return directory;
}

size_t appendResolved(std::string_view path, char separator, bool rooted, std::string& out) {
    if (plainComponents(path)) {
        // The common case, without the list the resolution below needs.
        out.reserve(out.size() + path.size() + 1);
        size_t count = 0;
        forEachComponent(path, [&](std::string_view component) {
            appendComponent(component, separator, out);
            ++count;
        });
        if (count > 0 && isSeparator(path.back()))
            out += separator;
        return count;
    }
    std::vector<std::string_view> components;
    size_t kept = 0;  // leading ".." of a relative path, which nothing can take away
    forEachComponent(path, [&](std::string_view component) {
        if (component == "..") {
            if (components.size() > kept) {
                components.pop_back();
            } else if (!rooted) {
                components.push_back(component);
                ++kept;
            }
        } else if (component != ".") {
            components.push_back(component);
        }
    });
    // Not plain, so the path has a component: a relative one that resolves to nothing is
    // its own directory.
    if (components.empty() && !rooted)
        components.push_back(".");
    for (const std::string_view component : components)
        appendComponent(component, separator, out);
    if (!components.empty() && isSeparator(path.back()))
        out += separator;
    return components.size();
}

std::string fullPath(char letter, std::string_view rest) {
    std::string out{upperLetter(letter), ':', '\\'};
    appendResolved(rest, '\\', true, out);
    return out;
}

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && isSeparator(path.back()) && path[path.size() - 2] != ':')
        path.pop_back();
    return path;
}

bool splitDrive(std::string_view path, DrivePath& split) {
    if (isUnc(path))
        return false;
    const std::string_view drive = drivePart(path);
    if (!drive.empty() && !isLetter(drive[0]))
        return false;
    split.letter = lowerLetter(drive.empty() ? '\0' : drive[0]);
    split.rest = path.substr(drive.size());
    split.rooted = !split.rest.empty() && isSeparator(split.rest[0]);
    return true;
}

}  // namespace host::windows_path

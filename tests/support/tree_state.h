// Test support: the state of a machine's files that tests compare, before and after an
// operation. POSIX only (it reads modes with lstat).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_root.h"

namespace test_support {

// What tests compare a machine by: every entry below each of `tops` (host paths below
// `root`, such as "drive_c") but the `skipped` names, keyed by its path relative to
// `root`: its mode and, for a file, its content.
inline std::map<std::string, std::string> treeState(const std::string& root,
                                                    const std::vector<std::string>& tops,
                                                    const std::set<std::string>& skipped) {
    std::map<std::string, std::string> state;
    for (const std::string& top : tops) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/" + top)) {
            const std::string name = std::filesystem::relative(entry.path(), root).string();
            if (skipped.count(name) != 0)
                continue;
            struct stat status {};
            EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0) << name;
            std::string value = std::to_string(status.st_mode);
            if (entry.is_regular_file())
                value += ":" + readHostFile(entry.path().string());
            state[name] = value;
        }
    }
    return state;
}

// The history file of the package changes at the host path `path` ("" when there is
// none) with the time of each entry left out (its second field), the rest as written:
// what stays the same from one run of the same commands to the next.
inline std::string historyWithoutTimes(const std::string& path) {
    if (!std::filesystem::exists(path))
        return "";
    const std::string text = readHostFile(path);
    std::string kept;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        kept += (second == std::string::npos ? line : line.substr(0, first) + line.substr(second)) +
                "\n";
    }
    return kept;
}

}  // namespace test_support

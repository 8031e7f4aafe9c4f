// Test support: golden files, the checked-in bytes that a writer's output must equal.
//
// expectGolden("name", bytes) compares `bytes` with tests/golden/name byte for byte. On a
// mismatch the failure names the file, both sizes and the first line that differs, in both
// versions, with anything outside printable ASCII escaped, so that a changed escape,
// encoding or line end is plain to see.
//
// With VXQKRT_UPDATE_GOLDEN=1 in the environment a mismatch writes `bytes` to the golden
// file instead, and the test still fails: a new golden file is read by eye and checked in
// by hand, never taken on trust.
//
// Thread safety: for single-threaded test bodies.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_root.h"

namespace test_support {

// The host path of golden file `name`. Under Wine the tree is on drive Z:.
inline std::string goldenPath(const std::string& name) {
    std::string directory = VXQKRT_GOLDEN_DIR;
#ifdef _WIN32
    if (!directory.empty() && directory[0] == '/')
        directory = "Z:" + directory;
#endif
    return directory + "/" + name;
}

// The lines of `bytes` for a failure message, each with its line end: UTF-16LE text
// after a byte order mark as units (anything outside printable ASCII as \uNNNN), any other
// text as bytes (\xNN).
inline std::vector<std::string> visibleLines(const std::string& bytes) {
    const bool wide = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
    std::vector<std::string> lines(1);
    auto add = [&](unsigned unit) {
        if (unit >= 0x20 && unit < 0x7F && unit != '\\') {
            lines.back() += static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, wide ? "\\u%04X" : "\\x%02X", unit);
            lines.back() += escaped;
        }
        if (unit == '\n')
            lines.emplace_back();
    };
    if (wide) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const unsigned low = static_cast<unsigned char>(bytes[i]);
            const unsigned high = static_cast<unsigned char>(bytes[i + 1]);
            add(low | high << 8);
        }
    } else {
        for (char byte : bytes)
            add(static_cast<unsigned char>(byte));
    }
    return lines;
}

// The first line in which `expected` and `actual` differ, both versions of it.
inline std::string firstDifference(const std::string& expected, const std::string& actual) {
    const std::vector<std::string> want = visibleLines(expected);
    const std::vector<std::string> got = visibleLines(actual);
    size_t line = 0;
    while (line < want.size() && line < got.size() && want[line] == got[line])
        ++line;
    auto shown = [line](const std::vector<std::string>& lines) {
        return line < lines.size() ? "\"" + lines[line] + "\"" : std::string("(no such line)");
    };
    return "first difference in line " + std::to_string(line + 1) + "\n  expected: " + shown(want) +
           "\n  actual:   " + shown(got);
}

inline void expectGolden(const std::string& name, const std::string& actual) {
    const std::string path = goldenPath(name);
    const bool present = std::ifstream(path, std::ios::binary).good();
    const std::string expected = readHostFile(path);
    if (present && actual == expected)
        return;
    const char* update = ::getenv("VXQKRT_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        writeHostFile(path, actual);
        ADD_FAILURE() << "golden file " << path << " written anew (" << actual.size()
                      << " bytes): read it, then run the test again";
        return;
    }
    if (!present) {
        ADD_FAILURE() << "golden file " << path << " is missing"
                      << " (VXQKRT_UPDATE_GOLDEN=1 writes it from the output)";
        return;
    }
    ADD_FAILURE() << "output differs from golden file " << path << " (" << expected.size()
                  << " bytes expected, " << actual.size() << " written); "
                  << firstDifference(expected, actual)
                  << "\n  (VXQKRT_UPDATE_GOLDEN=1 writes the new output to the file)";
}

}  // namespace test_support

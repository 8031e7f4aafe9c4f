// Fuzzing support: a throwaway emulated machine for the fuzzing process, and helpers that
// put an input where the program would find it.
//
// The machine lives in a fresh directory under /tmp, named by VXQKRT_ROOT (TMP points
// into it too), and is removed when the process exits normally. Targets write their
// inputs there and nowhere else.
// Thread safety: for the fuzzing thread; machineRoot is made once, on first use.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The host directory of the emulated machine. Makes it on first use, sets VXQKRT_ROOT,
// TMP and TMPDIR to it and removes WINDIR and VXQKRT_KEYS, so that every run sees the
// same machine whatever the calling environment says.
inline const std::string& machineRoot() {
    // Never destroyed: the clean-up at exit still needs it.
    static const std::string& root = *[] {
        char pattern[] = "/tmp/vxqkrt-fuzz.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        const std::string made = pattern;
        std::filesystem::create_directories(made + "/tmp");
        std::filesystem::create_directories(made + "/drive_c/WINDOWS");
        ::setenv("VXQKRT_ROOT", made.c_str(), 1);
        ::setenv("TMP", (made + "/tmp").c_str(), 1);
        ::setenv("TMPDIR", (made + "/tmp").c_str(), 1);
        ::unsetenv("WINDIR");
        ::unsetenv("VXQKRT_KEYS");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(machineRoot(), ignored);
        });
        return new std::string(made);
    }();
    return root;
}

// The host path of `name` inside the machine's directory.
inline std::string hostPath(const std::string& name) {
    return machineRoot() + "/" + name;
}

// The Windows path of a host path: drive Z: is the host's root.
inline std::string windowsPath(const std::string& host) {
    std::string path = "Z:" + host;
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

inline std::u16string wide(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Writes `bytes` to the host file `path`, replacing what was there.
inline void writeHostFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view asText(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Cuts `input` at every occurrence of `separator`; the pieces in order (at least one).
inline std::vector<std::string_view> splitInput(std::string_view input,
                                                std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t at = input.find(separator);
        pieces.push_back(input.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        input.remove_prefix(at + separator.size());
    }
}

// Empties the directory of temporary files between inputs.
inline void clearTemporaryFiles() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(hostPath("tmp"), ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace fuzz

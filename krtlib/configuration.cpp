/*
 * Builds paths in the Windows directory and works out which platform the program runs on.
 * platformString turns the system's version information into a dash-joined text, the HostConfig
 * constructor splits that text and records in its status whether both steps worked, and
 * platformMatches splits a pattern the same way and compares it with the host part by part.
 */
#include "krtlib/configuration.h"

#include <optional>
#include <string>
#include <string_view>

#include "common/path_utils.h"
#include "host/paths.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/compare_versions.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"

namespace {

// Only dashes separate parts, so the dot in the version adds none: "win-nt-5.0-i386" splits into
// win, nt, 5.0 and i386.
constexpr int kPlatformParts = 4;

bool isAnyPart(std::u16string_view part) {
    return part == u"*";
}

}  // namespace

int configPathUnlogged(const char16_t* fileName, WideString& path) {
    if (fileName == nullptr)
        return KRT_ERR_INTERNAL;
    // The directory must fit the 260-character buffer the system answers into; an
    // empty answer is the system's failure.
    const std::u16string directory = host::windowsDirectory();
    if (directory.empty() || directory.size() > kMaxPath)
        return KRT_ERR_INTERNAL;
    std::optional<std::u16string> joined = joinPath(directory, fileName, kMaxPath + 1);
    if (!joined)
        return KRT_ERR_INTERNAL;
    toBackslashes(*joined);
    // The output is assigned last, so the failures above leave it as it was.
    if (path.assign(std::u16string_view(*joined)) != 0)
        return KRT_ERR_INTERNAL;
    return KRT_ERR_OK;
}

int configPath(const char16_t* fileName, WideString& path) {
    const int code = configPathUnlogged(fileName, path);
    if (code != KRT_ERR_OK)
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
    return code;
}

int platformString(WideString& text) {
    host::VersionInfo info;
    if (!host::versionInfo(info))
        return KRT_ERR_UNSUPPORTED;
    std::u16string platform = u"win-";
    if (info.platformId == 1) {
        // Minor version 0 gives "9x-95" and any other gives "9x-98", so 4.10 becomes
        // "win-9x-98-i386".
        platform += info.minor == 0 ? u"9x-95" : u"9x-98";
    } else if (info.platformId == 2) {
        platform += u"nt-";
        platform += host::ansiToWide(std::to_string(info.major) + "." + std::to_string(info.minor));
    } else {
        return KRT_ERR_UNSUPPORTED;
    }
    platform += u"-i386";
    return text.assign(std::u16string_view(platform)) == 0 ? KRT_ERR_OK : KRT_ERR_MEMORY;
}

// The status starts as a failure and changes only on the last line, so each early return leaves
// platformText and part answering null.
HostConfig::HostConfig() : status_(KRT_ERR_INTERNAL) {
    WideString text;
    if (platformString(text) != KRT_ERR_OK) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return;
    }
    if (parts_.split(text.text(), u"-") != StatusCode::Ok || parts_.count() != kPlatformParts) {
        LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
        return;
    }
    text_ = std::move(text);
    status_ = KRT_ERR_OK;
}

const char16_t* HostConfig::platformText() const {
    return status_ == KRT_ERR_OK ? text_.text() : nullptr;
}

const char16_t* HostConfig::part(int index) const {
    return status_ == KRT_ERR_OK ? parts_.get(index) : nullptr;
}

const HostConfig& HostConfig::instance() {
    // C++ initialises a local static once, even when several threads arrive together.
    static const HostConfig host;
    return host;
}

int platformMatches(const char16_t* pattern) {
    return platformMatches(pattern, HostConfig::instance());
}

int platformMatches(const char16_t* pattern, const HostConfig& host) {
    if (pattern == nullptr || host.status() != KRT_ERR_OK)
        return 0;
    WideSplitStringList parts;
    if (parts.split(pattern, u"-") != StatusCode::Ok || parts.count() != kPlatformParts)
        return 0;
    // With the pattern "win-nt-4+.0-i386" and the host "win-nt-5.0-i386", 4+.0 and 5.0 compare as
    // 0 and the other parts are equal, so the result is 1. The first part that differs ends the
    // loop with 0.
    for (int i = 0; i < kPlatformParts; ++i) {
        const char16_t* wanted = parts.get(i);
        const char16_t* actual = host.part(i);
        if (wanted == nullptr || actual == nullptr)
            return 0;
        if (isAnyPart(wanted) || isAnyPart(actual))
            continue;
        // The version is the one part compared as a version, so "+" can widen it.
        const bool same = i == 2 ? CompareVersions(wanted, actual) == 0
                                 : std::u16string_view(wanted) == std::u16string_view(actual);
        if (!same)
            return 0;
    }
    return 1;
}

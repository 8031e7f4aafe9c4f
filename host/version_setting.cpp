// The version a test or a user sets in $VXQKRT_WINVER, read the same on every host.
#include "host/version_setting.h"

#include <string_view>

namespace host {
namespace {

// Reads a decimal number at the front of `text` and removes it; false when there is none
// or it does not fit.
bool takeNumber(std::string_view& text, unsigned& value) {
    size_t length = 0;
    unsigned long long number = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        number = number * 10 + static_cast<unsigned>(text[length] - '0');
        if (number > 0xFFFFFFFFull) {
            return false;
        }
        ++length;
    }
    if (length == 0) {
        return false;
    }
    value = static_cast<unsigned>(number);
    text.remove_prefix(length);
    return true;
}

// "nt-X.Y" with decimal numbers X and Y.
bool parseNtVersion(std::string_view text, VersionInfo& info) {
    constexpr std::string_view kPrefix = "nt-";
    if (text.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    text.remove_prefix(kPrefix.size());
    unsigned major = 0;
    unsigned minor = 0;
    if (!takeNumber(text, major) || text.empty() || text[0] != '.') {
        return false;
    }
    text.remove_prefix(1);
    if (!takeNumber(text, minor) || !text.empty()) {
        return false;
    }
    info = VersionInfo{2, major, minor};
    return true;
}

}  // namespace

bool versionFromSetting(VersionInfo& info) {
    const auto setting = environmentVariable("VXQKRT_WINVER");
    if (!setting || setting->empty()) {
        return false;
    }
    static const struct {
        std::string_view name;
        unsigned major;
        unsigned minor;
    } k9xReleases[] = {{"9x-95", 4, 0}, {"9x-98", 4, 10}, {"9x-me", 4, 90}};
    for (const auto& release : k9xReleases) {
        if (*setting == release.name) {
            info = VersionInfo{1, release.major, release.minor};
            return true;
        }
    }
    if (!parseNtVersion(*setting, info)) {
        info = VersionInfo{0, 0, 0};
    }
    return true;
}

}  // namespace host

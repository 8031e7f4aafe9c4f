// Where the package manager keeps its files, and the platform it runs on.
//
// The system's own files (database, private registry, log, operation lock) live in the
// Windows directory; configPath names them there. The platform text ("win-nt-5.0-i386")
// describes the host to package headers and the selection, which match their platform
// patterns against it with platformMatches.
//
// Thread safety: all functions may be called from any thread. HostConfig::instance() is
// built once, on first use, and never changes afterwards.
#pragma once

#include "common/object.h"
#include "common/string_list.h"
#include "common/wide_string.h"

// The Windows directory, a backslash and `fileName` ("/" turned into "\").
// Success: 0 with the path in `path`. Failure (no Windows directory, a path longer than
// 259 characters, a null name, no memory): KRT_ERR_INTERNAL, logged as
// "KRT_ERR_INTERNAL\n", with `path` unchanged.
[[nodiscard]] int configPath(const char16_t* fileName, WideString& path);

// configPath without the log line on failure, for the diagnostic log itself, whose own
// failure must not write to the log again.
[[nodiscard]] int configPathUnlogged(const char16_t* fileName, WideString& path);

// The platform text of the host: "win", the line ("9x" or "nt"), the version ("95" and
// "98" on the 9x line, major.minor on NT) and "i386", joined with "-".
// Success: 0 with the text. Failure (no version information, an unknown platform):
// KRT_ERR_UNSUPPORTED with `text` unchanged; no memory: KRT_ERR_MEMORY.
[[nodiscard]] int platformString(WideString& text);

// The platform of the host, split into its four parts.
class HostConfig : public Object {
  public:
    // Reads the platform of the host as it is now. When the text cannot be built or does
    // not have exactly four parts, logs "KRT_ERR_INTERNAL\n" and sets status 31.
    HostConfig();
    HostConfig(const HostConfig&) = delete;
    HostConfig& operator=(const HostConfig&) = delete;

    // KRT_ERR_OK, or KRT_ERR_INTERNAL when the platform is unknown.
    [[nodiscard]] int status() const { return status_; }
    // The platform text while the status is 0, else null.
    [[nodiscard]] const char16_t* platformText() const;
    // Part `index` (0: family, 1: line, 2: version, 3: processor) while the status is 0;
    // null otherwise or out of range.
    [[nodiscard]] const char16_t* part(int index) const;

    // The process-wide platform, built on first use.
    static const HostConfig& instance();

  private:
    int status_;
    WideString text_;
    WideSplitStringList parts_;
};

// 1 when `pattern` ("family-line-version-processor") matches the process-wide host,
// else 0. See the two-argument form.
[[nodiscard]] int platformMatches(const char16_t* pattern);

// 1 when `pattern` matches `host`, else 0. Each of the four parts matches when either
// side is "*"; otherwise family, line and processor must be equal (case-sensitive) and
// the versions must compare as equal or compatible (CompareVersions, so "4+.0" takes
// 4.0 and later). A null pattern, one without exactly four parts, or a host whose
// status is not 0 never matches.
[[nodiscard]] int platformMatches(const char16_t* pattern, const HostConfig& host);

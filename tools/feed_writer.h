// Writing a feed's index: "vxqfeed.xml" in the feed's directory, listing the package files
// directly in that directory (krtlib/feed_index.h) and signed with the maker's key.
//
// Each "*.pkg" file, in byte order of the names, gives one entry: the elements of its
// header the index keeps, its size and the SHA-256 of the whole file. The index's version
// is one above that of the index it replaces (1 when there is none) unless it is given;
// the signature of the old index is not checked, that is the host's part. The new index
// is written beside the old one and renamed over it. Paths are the build host's own.
//
// Thread safety: the functions share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct FeedOptions {
    std::string directory;
    std::string keyPath;  // the signing key's PEM file, DSA or Ed25519
    std::string keyId;
    int64_t now = 0;                  // seconds since 1970 UTC
    int64_t expiresIn = 7 * 86400;    // seconds after `now`; may be negative
    std::optional<uint64_t> version;  // else one above the index replaced
};

struct FeedSummary {
    uint64_t version = 0;
    size_t packages = 0;
    int64_t expires = 0;  // seconds since 1970 UTC
};

// Writes the index of the feed in `options.directory`. Success: true with what was written
// in `summary`. Failure (a package whose header does not read or whose name an index
// cannot hold, an old index that does not read while no version is given, an expiry
// outside the years 1 to 9999, an unusable key, a write error): false with a message in
// `error`, and the old index as it was.
[[nodiscard]] bool writeFeed(const FeedOptions& options, FeedSummary& summary, std::string& error);

// Reads a span of time: an integer, optionally negative, and a unit "s", "m", "h" or
// "d" ("7d", "12h", "-1d"), as seconds. Nothing for another text or a span of more than
// 10^12 units.
[[nodiscard]] std::optional<int64_t> parseSpan(const std::string& text);

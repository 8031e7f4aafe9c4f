// FeedIndex: the signed index of a feed, "vxqfeed.xml", which lists the package files a
// feed offers; how it is written, read and trusted.
//
// A feed is a directory (served over http(s), or local) of package files and the index.
// The index is signed as a package file is (signatures.h: the first line carries the
// DSASIG or EDSIG signature of every byte after it). Its content:
//
//   <KRTFeed>
//     <Version>N</Version>                 an integer (1 to 2^63-1) that only grows
//     <Expires>YYYY-MM-DDTHH:MM:SSZ</Expires>  UTC; the index is refused after it
//     <Packages>
//       <Package>
//         <Name>, <Version>, <Description>, <Dependencies>, <Languages>, <Platforms>
//                                          copied from the package file's header as it
//                                          has them (absent ones stay absent)
//         <File>NAME</File>                the file's name relative to the index: one or
//                                          more components joined by "/", none empty,
//                                          "." or "..", no "\", ":" or control byte
//         <Size>BYTES</Size>               the package file's size
//         <SHA256>64 hex</SHA256>          the SHA-256 of the whole package file
//       </Package> ...
//     </Packages>
//   </KRTFeed>
//
// laid out as the project's XML writer writes it (tabs, one element or text a line).
// Element names match ignoring case, as in every document of the system; other elements
// are passed over, so that a later writer may add some.
//
// Trust: an index is accepted only when its signature passes with the trusted keys and
// the signature policy of vxqkrtd.ini (as a package file's would), it has not expired,
// and its version is not lower than the highest version this host has accepted for the
// feed; an equal version must be exactly the accepted bytes. The bytes checked are the
// bytes parsed: the file is read once.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xml_node.h"
#include "host/file_system.h"

// One package file a feed offers.
struct FeedEntry {
    // A KRTHeader element holding what the index copied from the package's header (Name,
    // Version, Description, Dependencies, Languages, Platforms), so that PackageHeader's
    // readers answer for the entry as for the package.
    std::unique_ptr<XmlNode> header;
    std::u16string file;  // relative to the index, "/"-separated
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits

    FeedEntry() = default;
    FeedEntry(const FeedEntry& other);
    FeedEntry& operator=(const FeedEntry& other);
    FeedEntry(FeedEntry&&) = default;
    FeedEntry& operator=(FeedEntry&&) = default;
};

struct FeedIndex {
    uint64_t version = 0;
    int64_t expires = 0;  // seconds since 1970-01-01 UTC
    std::vector<FeedEntry> entries;
};

// The header element an entry keeps of a package's header element `packageHeader`: a new
// KRTHeader element with copies of the first element of each of Name, Version,
// Description, Dependencies, Languages and Platforms it has, in that order. Null when
// memory runs out.
[[nodiscard]] std::unique_ptr<XmlNode> FeedEntryHeader(const XmlNode* packageHeader);

// Reads the content of an index (the bytes after its signature line). The index, or
// nothing with the reason in `why` (an element missing or doubled, a version, time, size
// or sum that does not read, a file name outside the grammar above, an entry without a
// Name or Version).
[[nodiscard]] std::optional<FeedIndex> ParseFeedIndex(std::string_view content, std::string& why);

// The content of `index` as the writer lays it out (what vxqpkg signs), each header as
// FeedEntryHeader keeps it. Empty when memory runs out.
// ParseFeedIndex reads it back as `index` when its expiry lies in the years 1 to 9999
// and its entries are as ParseFeedIndex makes them.
[[nodiscard]] std::string WriteFeedIndex(const FeedIndex& index);

// What the check of a downloaded index found.
enum class FeedTrust {
    Accepted,
    Unreadable,    // the file could not be read, or is larger than kMaxFeedIndexBytes
    BadSignature,  // no signature line, an unknown, expired or revoked key, or one that
                   // does not verify, or a form the policy refuses
    Malformed,     // the signed content is not an index
    Expired,       // its Expires has passed
    Rollback,      // its version is lower than the one accepted before
    Replayed,      // its version equals the one accepted before, with other bytes
};

// The largest index file read.
inline constexpr uint64_t kMaxFeedIndexBytes = 64u << 20;

struct FeedCheck {
    FeedTrust trust = FeedTrust::Unreadable;
    std::string reason;              // for the log: which check failed, and why
    std::optional<FeedIndex> index;  // when Accepted
    std::string sha256;              // of the whole file, when it was read
    std::string bytes;               // the whole file as checked, when Accepted
};

// Checks the signed index file at `path` (a Windows or host path) for a feed whose highest
// accepted version is `acceptedVersion` (0: none yet) with the SHA-256 `acceptedSha256`
// of its whole file, at the time `now` (seconds since 1970 UTC).
[[nodiscard]] FeedCheck CheckFeedIndex(const char* path, uint64_t acceptedVersion,
                                       const std::string& acceptedSha256, int64_t now);

// The time `seconds` (since 1970 UTC) as "YYYY-MM-DDTHH:MM:SSZ"; empty outside the years 1
// to 9999, which that form cannot hold.
[[nodiscard]] std::string FeedTimeText(int64_t seconds);

// Reads a time of exactly the form "YYYY-MM-DDTHH:MM:SSZ": a day of the Gregorian calendar
// (years 1 to 9999) and a time of day up to 23:59:59, in UTC. Seconds since 1970, or
// nothing.
[[nodiscard]] std::optional<int64_t> ParseFeedTime(std::u16string_view text);

// Reads an index version: decimal digits without a sign or a leading zero, 1 to 2^63-1.
[[nodiscard]] std::optional<uint64_t> ParseFeedVersion(std::u16string_view text);

// Whether `name` is a file name an index may hold (File above).
[[nodiscard]] bool IsFeedFileName(std::u16string_view name);

// Reads `file` from its position to its end into `bytes`. 0; EFBIG when it holds more than
// kMaxFeedIndexBytes; ENOMEM; or the read's error number.
[[nodiscard]] int ReadFeedIndexFile(host::File& file, std::string& bytes);

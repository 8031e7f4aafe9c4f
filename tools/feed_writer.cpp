/*
 * Builds a signed index of a directory's package files. writeFeed settles the expiry, the file
 * names and the version, reads each package into an entry, turns the whole into text and has that
 * text signed by signatureLine. The old index is replaced last, so a failure in an earlier step
 * leaves it untouched. A single unusable package fails the whole run instead of being dropped from
 * the list. The helpers return false with a message in `error`, which is passed up unchanged.
 */
#include "tools/feed_writer.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "common/lower_case.h"
#include "common/sha256_digest.h"
#include "host/file_replacement.h"
#include "host/text_encoding.h"
#include "krtlib/feed_index.h"
#include "krtlib/package_header.h"
#include "tools/file_signer.h"
#include "tools/tool_files.h"

namespace {

constexpr char kIndexName[] = "vxqfeed.xml";
constexpr std::string_view kPackageSuffix = ".pkg";
constexpr size_t kReadSize = 64 * 1024;
// Twelve digits keep parseSpan's arithmetic within int64_t: the largest span, 999999999999 days,
// is about 8.6 * 10^16 seconds, while the type holds about 9.2 * 10^18. The limit also means
// std::stoll cannot go out of range.
constexpr size_t kMaxSpanDigits = 12;

bool failWith(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

// The names of the package files directly in `directory`, in byte order.
bool packageNames(const std::string& directory, std::vector<std::string>& names,
                  std::string& error) {
    std::vector<std::string> all;
    if (int rc = host::fileSystem().listDirectory(directory, all); rc != 0)
        return failWith(error, "cannot read the directory '" + directory + "': " + errorText(rc));
    for (const std::string& name : all) {
        host::FileStatus status;
        // The length must exceed the suffix, so a file named just ".pkg" is not listed; the test
        // also keeps the subtraction from wrapping for shorter names. The match is case-sensitive.
        // Directories, and names whose status cannot be had, are passed over without an error.
        if (name.size() > kPackageSuffix.size() &&
            std::string_view(name).substr(name.size() - kPackageSuffix.size()) == kPackageSuffix &&
            host::fileSystem().stat(directory + "/" + name, status) == 0 && status.isRegular())
            names.push_back(name);
    }
    // Sorting makes the order of entries independent of the order in which the file system lists
    // them.
    std::sort(names.begin(), names.end());
    return true;
}

// The size and SHA-256 of the rest of `file`.
bool sumFile(host::File& file, const std::string& path, FeedEntry& entry, std::string& error) {
    // Reads in pieces, so memory use does not grow with the package. The size is added onto
    // entry.size and counts the bytes actually hashed, so size and digest describe the same data;
    // the entry must come in with size 0.
    Sha256Digest digest;
    std::vector<char> piece(kReadSize);
    for (;;) {
        size_t got = 0;
        if (int rc = file.read(piece.data(), piece.size(), got); rc != 0)
            return failWith(error, "cannot read '" + path + "': " + errorText(rc));
        if (got == 0)
            break;
        digest.update(piece.data(), static_cast<std::ptrdiff_t>(got));
        entry.size += got;
    }
    entry.sha256 = std::string(digest.hexDigest().view());
    // An empty digest text is how a failed computation shows.
    return !entry.sha256.empty() || failWith(error, "cannot compute the SHA-256 of '" + path + "'");
}

// The entry of the package file `name` in `directory`.
bool readPackage(const std::string& directory, const std::string& name, FeedEntry& entry,
                 std::string& error) {
    const std::string path = directory + "/" + name;
    entry.file = host::ansiToWide(name);
    // The name is checked before the file is opened, so an unlistable name costs no hashing.
    if (!IsFeedFileName(entry.file))
        return failWith(error, "'" + path + "': an index cannot hold this file name");
    std::unique_ptr<host::File> file;
    if (!openForReading(path, file, error) || !sumFile(*file, path, entry, error))
        return false;
    // sumFile has read to the end of the file; the header is parsed from the beginning.
    if (int rc = file->seek(0, host::Whence::Begin, nullptr); rc != 0)
        return failWith(error, "cannot read '" + path + "': " + errorText(rc));
    PackageHeader header(*file);
    if (header.status() != 0 ||
        !equalIgnoringCase<char16_t>(XmlNode::Text(header.GetElement()), u"KRTHeader"))
        return failWith(error, "'" + path + "': the package header does not read");
    entry.header = FeedEntryHeader(header.GetElement());
    if (!entry.header)
        return failWith(error, "out of memory");
    // The entry must read back from the index as it goes in: ParseFeedIndex says what an
    // entry must hold (a Name and a Version, each a value).
    FeedIndex alone;
    // A trial index with just this entry is written and parsed back. A header that would make the
    // finished index unreadable is thus reported here, together with the path of the package that
    // caused it.
    alone.version = 1;
    alone.entries.push_back(entry);
    std::string why;
    if (!ParseFeedIndex(WriteFeedIndex(alone), why))
        return failWith(error, "'" + path + "': the header cannot be listed (" + why + ")");
    return true;
}

// The version of the index at `path` when it reads; 0 when there is none.
bool oldVersion(const std::string& path, uint64_t& version, std::string& error) {
    version = 0;
    std::unique_ptr<host::File> file;
    int rc = host::fileSystem().open(path, host::OpenMode::readOnly(), host::Share::DenyNone, file);
    // A missing index is no error: the version stays 0, and newVersion turns that into 1 for the
    // first index. Other open errors fall through to the message below.
    if (rc == ENOENT)
        return true;
    std::string bytes;
    if (rc == 0)
        rc = ReadFeedIndexFile(*file, bytes);
    if (rc != 0)
        return failWith(error, "cannot read '" + path + "': " + errorText(rc));
    // The content follows the signature line.
    const size_t lineEnd = bytes.find('\n');
    std::string why = "no signature line";
    std::optional<FeedIndex> index;
    // Parsing starts after the first line feed, since the signature line is not part of the XML.
    // Without a line feed nothing is parsed and `why` keeps its initial text.
    if (lineEnd != std::string::npos)
        index = ParseFeedIndex(std::string_view(bytes).substr(lineEnd + 1), why);
    if (!index)
        return failWith(error, "'" + path + "' does not read as an index (" + why +
                                   "); --version N replaces it");
    version = index->version;
    return true;
}

// The version the new index gets.
bool newVersion(const FeedOptions& options, const std::string& indexPath, uint64_t& version,
                std::string& error) {
    // A given version is taken as it is and the old index is not even opened, which is what lets
    // --version replace an index that does not parse.
    if (options.version) {
        version = *options.version;
        return true;
    }
    if (!oldVersion(indexPath, version, error))
        return false;
    // Versions end at INT64_MAX although the variable is unsigned, so the check comes before the
    // increment.
    if (version == static_cast<uint64_t>(INT64_MAX))
        return failWith(error, "'" + indexPath + "' has the highest version an index can have");
    ++version;
    return true;
}

// Writes the signed index in the place of the old one.
bool writeIndex(const FeedOptions& options, const std::string& indexPath,
                const std::string& content, std::string& error) {
    // Signing comes first, so an unusable key is noticed before any replacement is begun. The line
    // covers exactly the bytes of `content`; changing either write below without the other would
    // break the signature.
    std::string line;
    if (!signatureLine(options.keyPath, options.keyId, content, line, error))
        return false;
    host::FileReplacement replacement(host::Durability::File);
    int rc = replacement.beginHostPath(indexPath, 0666);
    if (rc == 0)
        rc = replacement.write(line);
    if (rc == 0)
        rc = replacement.write(content);
    // Only commit puts the new file in the place of the old. It is skipped once a write has
    // failed, and `rc` then still holds that first error.
    if (rc == 0)
        rc = replacement.commit();
    return rc == 0 || failWith(error, "cannot write '" + indexPath + "': " + errorText(rc));
}

}  // namespace

bool writeFeed(const FeedOptions& options, FeedSummary& summary, std::string& error) {
    const std::string indexPath = options.directory + "/" + kIndexName;
    FeedIndex index;
    index.expires = options.now + options.expiresIn;
    // FeedTimeText gives an empty text for a time it cannot express. Checking here avoids hashing
    // every package only to fail at the end.
    if (FeedTimeText(index.expires).empty())
        return failWith(error, "the expiry lies outside the years 1 to 9999");
    std::vector<std::string> names;
    if (!packageNames(options.directory, names, error) ||
        !newVersion(options, indexPath, index.version, error))
        return false;
    for (const std::string& name : names) {
        FeedEntry entry;
        if (!readPackage(options.directory, name, entry, error))
            return false;
        index.entries.push_back(std::move(entry));
    }
    const std::string content = WriteFeedIndex(index);
    if (content.empty())
        return failWith(error, "out of memory");
    if (!writeIndex(options, indexPath, content, error))
        return false;
    summary = FeedSummary{index.version, index.entries.size(), index.expires};
    return true;
}

std::optional<int64_t> parseSpan(const std::string& text) {
    // For "-1d" `start` is 1, the digits are "1" and the unit 'd', giving -1 * 86400 = -86400. The
    // size check demands at least one digit and a unit after the sign, so "d" and "-d" are
    // refused. A '+', a blank or a decimal point fails the digit test.
    const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() < start + 2)
        return std::nullopt;
    const std::string_view digits = std::string_view(text).substr(start, text.size() - start - 1);
    if (digits.size() > kMaxSpanDigits ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const char unit = text.back();
    const int64_t seconds = unit == 's'   ? 1
                            : unit == 'm' ? 60
                            : unit == 'h' ? 3600
                            : unit == 'd' ? 86400
                                          : 0;
    if (seconds == 0)
        return std::nullopt;
    const int64_t count = std::stoll(std::string(digits));
    return (start == 1 ? -count : count) * seconds;
}

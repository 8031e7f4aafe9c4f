#include "common/file_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "host/paths.h"
#include "host/system.h"
#include "host/text_encoding.h"

namespace {

// The wait between two attempts of an open refused by another holder.
constexpr uint32_t kRetryIntervalMs = 100;
// copyStream's chunk.
constexpr uint32_t kCopyChunk = 4096;
// How many numbers makeTempName tries before it gives up.
constexpr uint32_t kTempNameAttempts = 32767;
// How many names createTempFile tries when others beat it to them.
constexpr uint32_t kTempFileAttempts = 100;

// The length of the longest prefix of `text` of at most `limit` code units that does
// not end inside a character.
size_t fittingLength(std::string_view text, size_t limit) {
    return host::utf8PrefixLength(text, limit);
}

size_t fittingLength(std::u16string_view text, size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    // A low surrogate just past the cut means its high half would be left alone at the end, so the
    // cut moves back by one. A pair at indices 9 and 10 with limit 10 gives length 9.
    bool splitsPair = limit > 0 && text[limit] >= 0xDC00 && text[limit] <= 0xDFFF;
    return splitsPair ? limit - 1 : limit;
}

// The path as the open functions use it: cut at kMaxPath, slashes turned.
template <typename Char>
std::basic_string<Char> normalizedPath(std::basic_string_view<Char> path) {
    // A path that is too long is shortened rather than refused, and without splitting a character.
    std::basic_string<Char> copy(path.substr(0, fittingLength(path, kMaxPath)));
    toBackslashes(copy);
    return copy;
}

// Only a sharing violation is worth waiting for; success and other errors return at once. A
// timeout of 0 means a single attempt. The path is used as given, so callers normalise it
// beforehand.
template <typename Char>
int openRetrying(std::basic_string_view<Char> path, const host::OpenMode& mode, host::Share share,
                 uint32_t timeoutMs, std::unique_ptr<host::File>& file) {
    uint32_t remaining = timeoutMs;
    for (;;) {
        int rc = host::openFile(path, mode, share, file);
        if (rc != host::kSharingViolation || remaining == 0) {
            return rc;
        }
        uint32_t wait = std::min(remaining, kRetryIntervalMs);
        host::sleepMilliseconds(wait);
        remaining -= wait;
        if (remaining == 0) {
            return rc;
        }
    }
}

// Modes starting with 'r', "r+" included, do not count, so a failed open for reading leaves no new
// directories behind.
bool createsFile(std::string_view mode) {
    return !mode.empty() && (mode[0] == 'w' || mode[0] == 'a');
}

// Makes each directory that ends at a backslash, outermost first, because a parent must exist
// before its child. For "a\b\c.txt" these are "a" and "a\b"; the part after the last backslash is
// taken as the file name. A leading backslash is skipped, as its prefix is empty. Results are
// ignored, since many of these directories exist already and the open that follows shows whether
// the path works.
template <typename Char>
void createDirectoriesOf(std::basic_string_view<Char> path) {
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == Char('\\') && i > 0) {
            (void)host::makeDirectory(path.substr(0, i));
        }
    }
}

template <typename Char>
std::unique_ptr<FileStream> openCreatingPath(std::basic_string_view<Char> path,
                                             std::string_view mode, bool ownerOnly = false) {
    host::OpenMode openMode;
    if (!host::OpenMode::parse(mode, openMode)) {
        return nullptr;
    }
    if (ownerOnly) {
        openMode.permissions = 0600;
        openMode.noFollow = true;
    }
    std::basic_string<Char> copy = normalizedPath(path);
    host::FileStatus status;
    if (host::statFile(std::basic_string_view<Char>(copy), status) == 0 && status.isDirectory()) {
        return nullptr;
    }
    std::unique_ptr<host::File> file;
    int rc =
        host::openFile(std::basic_string_view<Char>(copy), openMode, host::Share::DenyNone, file);
    if (rc != 0 && createsFile(mode)) {
        createDirectoriesOf(std::basic_string_view<Char>(copy));
        rc = host::openFile(std::basic_string_view<Char>(copy), openMode, host::Share::DenyNone,
                            file);
    }
    if (rc != 0) {
        return nullptr;
    }
    return std::make_unique<FileStream>(std::move(file));
}

template <typename Char>
std::unique_ptr<FileStream> openRotatedPath(std::basic_string_view<Char> path,
                                            std::string_view mode, uint64_t limit) {
    std::basic_string<Char> copy = normalizedPath(path);
    host::FileStatus status;
    if (host::statFile(std::basic_string_view<Char>(copy), status) == 0 && status.size > limit) {
        std::basic_string<Char> old(copy);
        for (char c : std::string_view(".old")) {
            old += Char(c);
        }
        // Failures leave the file in place; it is opened and grows on regardless.
        (void)host::removeFile(std::basic_string_view<Char>(old));
        (void)host::renameFile(std::basic_string_view<Char>(copy),
                               std::basic_string_view<Char>(old));
    }
    return openCreatingPath(std::basic_string_view<Char>(copy), mode, true);
}

std::optional<std::u16string> tempName(std::u16string_view preferred) {
    // Shared by all threads of the process, so concurrent calls draw different numbers; the
    // process id in the prefix helps keep processes apart.
    static std::atomic<uint32_t> counter{0};
    std::u16string prefix = host::temporaryDirectory(preferred);
    if (!prefix.empty() && prefix.back() != u'\\' && prefix.back() != u'/') {
        prefix += u'\\';
    }
    prefix += host::ansiToWide("TMP" + std::to_string(host::processId()));
    for (uint32_t attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::u16string name = prefix + host::ansiToWide(std::to_string(++counter));
        host::FileStatus status;
        // Only a definite "does not exist" makes a name usable; any other error moves on to the
        // next number. Nothing is created here, so the name is not reserved.
        if (host::statFile(std::u16string_view(name), status) == ENOENT) {
            return name;
        }
    }
    return std::nullopt;
}

// Needs a size of at least 1, as one place goes to the terminator; the callers check this. A
// longer text is cut at a character boundary, so the result always ends in a null.
template <typename Char>
Char* copyCut(const std::basic_string<Char>& text, Char* buffer, size_t size) {
    size_t length = fittingLength(std::basic_string_view<Char>(text), size - 1);
    std::copy(text.begin(), text.begin() + length, buffer);
    buffer[length] = Char(0);
    return buffer;
}

}  // namespace

int openWithRetry(std::u16string_view path, const host::OpenMode& mode, host::Share share,
                  uint32_t timeoutMs, std::unique_ptr<host::File>& file) {
    return openRetrying(path, mode, share, timeoutMs, file);
}

int openWithRetry(std::string_view path, const host::OpenMode& mode, host::Share share,
                  uint32_t timeoutMs, std::unique_ptr<host::File>& file) {
    return openRetrying(path, mode, share, timeoutMs, file);
}

std::unique_ptr<FileStream> openShared(std::u16string_view path, std::string_view mode,
                                       host::Share share, uint32_t timeoutMs) {
    host::OpenMode openMode;
    if (!host::OpenMode::parse(mode, openMode)) {
        return nullptr;
    }
    std::u16string copy = normalizedPath(path);
    std::unique_ptr<host::File> file;
    int rc = openWithRetry(copy, openMode, share, timeoutMs, file);
    // The second attempt gets the full timeout again, so a file that stays locked under a creating
    // mode can hold the caller for about twice timeoutMs.
    if (rc != 0 && createsFile(mode)) {
        createDirectories(copy);
        rc = openWithRetry(copy, openMode, share, timeoutMs, file);
    }
    if (rc != 0) {
        return nullptr;
    }
    return std::make_unique<FileStream>(std::move(file));
}

std::unique_ptr<FileStream> openCreating(std::string_view path, std::string_view mode) {
    return openCreatingPath(path, mode);
}

std::unique_ptr<FileStream> openCreating(std::u16string_view path, std::string_view mode) {
    return openCreatingPath(path, mode);
}

void createDirectories(std::u16string_view path) {
    createDirectoriesOf(path);
}

void createDirectories(std::string_view path) {
    createDirectoriesOf(path);
}

// Copies at most `count` bytes in chunks: 10000 bytes go as 4096, 4096 and 1808. A source that
// ends sooner is no failure and gives 0. Since `to` buffers, a write error may only show up when
// it is flushed or closed.
int copyStream(FileStream& from, FileStream& to, uint32_t count) {
    char chunk[kCopyChunk];
    uint32_t remaining = count;
    while (remaining > 0) {
        size_t want = std::min(remaining, kCopyChunk);
        size_t got = from.read(chunk, want);
        if (got == 0) {
            break;
        }
        if (to.write(chunk, got) < got) {
            return kCopyShortWrite;
        }
        remaining -= static_cast<uint32_t>(got);
        if (got < want) {
            break;
        }
    }
    return 0;
}

int copyFileToStream(std::u16string_view source, FileStream& to, int binaryFlag, uint32_t count) {
    // Writers are shut out while the copy runs. Any flag other than kBinaryCopy selects text mode.
    auto from = openShared(source, binaryFlag == kBinaryCopy ? "rb" : "r", host::Share::DenyWrite,
                           kCopyOpenTimeoutMs);
    if (!from) {
        return kCopyOpenFailed;
    }
    int rc = copyStream(*from, to, count);
    (void)from->close();
    return rc;
}

std::optional<std::u16string> makeTempName() {
    return tempName({});
}

std::optional<std::u16string> makeTempName(std::u16string_view dir1, std::u16string_view dir2) {
    // The two parts are joined without a separator, so "C:\a" and "b" give "C:\ab"; a caller who
    // wants a subdirectory must supply the backslash.
    std::u16string preferred(dir1);
    preferred += dir2;
    return tempName(preferred);
}

char16_t* makeTempName(char16_t* buffer, size_t size, const char16_t* dir1, const char16_t* dir2) {
    if (buffer == nullptr || size == 0) {
        return nullptr;
    }
    // Both directories must be given; if either is null, the other is ignored and the default
    // temporary directory is used.
    auto name = dir1 != nullptr && dir2 != nullptr ? makeTempName(dir1, dir2) : makeTempName();
    return name ? copyCut(*name, buffer, size) : nullptr;
}

char* makeTempName(char* buffer, size_t size, const char* dir1, const char* dir2) {
    if (buffer == nullptr || size == 0) {
        return nullptr;
    }
    auto name = dir1 != nullptr && dir2 != nullptr
                    ? makeTempName(host::ansiToWide(dir1), host::ansiToWide(dir2))
                    : makeTempName();
    return name ? copyCut(host::wideToAnsi(*name), buffer, size) : nullptr;
}

std::optional<std::u16string> createTempFile() {
    const host::OpenMode mode = host::OpenMode::createNew(0600);
    for (uint32_t attempt = 0; attempt < kTempFileAttempts; ++attempt) {
        std::optional<std::u16string> name = makeTempName();
        if (!name) {
            return std::nullopt;
        }
        std::unique_ptr<host::File> file;
        const int rc =
            host::openFile(std::u16string_view(*name), mode, host::Share::DenyNone, file);
        if (rc == 0) {
            return name;
        }
        if (rc != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::unique_ptr<FileStream> openRotated(std::u16string_view path, std::string_view mode,
                                        uint64_t limit) {
    return openRotatedPath(path, mode, limit);
}

std::unique_ptr<FileStream> openRotated(std::string_view path, std::string_view mode,
                                        uint64_t limit) {
    return openRotatedPath(path, mode, limit);
}

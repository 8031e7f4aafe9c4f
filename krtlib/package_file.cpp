#include "krtlib/package_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/path_utils.h"
#include "krtlib/result_codes.h"

namespace {

constexpr int kBlockSize = 512;
constexpr int kNameOffset = 0;
constexpr int kNameLength = 100;
constexpr int kModeOffset = 100;
constexpr int kModeLength = 8;
constexpr int kSizeOffset = 124;
constexpr int kSizeLength = 12;
constexpr int kChecksumOffset = 148;
constexpr int kChecksumLength = 8;
constexpr int kTypeOffset = 156;
constexpr int kLinkNameOffset = 157;
constexpr int kLinkNameLength = 100;
constexpr char kLongNameType = 'L';
// Long names are read in small pieces; most are well under a block.
constexpr int32_t kLongNamePiece = 32;
// No path is longer than kMaxPath characters, and none of them takes more than three
// bytes of UTF-8; the record also holds the name's final zero byte.
constexpr int32_t kMaxLongNameRecord = 3 * static_cast<int32_t>(kMaxPath) + 1;

// An octal field as the archive writers fill it: spaces are skipped, a zero byte ends
// it, every other byte counts as a digit as it stands (no validation, as readers of this
// format have always done). At most 12 bytes, so the value stays far inside 64 bits.
int64_t readOctal(const unsigned char* field, int length) {
    int64_t value = 0;
    for (int i = 0; i < length; ++i) {
        if (field[i] == ' ')
            continue;
        if (field[i] == 0)
            break;
        value = value * 8 + (static_cast<int>(field[i]) - '0');
    }
    return value;
}

// The sum of the block's bytes with the checksum field counted as spaces.
int64_t checksumOf(const unsigned char* block) {
    int64_t sum = 0;
    for (int i = 0; i < kBlockSize; ++i) {
        const bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
        sum += inField ? ' ' : block[i];
    }
    return sum;
}

// A text field up to its first zero byte (or its full length).
std::string_view fieldText(const unsigned char* field, int length) {
    const void* end = std::memchr(field, 0, static_cast<size_t>(length));
    const size_t size = end == nullptr
                            ? static_cast<size_t>(length)
                            : static_cast<size_t>(static_cast<const unsigned char*>(end) - field);
    return std::string_view(reinterpret_cast<const char*>(field), size);
}

}  // namespace

// TarEntry

int32_t TarEntry::ReadData(void* buffer, int32_t length) {
    if (length <= 0 || remaining_ <= 0)
        return 0;
    if (stream_ == nullptr)
        return -1;
    const int32_t wanted = std::min(length, remaining_);
    const int32_t count = stream_->read(buffer, wanted);
    // No data while the member still owes some: the stream is damaged or cut short.
    if (count <= 0)
        return -1;
    remaining_ -= count;
    return count;
}

bool TarEntry::ReadFailedOnIo() const {
    return stream_ != nullptr && stream_->failedOnIo();
}

void TarEntry::Clear() {
    stream_ = nullptr;
    remaining_ = 0;
    name_.clear();
    linkName_.clear();
    mode_ = 0;
    size_ = 0;
    type_ = 0;
}

// PayloadReader

PayloadReader::~PayloadReader() = default;

int PayloadReader::Open(const host::File& file, InflateDecoder decoder) {
    Close();
    int descriptor = -1;
    if (host::duplicateDescriptor(file, descriptor) != 0)
        return KRT_ERR_IO;
    stream_ = openInflateStream(descriptor, decoder);
    if (!stream_)
        return KRT_ERR_IO;
    position_ = 0;
    return KRT_ERR_OK;
}

void PayloadReader::Close() {
    stream_.reset();
}

int PayloadReader::Rewind() {
    if (status_ != KRT_ERR_OK)
        return status_;
    if (!stream_ || stream_->rewind() != 0)
        return fail(KRT_ERR_IO);
    position_ = 0;
    return KRT_ERR_OK;
}

int PayloadReader::Next(TarEntry& entry) {
    if (status_ != KRT_ERR_OK)
        return status_;
    if (!stream_)
        return fail(KRT_ERR_IO);
    int result = readMember(entry);
    if (result != KRT_ERR_OK)
        return result;
    // A long-name record carries the name of the member behind it. Should several come
    // in a row, the first one names the member.
    bool haveLongName = false;
    WideString longName;
    while (entry.type_ == kLongNameType) {
        // Checked before anything is read: a small stream can announce gigabytes.
        if (entry.size_ > kMaxLongNameRecord)
            return fail(KRT_ERR_CORRUPT);
        std::string name;
        char piece[kLongNamePiece];
        for (;;) {
            const int32_t count = entry.ReadData(piece, kLongNamePiece);
            if (count < 0)
                return fail(KRT_ERR_IO);
            if (count == 0)
                break;
            const std::string_view text(piece, static_cast<size_t>(count));
            const size_t zero = text.find('\0');
            name.append(text.substr(0, zero));
            if (zero != std::string_view::npos)
                break;
        }
        if (!haveLongName) {
            if (longName.assign(std::string_view(name)) != 0)
                return fail(KRT_ERR_MEMORY);
            if (static_cast<size_t>(longName.length()) > kMaxPath)
                return fail(KRT_ERR_CORRUPT);
        }
        haveLongName = true;
        result = readMember(entry);
        if (result != KRT_ERR_OK)
            return result;
    }
    if (haveLongName && entry.name_.assign(longName) != 0)
        return fail(KRT_ERR_MEMORY);
    return KRT_ERR_OK;
}

int PayloadReader::readMember(TarEntry& entry) {
    // A backward seek decompresses again from the start; members are walked forwards, so
    // that happens only after the end or a rewind.
    if (stream_->seek(position_) != position_)
        return fail(KRT_ERR_IO);
    unsigned char block[kBlockSize];
    if (stream_->read(block, kBlockSize) != kBlockSize)
        return fail(KRT_ERR_IO);
    // The end of the archive; the position stays here, so every later call ends too.
    if (block[0] == 0)
        return KRT_ERR_EOF;
    entry.Clear();
    if (checksumOf(block) != readOctal(block + kChecksumOffset, kChecksumLength))
        return fail(KRT_ERR_CORRUPT);
    const int64_t size = readOctal(block + kSizeOffset, kSizeLength);
    if (size < 0 || size > INT32_MAX)
        return fail(KRT_ERR_CORRUPT);
    if (entry.name_.assign(fieldText(block + kNameOffset, kNameLength)) != 0 ||
        entry.linkName_.assign(fieldText(block + kLinkNameOffset, kLinkNameLength)) != 0)
        return fail(KRT_ERR_MEMORY);
    entry.mode_ = static_cast<int32_t>(readOctal(block + kModeOffset, kModeLength));
    entry.size_ = static_cast<int32_t>(size);
    entry.remaining_ = entry.size_;
    entry.type_ = static_cast<char>(block[kTypeOffset]);
    entry.stream_ = stream_.get();
    position_ += kBlockSize + (size + kBlockSize - 1) / kBlockSize * kBlockSize;
    return KRT_ERR_OK;
}

// PackageFile

PackageFile::PackageFile(const char16_t* path, const PinnedFiles* pins) : pins_(pins) {
    std::unique_ptr<host::File> file;
    int64_t contentOffset = 0;
    const int opened =
        path == nullptr ? KRT_ERR_IO : openPackageFile(path, pins, file, contentOffset);
    if (opened != KRT_ERR_OK) {
        Release();
        SetStatus(opened);
        return;
    }
    if (Load(*file) != KRT_ERR_OK)
        return;
    int64_t offset = 0;
    if (file->seek(0, host::Whence::Current, &offset) != 0) {
        SetStatus(KRT_ERR_IO);
        return;
    }
    if (path_.assign(path) != 0) {
        SetStatus(KRT_ERR_MEMORY);
        return;
    }
    payloadOffset_ = offset;
}

PackageFile::~PackageFile() {
    ClosePayload();
}

int PackageFile::RewindPayload() {
    const int result = openPayload();
    return result != KRT_ERR_OK ? result : reader_.Rewind();
}

int PackageFile::NextEntry(TarEntry& entry) {
    const int result = openPayload();
    return result != KRT_ERR_OK ? result : reader_.Next(entry);
}

void PackageFile::ClosePayload() {
    reader_.Close();
    payloadOpen_ = false;
}

int PackageFile::openPayload() {
    if (payloadOpen_)
        return KRT_ERR_OK;
    // Without a loaded header there is no payload to find.
    if (status() != KRT_ERR_OK || path_.empty())
        return KRT_ERR_IO;
    std::unique_ptr<host::File> file;
    int64_t contentOffset = 0;
    int64_t landed = -1;
    // The descriptor is closed on every path out; the stream keeps a duplicate.
    int result = openPackageFile(path_.view(), pins_, file, contentOffset);
    if (result == KRT_ERR_OK && (file->seek(payloadOffset_, host::Whence::Begin, &landed) != 0 ||
                                 landed != payloadOffset_ || reader_.Open(*file) != KRT_ERR_OK))
        result = KRT_ERR_IO;
    if (result != KRT_ERR_OK) {
        SetStatus(result);
        return result;
    }
    payloadOpen_ = true;
    return KRT_ERR_OK;
}

/*
 * Writes tar headers, member data and padding to a sink in whole blocks. Each member takes
 * begin(), any number of write() calls and end(); finish() comes after the last one. open_,
 * expected_ and written_ track the current member, and calls out of order or data that does not
 * match the announced size get EINVAL.
 */
#include "tools/tar_writer.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kNameField = 100;
constexpr char kLongLinkName[] = "././@LongLink";

// Writes `value` as zero-padded octal digits filling `width - 1` bytes and a zero. The
// callers' values fit (sizes are checked against kMaxSize).
void putOctal(char* field, size_t width, uint64_t value) {
    // Filled from the right: width 8 and value 0644 give "0000644" and a zero.
    field[width - 1] = '\0';
    for (size_t i = width - 1; i > 0; --i) {
        field[i - 1] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

}  // namespace

int TarWriter::writeHeader(const std::string& name, uint32_t mode, uint64_t size, int64_t modified,
                           char type) {
    char block[kBlock] = {};
    // A name of exactly 100 bytes fills the field without a zero, which the format allows. A
    // longer one is cut here; begin() has already written it in full.
    std::memcpy(block, name.data(), name.size() < kNameField ? name.size() : kNameField);
    putOctal(block + 100, 8, mode & 07777);
    putOctal(block + 108, 8, 0);  // uid
    putOctal(block + 116, 8, 0);  // gid
    putOctal(block + 124, 12, size);
    putOctal(block + 136, 12, modified > 0 ? static_cast<uint64_t>(modified) : 0);
    block[156] = type;
    // The GNU magic: "ustar " and the version " " and a zero.
    std::memcpy(block + 257, "ustar  ", 8);
    // The checksum counts its own field as eight spaces.
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) {
        sum += c;
    }
    // Comes last because the sum covers all other fields. Six digits and a zero are followed by a
    // space.
    putOctal(block + 148, 7, sum);
    block[155] = ' ';
    return out_.write(block, sizeof block);
}

int TarWriter::pad(uint64_t size) {
    static const char zeros[kBlock] = {};
    size_t rest = static_cast<size_t>(size % kBlock);
    return rest == 0 ? 0 : out_.write(zeros, kBlock - rest);
}

int TarWriter::begin(const TarMember& member) {
    if (open_ || member.name.empty() || member.name.find('\0') != std::string::npos ||
        member.size > kMaxSize) {
        return EINVAL;
    }
    // A GNU long-name record goes ahead of the real header. A 120-byte name has length 121 and, in
    // 512-byte blocks, 391 bytes of padding.
    if (member.name.size() > kNameField) {
        // The record's data is the name and its terminating zero.
        const uint64_t length = member.name.size() + 1;
        int error = writeHeader(kLongLinkName, 0, length, 0, 'L');
        if (error == 0) {
            error = out_.write(member.name.c_str(), static_cast<size_t>(length));
        }
        if (error == 0) {
            error = pad(length);
        }
        if (error != 0) {
            return error;
        }
    }
    int error = writeHeader(member.name, member.mode, member.size, member.modified, member.type);
    if (error != 0) {
        return error;
    }
    open_ = true;
    expected_ = member.size;
    written_ = 0;
    return 0;
}

int TarWriter::write(const void* data, size_t size) {
    // written_ never exceeds expected_, so the subtraction cannot wrap, whereas adding `size` to
    // written_ could.
    if (!open_ || size > expected_ - written_) {
        return EINVAL;
    }
    written_ += size;
    return size == 0 ? 0 : out_.write(data, size);
}

int TarWriter::end() {
    if (!open_ || written_ != expected_) {
        return EINVAL;
    }
    open_ = false;
    return pad(expected_);
}

int TarWriter::finish() {
    if (open_) {
        return EINVAL;
    }
    // Two blocks of zeros mark the end of a tar archive.
    static const char zeros[2 * kBlock] = {};
    return out_.write(zeros, sizeof zeros);
}

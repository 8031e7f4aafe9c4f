// The file of DatabaseIndex, "vxqkrt.idx": its layout, the coding of its blocks, where it
// lives, and the reading that the index and its writer (database_index_writer.h) share.
//
// The index file: a fixed head, then two blocks of 16-bit units, each with its own
// checksum. Numbers take two units (four for 64 bits), low half first; a text takes its
// unit count with the terminating zero (0 for an absent text), then its units.
//
// The headers block holds the root's name, then one record per header: its length in
// units, where its lines lie, the element's name, Name, Version, Description, the
// Dependencies (result code, count, each Name, Version, Slave), Languages (code, count,
// each LangTag, Name, Version) and Predecessors (code, count, each Name) as the readers
// answer them, and where the header's lists lie in the files block. The files block,
// read only by the operations that look at installed files, holds for each header its
// Files and Devices lists (present, count, each entry's key or an absent text).
//
// Thread safety: the functions share nothing; an Encoder or a Cursor is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/wide_string.h"
#include "common/xml_document_builder.h"
#include "common/xml_node.h"
#include "host/file_system.h"

namespace index_file {

inline constexpr const char16_t* kFileName = u"vxqkrt.idx";
inline constexpr char kMagic[8] = {'V', 'X', 'Q', 'K', 'I', 'D', 'X', '\n'};
// Changes whenever the layout or what a reader answers changes.
inline constexpr uint32_t kFormat = 2;
// The record's tail: where the Files list, the Devices list and their end lie.
inline constexpr size_t kTailUnits = 12;
inline constexpr uint32_t kAbsent = 0;

struct FileHead {
    char magic[8];
    uint32_t format;
    uint32_t count;  // headers
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modified;
    int64_t changed;
    uint64_t units;         // of the headers block
    uint64_t fileUnits;     // of the files block, which follows it
    uint32_t checksum;      // CRC-32 of the headers block's bytes
    uint32_t fileChecksum;  // and of the files block's
};

// CRC-32 of the bytes of `units` units.
[[nodiscard]] uint32_t checksum(const char16_t* storage, size_t units);

// Appends numbers and texts to a storage. May throw std::bad_alloc.
class Encoder {
  public:
    explicit Encoder(std::vector<char16_t>& out) : out_(out) {}
    void number(uint32_t value) {
        out_.push_back(static_cast<char16_t>(value & 0xFFFF));
        out_.push_back(static_cast<char16_t>(value >> 16));
    }
    void wide(uint64_t value) {
        number(static_cast<uint32_t>(value));
        number(static_cast<uint32_t>(value >> 32));
    }
    void text(const char16_t* value) {
        if (value == nullptr) {
            number(kAbsent);
            return;
        }
        const size_t length = std::char_traits<char16_t>::length(value);
        number(static_cast<uint32_t>(length + 1));
        out_.insert(out_.end(), value, value + length + 1);
    }

  private:
    std::vector<char16_t>& out_;
};

// Reads numbers and texts back; any read past the end, or a text not ending in zero,
// spoils the cursor and reads as 0 or absent from then on.
class Cursor {
  public:
    Cursor(const char16_t* storage, size_t at, size_t end) : data_(storage), at_(at), end_(end) {}
    uint32_t number() {
        if (!ok_ || end_ - at_ < 2) {
            ok_ = false;
            return 0;
        }
        const uint32_t value = data_[at_] | static_cast<uint32_t>(data_[at_ + 1]) << 16;
        at_ += 2;
        return value;
    }
    uint64_t wide() {
        const uint64_t low = number();
        return low | static_cast<uint64_t>(number()) << 32;
    }
    const char16_t* text() {
        const uint32_t units = number();
        if (units == kAbsent || !ok_)
            return nullptr;
        if (end_ - at_ < units || data_[at_ + units - 1] != 0) {
            ok_ = false;
            return nullptr;
        }
        const char16_t* value = data_ + at_;
        at_ += units;
        return value;
    }
    // Skips a list of `count` entries of `texts` texts and `numbers` numbers each.
    void skipEntries(uint32_t count, int texts, int numbers) {
        for (uint32_t i = 0; i < count && ok_; ++i) {
            for (int t = 0; t < texts; ++t)
                (void)text();
            for (int n = 0; n < numbers; ++n)
                (void)number();
        }
    }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] size_t at() const { return at_; }

  private:
    const char16_t* data_;
    size_t at_;
    size_t end_;
    bool ok_ = true;
};

// Reads exactly `size` bytes of `file` from `offset` on. Whether they were all there.
[[nodiscard]] bool readAt(host::File& file, uint64_t offset, char* bytes, size_t size);
// As above, into `bytes`, which is resized to `size`.
[[nodiscard]] bool readAt(host::File& file, uint64_t offset, size_t size, std::string& bytes);

// Reads one header from its lines in the database file; null when they are not one
// element named `name`.
[[nodiscard]] std::unique_ptr<XmlNode> parseHeader(const std::string& bytes, const char16_t* name);
// Reads one element from `bytes`, nested at most `maxDepth` deep (the element itself at
// depth 1); null when they are not one such element.
[[nodiscard]] std::unique_ptr<XmlNode> parseElement(const std::string& bytes, int maxDepth);
// The same with `builder`, new or Reset, and the depth it was made with.
[[nodiscard]] std::unique_ptr<XmlNode> parseElement(XmlDocumentBuilder& builder,
                                                    const std::string& bytes);

// The index file's Windows path, in the host's cache directory: it is no part of the
// machine. Whether it could be stored.
[[nodiscard]] bool indexPath(WideString& path);

}  // namespace index_file

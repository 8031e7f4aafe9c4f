// PackageFile, PayloadReader and TarEntry: a package (or bundle) file and the tar archive
// that follows its document as a gzip stream.
//
// A package file is ";" comment lines, one XML document whose last line ends with a line
// feed, then the payload: a gzip stream of a tar archive running to the end of the file.
// PackageFile reads the document at construction and opens the payload on first use;
// PayloadReader walks the archive's 512-byte header blocks; TarEntry describes one member
// and reads its data. The stream is decompressed by an InflateStream (inflate_stream.h).
//
// Thread safety: none; a package file, its reader and the entries filled from it are used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "common/object.h"
#include "common/wide_string.h"
#include "host/file_system.h"
#include "krtlib/inflate_stream.h"
#include "krtlib/package_header.h"

// One member of a payload archive, as filled by PayloadReader::Next.
class TarEntry : public Object {
  public:
    TarEntry() = default;
    TarEntry(const TarEntry&) = delete;
    TarEntry& operator=(const TarEntry&) = delete;
    ~TarEntry() override = default;

    // Reads at most min(length, remaining) bytes of the member's data into `buffer`.
    // Success: the count, 0 once all data is read; remaining drops by the count. Failure:
    // -1 when the stream cannot be decompressed or ends before the member's data does.
    // Only while the payload that filled the entry stays open.
    [[nodiscard]] int32_t ReadData(void* buffer, int32_t length);
    // After ReadData answered -1: true when reading the package file itself failed (an
    // I/O error), false when the stream was damaged or ended early.
    [[nodiscard]] bool ReadFailedOnIo() const;

    // The member's path in the archive, or what SetName put there.
    [[nodiscard]] const char16_t* GetName() const { return name_.text(); }
    // Replaces the name (the installer puts the destination path here). 0, or -1 with
    // the name unchanged when memory runs out.
    [[nodiscard]] int SetName(const char16_t* name) { return name_.assign(name); }
    [[nodiscard]] const char16_t* GetLinkName() const { return linkName_.text(); }
    [[nodiscard]] int32_t GetMode() const { return mode_; }
    [[nodiscard]] int32_t GetSize() const { return size_; }
    // Data bytes not read yet.
    [[nodiscard]] int32_t GetRemaining() const { return remaining_; }
    // The typeflag byte ('0', '5', '2', ... ; 0 for an old-style regular file).
    [[nodiscard]] char GetType() const { return type_; }

    [[nodiscard]] bool IsFile() const { return type_ == '0'; }
    [[nodiscard]] bool IsDirectory() const { return type_ == '5'; }
    [[nodiscard]] bool IsSymlink() const { return type_ == '2'; }

  private:
    friend class PayloadReader;

    // Empties every field and detaches the entry from its stream.
    void Clear();

    InflateStream* stream_ = nullptr;  // the payload's stream, owned by its reader
    int32_t remaining_ = 0;
    WideString name_;
    WideString linkName_;
    int32_t mode_ = 0;
    int32_t size_ = 0;
    char type_ = 0;
};

// Reads the members of a gzip-compressed tar archive one after the other.
class PayloadReader : public Object {
  public:
    PayloadReader() = default;
    PayloadReader(const PayloadReader&) = delete;
    PayloadReader& operator=(const PayloadReader&) = delete;
    // Closes the stream if open.
    ~PayloadReader() override;

    // Opens a gzip stream on a duplicate of `file`'s descriptor, starting at the file's
    // current position, decompressed by `decoder` (built in: isBuiltIn); `file` may be
    // closed afterwards. Any stream open before is closed first. Success: 0, the position
    // is 0; the status stays, so a reader made unusable stays so. Failure: KRT_ERR_IO with
    // no stream.
    [[nodiscard]] int Open(const host::File& file, InflateDecoder decoder = preferredDecoder());
    // Closes the stream and the descriptor under it; nothing when none is open.
    void Close();
    [[nodiscard]] bool IsOpen() const { return stream_ != nullptr; }

    // Restarts at the first member. 0; the status when it is not 0; KRT_ERR_IO (stored)
    // when the stream cannot be rewound.
    [[nodiscard]] int Rewind();
    // Fills `entry` with the next member and leaves the stream at its first data byte;
    // data the caller does not read is skipped by the following call. 0; KRT_ERR_EOF at
    // the end of the archive (again on every later call); KRT_ERR_IO when the stream
    // cannot be positioned or read, or ends early; KRT_ERR_CORRUPT for a header block
    // whose checksum differs or whose size does not fit 31 bits; KRT_ERR_MEMORY. Every
    // failure but KRT_ERR_EOF is stored in the status and answered from then on.
    [[nodiscard]] int Next(TarEntry& entry);

    // 0 while the reader is usable, else the failure that made it unusable.
    [[nodiscard]] int status() const { return status_; }
    // Offset in the decompressed data of the next header block.
    [[nodiscard]] int64_t position() const { return position_; }

  private:
    // Reads one header block into `entry` and advances the position past the member.
    [[nodiscard]] int readMember(TarEntry& entry);
    [[nodiscard]] int fail(int code) {
        status_ = code;
        return code;
    }

    std::unique_ptr<InflateStream> stream_;
    int64_t position_ = 0;
    int status_ = 0;
};

// A package or bundle file: its document as a PackageHeader, and its payload.
class PackageFile : public PackageHeader {
  public:
    // Opens the file at the Windows `path` (through `pins` when given, which must then
    // outlive this object; see openPackageFile) and reads its document
    // (PackageHeader::Load) from the start of its content; when that succeeds, keeps the
    // path and the offset just behind the document for the payload. Status: 0; as
    // openPackageFile when the file cannot be opened; KRT_ERR_IO when it cannot be
    // positioned; else as Load. The file is closed again; the payload is opened on first
    // use, the same way.
    explicit PackageFile(const char16_t* path, const PinnedFiles* pins = nullptr);
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    // Closes the payload if open.
    ~PackageFile() override;

    // Opens the payload if needed, then restarts at the first member. 0 or the failure
    // (KRT_ERR_IO when the payload cannot be opened, or as PayloadReader::Rewind).
    [[nodiscard]] int RewindPayload();
    // Opens the payload if needed, then reads the next member (PayloadReader::Next).
    [[nodiscard]] int NextEntry(TarEntry& entry);
    // Closes the payload and the file under it, so that the file is released. A later
    // payload operation opens it again.
    void ClosePayload();

    // The path the file was read from; empty unless the document loaded.
    [[nodiscard]] const char16_t* GetPath() const { return path_.text(); }
    // Byte offset in the file where the gzip stream starts.
    [[nodiscard]] int64_t GetPayloadOffset() const { return payloadOffset_; }
    [[nodiscard]] bool IsPayloadOpen() const { return payloadOpen_; }
    // The reader's own state (its status stays separate from the header's).
    [[nodiscard]] const PayloadReader& GetReader() const { return reader_; }

  private:
    // Opens the file again, seeks to the payload offset and starts the gzip stream there.
    // 0; the opening's failure or KRT_ERR_IO (also the status, unless the header already
    // failed).
    [[nodiscard]] int openPayload();

    PayloadReader reader_;
    const PinnedFiles* pins_;
    WideString path_;
    int64_t payloadOffset_ = 0;
    bool payloadOpen_ = false;
};

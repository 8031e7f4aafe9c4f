// InflateStream: the decompressed bytes of a package payload, a gzip stream that runs from
// a position in the package file to its end, read as zlib's gzip file functions read it.
//
// The payload reader sees only this interface; the build picks the decoder behind it:
// ISA-L's inflate where CMake found the library, zlib's elsewhere. Both answer alike in
// everything the reader can see: the same bytes; gzip members one after the other; bytes
// after a member that start no other ignored; a stream without the gzip magic read as it
// stands; a stream cut short giving what it holds and then its end; damage (a bad code,
// a member whose CRC or length differs, a bad header) failing the read that reaches it
// and every later one; a backward seek starting again from the beginning.
//
// Thread safety: none; a stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

class InflateStream {
  public:
    InflateStream() = default;
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    // Closes the descriptor under the stream.
    virtual ~InflateStream() = default;

    // Reads up to `length` bytes (as gzread). Success: the count, fewer only at the end of
    // the stream or where it was cut short, 0 there. Failure: -1 when the stream is
    // damaged or the file cannot be read, and from then on.
    [[nodiscard]] virtual int32_t read(void* buffer, int32_t length) = 0;
    // Moves to `offset` in the decompressed data (as gzseek with SEEK_SET); forwards the
    // data in between is decompressed by the next read, backwards the stream starts again
    // from its beginning. Success: `offset`. Failure: -1 (after a failed read, for an
    // offset below 0, or when the file cannot be positioned).
    [[nodiscard]] virtual int64_t seek(int64_t offset) = 0;
    // Starts again at the beginning (as gzrewind). 0, or -1 after a failed read or when
    // the file cannot be positioned.
    [[nodiscard]] virtual int rewind() = 0;
    // After a failed read: true when reading the file failed, false when the stream was
    // damaged.
    [[nodiscard]] virtual bool failedOnIo() const = 0;
};

enum class InflateDecoder {
    Zlib,  // zlib's gzip file functions, always built in
    Isal,  // ISA-L's inflate, built in where the build found the library
};

// ISA-L where it is built in, else zlib.
[[nodiscard]] InflateDecoder preferredDecoder();
[[nodiscard]] bool isBuiltIn(InflateDecoder decoder);

// Opens a stream of `decoder` that starts at the current position of `descriptor` (a
// duplicate made for it, host::duplicateDescriptor) and takes the descriptor over.
// nullptr, with the descriptor closed, when the decoder is not built in or memory runs out.
[[nodiscard]] std::unique_ptr<InflateStream> openInflateStream(int descriptor,
                                                               InflateDecoder decoder);

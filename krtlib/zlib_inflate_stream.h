// ZlibInflateStream: an InflateStream over zlib's gzip file functions (gzdopen, gzread,
// gzseek, gzrewind, gzerror), whose answers the other decoders follow.
//
// Thread safety: none; one stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "krtlib/inflate_stream.h"

struct gzFile_s;

class ZlibInflateStream final : public InflateStream {
  public:
    // A stream on `descriptor`, taken over; nullptr (descriptor closed) when zlib cannot
    // open it.
    [[nodiscard]] static std::unique_ptr<InflateStream> open(int descriptor);
    ~ZlibInflateStream() override;

    [[nodiscard]] int32_t read(void* buffer, int32_t length) override;
    [[nodiscard]] int64_t seek(int64_t offset) override;
    [[nodiscard]] int rewind() override;
    [[nodiscard]] bool failedOnIo() const override;

  private:
    explicit ZlibInflateStream(gzFile_s* stream) : stream_(stream) {}

    gzFile_s* stream_;
};

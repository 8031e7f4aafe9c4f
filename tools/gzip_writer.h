// GzipWriter: compresses what is written to it into one gzip stream (RFC 1952) on
// another sink. The gzip header carries no name and no time, so the same input always
// gives the same bytes.
//
// Thread safety: none; a writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "tools/byte_sink.h"

struct z_stream_s;

class GzipWriter : public ByteSink {
  public:
    // Compresses onto `out`, which must outlive the writer.
    explicit GzipWriter(ByteSink& out);
    // Releases the compressor; a stream not finished is left incomplete.
    ~GzipWriter() override;
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Compresses `size` bytes. 0; ENOMEM when the compressor could not be made; the
    // sink's error; EINVAL after finish(). Errors are sticky.
    [[nodiscard]] int write(const void* data, size_t size) override;
    // Ends the stream (the trailer with the CRC and length). 0 or the first error.
    [[nodiscard]] int finish();

  private:
    int deflateInto(int flush);

    ByteSink& out_;
    std::unique_ptr<z_stream_s> stream_;
    bool ready_ = false;
    bool finished_ = false;
    int error_ = 0;
};

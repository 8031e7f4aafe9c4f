/*
 * Feeds input to zlib in bounded pieces and passes each buffer of output straight to the
 * underlying sink, so memory use does not grow with the stream. Calls to write() come first, then
 * finish(); both drain zlib through deflateInto(). The first failure stays in error_ and stops
 * later work.
 */
#include "tools/gzip_writer.h"

#include <zlib.h>

#include <cerrno>
#include <new>

namespace {

constexpr size_t kChunk = 64 * 1024;
// 15 window bits plus 16: a gzip header and trailer instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

GzipWriter::GzipWriter(ByteSink& out) : out_(out), stream_(new (std::nothrow) z_stream_s()) {
    // The value-initialised struct has null allocator fields, which makes deflateInit2 use zlib's
    // own allocator.
    if (stream_ != nullptr) {
        ready_ = deflateInit2(stream_.get(), Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    }
    if (!ready_) {
        error_ = ENOMEM;
    }
}

GzipWriter::~GzipWriter() {
    if (ready_) {
        deflateEnd(stream_.get());
    }
}

int GzipWriter::deflateInto(int flush) {
    unsigned char buffer[kChunk];
    int rc = Z_OK;
    // A full buffer may mean more output is pending, so the loop repeats until space is left over,
    // and for Z_FINISH until Z_STREAM_END. Space left over also means the input is used up, so
    // write() can move on.
    do {
        stream_->next_out = buffer;
        stream_->avail_out = sizeof buffer;
        rc = deflate(stream_.get(), flush);
        if (rc == Z_STREAM_ERROR) {
            return EIO;
        }
        size_t produced = sizeof buffer - stream_->avail_out;
        if (produced > 0) {
            int error = out_.write(buffer, produced);
            if (error != 0) {
                return error;
            }
        }
    } while (stream_->avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return 0;
}

int GzipWriter::write(const void* data, size_t size) {
    if (error_ == 0 && finished_) {
        error_ = EINVAL;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // For example, 150000 bytes go in as pieces of 65536, 65536 and 18928.
    while (error_ == 0 && size > 0) {
        // zlib counts input in unsigned int.
        uInt piece = size > kChunk ? static_cast<uInt>(kChunk) : static_cast<uInt>(size);
        stream_->next_in = const_cast<unsigned char*>(bytes);
        stream_->avail_in = piece;
        error_ = deflateInto(Z_NO_FLUSH);
        bytes += piece;
        size -= piece;
    }
    return error_;
}

int GzipWriter::finish() {
    // A second call returns the first result and adds no second trailer.
    if (error_ == 0 && !finished_) {
        stream_->next_in = nullptr;
        stream_->avail_in = 0;
        error_ = deflateInto(Z_FINISH);
        finished_ = true;
    }
    return error_;
}

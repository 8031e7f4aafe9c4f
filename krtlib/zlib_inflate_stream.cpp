#include "krtlib/zlib_inflate_stream.h"

#include <zlib.h>

#include <cstdio>
#include <new>

#include "host/file_system.h"

namespace {

// A larger buffer than zlib's default makes fewer reads of the package file.
constexpr unsigned kStreamBuffer = 64 * 1024;

}  // namespace

std::unique_ptr<InflateStream> ZlibInflateStream::open(int descriptor) {
    gzFile stream = gzdopen(descriptor, "rb");
    if (stream == nullptr) {
        host::closeDescriptor(descriptor);
        return nullptr;
    }
    (void)gzbuffer(stream, kStreamBuffer);
    std::unique_ptr<InflateStream> opened(new (std::nothrow) ZlibInflateStream(stream));
    if (!opened)
        (void)gzclose(stream);
    return opened;
}

ZlibInflateStream::~ZlibInflateStream() {
    (void)gzclose(stream_);
}

int32_t ZlibInflateStream::read(void* buffer, int32_t length) {
    return gzread(stream_, buffer, static_cast<unsigned>(length));
}

int64_t ZlibInflateStream::seek(int64_t offset) {
    return gzseek(stream_, static_cast<z_off_t>(offset), SEEK_SET);
}

int ZlibInflateStream::rewind() {
    return gzrewind(stream_);
}

bool ZlibInflateStream::failedOnIo() const {
    int error = Z_OK;
    (void)gzerror(stream_, &error);
    return error == Z_ERRNO;
}

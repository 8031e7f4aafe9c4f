/*
 * Repeats partial writes from the point each one reached, and turns a write that reports success
 * without progress into EIO.
 */
#include "tools/byte_sink.h"

#include <cerrno>

int FileSink::write(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        size_t done = 0;
        int error = file_.write(bytes, size, done);
        if (error != 0) {
            return error;
        }
        if (done == 0) {
            return EIO;
        }
        bytes += done;
        size -= done;
    }
    return 0;
}

// ByteSink: where the package tool's writers put their bytes, and FileSink, the sink
// that writes them to an open file.
//
// Thread safety: none; a sink is used by one thread at a time.
#pragma once

#include <cstddef>

#include "host/file_system.h"

class ByteSink {
  public:
    virtual ~ByteSink() = default;

    // Takes all `size` bytes. Success: 0. Failure: an error number (errno values);
    // how much was taken is then unspecified.
    [[nodiscard]] virtual int write(const void* data, size_t size) = 0;
};

// Writes at the current position of a file that stays the caller's.
class FileSink : public ByteSink {
  public:
    explicit FileSink(host::File& file) : file_(file) {}

    // Writes all bytes, repeating after partial writes. 0 or the file's error.
    [[nodiscard]] int write(const void* data, size_t size) override;

  private:
    host::File& file_;
};

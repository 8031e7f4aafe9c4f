// TarWriter: writes a tar archive (POSIX ustar layout with the GNU magic) member by
// member to a sink: a 512-byte header block per member, its data padded with zero
// bytes to a multiple of 512, and two zero blocks at the end. A name longer than the
// 100 bytes of the header's name field is carried by a GNU long-name record ("L",
// named "././@LongLink") just before the member's header.
//
// Thread safety: none; a writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/byte_sink.h"

struct TarMember {
    std::string name;      // relative path with "/" separators; directories end in "/"
    uint32_t mode = 0644;  // permission bits; the type comes from `type`
    uint64_t size = 0;     // data bytes (0 for a directory)
    int64_t modified = 0;  // seconds since 1970; a negative time is written as 0
    char type = '0';       // '0' regular file, '5' directory
};

class TarWriter {
  public:
    static constexpr size_t kBlock = 512;
    // The largest size the 11 octal digits of the size field hold.
    static constexpr uint64_t kMaxSize = (uint64_t{1} << 33) - 1;

    // Writes onto `out`, which must outlive the writer.
    explicit TarWriter(ByteSink& out) : out_(out) {}

    // Starts a member: its long-name record when needed, then its header block.
    // 0; EINVAL for an empty name, a name holding a zero byte, a size beyond kMaxSize
    // or a member still open; the sink's error.
    [[nodiscard]] int begin(const TarMember& member);
    // Data of the open member. 0; EINVAL when it would exceed the member's size or no
    // member is open; the sink's error.
    [[nodiscard]] int write(const void* data, size_t size);
    // Ends the open member with its padding. 0; EINVAL when fewer data bytes were
    // written than its size; the sink's error.
    [[nodiscard]] int end();
    // Ends the archive with two zero blocks. 0; EINVAL while a member is open; the
    // sink's error.
    [[nodiscard]] int finish();

  private:
    int writeHeader(const std::string& name, uint32_t mode, uint64_t size, int64_t modified,
                    char type);
    int pad(uint64_t size);

    ByteSink& out_;
    bool open_ = false;
    uint64_t expected_ = 0;
    uint64_t written_ = 0;
};

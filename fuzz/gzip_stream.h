// Fuzzing support: gzip compression of an input, so that targets can hand readers a
// well-formed stream around the bytes the fuzzer chooses.
// Thread safety: plain function.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// The gzip stream of `bytes` (level 1: the inputs are small, the fuzzer's time is not).
inline std::string gzipped(std::string_view bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The file a package reader sees: `document`, then `archive` compressed, or, when the
// archive's first byte is 'Z', the bytes after it as they are (a stream the fuzzer may
// damage at will).
inline std::string packageFile(std::string_view document, std::string_view archive) {
    if (!archive.empty() && archive[0] == 'Z')
        return std::string(document) + std::string(archive.substr(1));
    return std::string(document) + gzipped(archive);
}

}  // namespace fuzz

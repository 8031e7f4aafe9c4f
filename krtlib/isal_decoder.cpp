#include "krtlib/isal_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "host/file_system.h"

namespace {

// Reads of the package file; how much does not change what is decoded.
constexpr size_t kInputSize = 32 * 1024;
constexpr uint8_t kGzipMagic[] = {0x1f, 0x8b};
// Header flag bits that RFC 1952 reserves; zlib refuses a member that sets any.
constexpr int kReservedFlags = 0xe0;
// 15 window bits plus 16: a gzip member, as gzread inflates it.
constexpr int kGzipWindowBits = 15 + 16;

struct ZlibVerdict {
    int64_t good = 0;  // bytes zlib gives before it stops
    DecodeEnd end = DecodeEnd::Damaged;
};

// Inflates the member at the file's position with zlib as gzread does, to its end or to
// where it stops, and copies what lies `from` bytes into the member on to `out` (at most
// `room` bytes).
ZlibVerdict inflateMemberWithZlib(std::FILE* file, int64_t from, uint8_t* out, size_t room) {
    ZlibVerdict verdict;
    z_stream stream{};
    std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[kInputSize]);
    std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[kInputSize]);
    if (!input || !output || inflateInit2(&stream, kGzipWindowBits) != Z_OK)
        return verdict;
    for (;;) {
        if (stream.avail_in == 0) {
            stream.avail_in = static_cast<uInt>(std::fread(input.get(), 1, kInputSize, file));
            stream.next_in = input.get();
            if (stream.avail_in == 0) {
                verdict.end = std::ferror(file) ? DecodeEnd::ReadFailed : DecodeEnd::CutShort;
                break;
            }
        }
        stream.next_out = output.get();
        stream.avail_out = static_cast<uInt>(kInputSize);
        const int result = inflate(&stream, Z_NO_FLUSH);
        const int64_t made = static_cast<int64_t>(kInputSize - stream.avail_out);
        // The part of [good, good + made) that lies in [from, from + room).
        const int64_t first = std::max(verdict.good, from);
        const int64_t last = std::min(verdict.good + made, from + static_cast<int64_t>(room));
        if (first < last)
            std::memcpy(out + (first - from), output.get() + (first - verdict.good),
                        static_cast<size_t>(last - first));
        verdict.good += made;
        if (result != Z_OK) {
            // A member that zlib finds whole where ISA-L did not is damage all the same.
            verdict.end = DecodeEnd::Damaged;
            break;
        }
    }
    (void)inflateEnd(&stream);
    return verdict;
}

}  // namespace

std::unique_ptr<IsalDecoder> IsalDecoder::open(int descriptor) {
    std::FILE* file = fdopen(descriptor, "rb");
    if (file == nullptr) {
        host::closeDescriptor(descriptor);
        return nullptr;
    }
    // Unbuffered: fread hands large reads straight to the descriptor.
    (void)std::setvbuf(file, nullptr, _IONBF, 0);
    const long start = std::ftell(file);
    std::unique_ptr<IsalDecoder> decoder(new (std::nothrow)
                                             IsalDecoder(file, start < 0 ? 0 : start));
    if (!decoder) {
        (void)std::fclose(file);
        return nullptr;
    }
    decoder->input_.reset(new (std::nothrow) uint8_t[kInputSize]);
    if (!decoder->input_)
        return nullptr;
    return decoder;
}

IsalDecoder::IsalDecoder(std::FILE* file, int64_t start)
    : file_(file), start_(start), readEnd_(start) {
    isal_inflate_init(&state_);
    // The header is read apart (isal_read_gzip_header), to check it as zlib does.
    state_.crc_flag = ISAL_GZIP_NO_HDR_VER;
}

IsalDecoder::~IsalDecoder() {
    (void)std::fclose(file_);
}

DecodedPiece IsalDecoder::decode(uint8_t* out, size_t room) {
    if (mode_ == Mode::Look) {
        DecodedPiece piece;
        piece.end = look();
        if (piece.end != DecodeEnd::None)
            return piece;
    }
    return mode_ == Mode::Copy ? copy(out, room) : inflate(out, room);
}

int IsalDecoder::restart() {
    if (std::fseek(file_, static_cast<long>(start_), SEEK_SET) != 0)
        return -1;
    std::clearerr(file_);
    readEnd_ = start_;
    state_.avail_in = 0;
    inputEnded_ = false;
    mode_ = Mode::Look;
    return 0;
}

DecodeEnd IsalDecoder::look() {
    if (state_.avail_in < sizeof kGzipMagic) {
        if (!loadInput())
            return DecodeEnd::ReadFailed;
        if (state_.avail_in == 0)
            return DecodeEnd::Finished;
    }
    if (state_.avail_in >= sizeof kGzipMagic &&
        std::memcmp(state_.next_in, kGzipMagic, sizeof kGzipMagic) == 0) {
        isal_inflate_reset(&state_);
        isal_gzip_header_init(&header_);
        headerRead_ = false;
        memberStart_ = readEnd_ - state_.avail_in;
        memberOut_ = 0;
        sawGzip_ = true;
        mode_ = Mode::Gzip;
        return DecodeEnd::None;
    }
    if (sawGzip_) {
        state_.avail_in = 0;
        inputEnded_ = true;
        return DecodeEnd::Finished;
    }
    mode_ = Mode::Copy;
    return DecodeEnd::None;
}

DecodedPiece IsalDecoder::copy(uint8_t* out, size_t room) {
    DecodedPiece piece;
    // What the look read already, then the file itself.
    piece.size = std::min<size_t>(state_.avail_in, room);
    std::memcpy(out, state_.next_in, piece.size);
    state_.next_in += piece.size;
    state_.avail_in -= static_cast<uint32_t>(piece.size);
    if (piece.size < room && !inputEnded_) {
        const size_t wanted = room - piece.size;
        const size_t got = std::fread(out + piece.size, 1, wanted, file_);
        piece.size += got;
        if (got < wanted) {
            if (std::ferror(file_)) {
                piece.end = DecodeEnd::ReadFailed;
                return piece;
            }
            inputEnded_ = true;
        }
    }
    if (inputEnded_ && state_.avail_in == 0)
        piece.end = DecodeEnd::Finished;
    return piece;
}

DecodedPiece IsalDecoder::inflate(uint8_t* out, size_t room) {
    DecodedPiece piece;
    state_.next_out = out;
    state_.avail_out = static_cast<uint32_t>(room);
    for (;;) {
        if (state_.avail_in == 0 && !loadInput()) {
            piece.end = DecodeEnd::ReadFailed;
            break;
        }
        const uint32_t inBefore = state_.avail_in;
        const uint32_t outBefore = state_.avail_out;
        if (inflateStep() < 0)
            return settleWithZlib(out, room);
        if (state_.block_state == ISAL_BLOCK_FINISH) {
            piece.memberEnd = true;
            mode_ = Mode::Look;
            break;
        }
        // ISA-L takes all input or fills the room; when it takes nothing with the file at
        // its end, the member is cut short.
        if (state_.avail_in == inBefore && state_.avail_out == outBefore)
            return settleWithZlib(out, room);
        if (state_.avail_out < kMinimumRoom)
            break;
    }
    piece.size = room - state_.avail_out;
    memberOut_ += static_cast<int64_t>(piece.size);
    return piece;
}

DecodedPiece IsalDecoder::settleWithZlib(uint8_t* out, size_t room) {
    DecodedPiece piece;
    piece.end = DecodeEnd::ReadFailed;
    if (std::fseek(file_, static_cast<long>(memberStart_), SEEK_SET) != 0)
        return piece;
    const ZlibVerdict verdict = inflateMemberWithZlib(file_, memberOut_, out, room);
    piece.size = static_cast<size_t>(
        std::clamp<int64_t>(verdict.good - memberOut_, 0, static_cast<int64_t>(room)));
    piece.end = verdict.end;
    return piece;
}

int IsalDecoder::inflateStep() {
    if (!headerRead_) {
        const int result = isal_read_gzip_header(&state_, &header_);
        // A positive result asks for more input.
        if (result != ISAL_DECOMP_OK)
            return result < 0 ? result : ISAL_DECOMP_OK;
        if ((header_.flags & kReservedFlags) != 0)
            return ISAL_INVALID_WRAPPER;
        headerRead_ = true;
    }
    return isal_inflate(&state_);
}

bool IsalDecoder::loadInput() {
    if (inputEnded_)
        return true;
    if (state_.avail_in > 0)
        std::memmove(input_.get(), state_.next_in, state_.avail_in);
    const size_t wanted = kInputSize - state_.avail_in;
    const size_t got = std::fread(input_.get() + state_.avail_in, 1, wanted, file_);
    state_.next_in = input_.get();
    state_.avail_in += static_cast<uint32_t>(got);
    readEnd_ += static_cast<int64_t>(got);
    if (got < wanted) {
        if (std::ferror(file_))
            return false;
        inputEnded_ = true;
    }
    return true;
}

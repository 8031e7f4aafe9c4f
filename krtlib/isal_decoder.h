// IsalDecoder: the bytes of a payload file decoded with ISA-L's inflate, piece by piece,
// from the file's position at opening to its end, in the way zlib's gzip file functions
// take a file apart: gzip members one after the other; bytes after a member that do not
// start with the gzip magic are ignored; a file that does not start with it is data as it
// stands. Each member's header is checked as zlib checks it (method, reserved flags,
// header CRC) and its trailer (CRC-32 and length) when its data ends.
//
// A piece ends where the caller's room runs short, where a member ends, or where the
// stream does: well, cut short, damaged or unreadable. Every byte of a piece is good data,
// also of the piece that reports damage: the damage lies right behind it. Where ISA-L
// stops at damage or at the file's end, zlib inflates the member once more and decides how
// far the good data goes (on a cut ISA-L can stop a few bytes before zlib does).
// IsalInflateStream turns the pieces into gzread's answers.
//
// Thread safety: none; one decoder is used by one thread at a time.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// How the decoded data ends behind a piece.
enum class DecodeEnd {
    None,        // more may follow
    Finished,    // the stream ended well
    CutShort,    // the file ended inside a member
    Damaged,     // bad data, a bad header, or a member whose check differs
    ReadFailed,  // reading the file failed
};

struct DecodedPiece {
    size_t size = 0;         // bytes written
    bool memberEnd = false;  // a member ended, its check passed, with the last of them
    DecodeEnd end = DecodeEnd::None;
};

class IsalDecoder {
  public:
    // The room decode needs: ISA-L decodes up to its own output buffer's size ahead of
    // what it hands over, so a piece this large holds the good bytes up to any damage.
    static constexpr size_t kMinimumRoom = sizeof(inflate_state::tmp_out_buffer);

    // A decoder of the file under `descriptor`, taken over, from its current position.
    // nullptr (descriptor closed) when memory runs out.
    [[nodiscard]] static std::unique_ptr<IsalDecoder> open(int descriptor);
    IsalDecoder(const IsalDecoder&) = delete;
    IsalDecoder& operator=(const IsalDecoder&) = delete;
    ~IsalDecoder();

    // Decodes the next piece into `out`, which has `room` bytes (at least kMinimumRoom).
    // After a piece with an end other than None, only restart helps.
    [[nodiscard]] DecodedPiece decode(uint8_t* out, size_t room);
    // Starts again at the position the file had at opening. 0, or -1 when the file cannot
    // be positioned.
    [[nodiscard]] int restart();

  private:
    enum class Mode { Look, Copy, Gzip };

    IsalDecoder(std::FILE* file, int64_t start);

    // Looks for the gzip magic where the data goes on: None when a member or raw data
    // follows, else how the stream ends.
    [[nodiscard]] DecodeEnd look();
    [[nodiscard]] DecodedPiece copy(uint8_t* out, size_t room);
    [[nodiscard]] DecodedPiece inflate(uint8_t* out, size_t room);
    // The piece that ends the member where ISA-L found damage or a cut: zlib's good bytes
    // of it from where the earlier pieces end, and zlib's reason to stop.
    [[nodiscard]] DecodedPiece settleWithZlib(uint8_t* out, size_t room);
    // Reads the member's header, then inflates: ISA-L's result (negative for damage).
    [[nodiscard]] int inflateStep();
    // Moves unused input to the front and reads more behind it. false when reading fails.
    [[nodiscard]] bool loadInput();

    std::FILE* file_;
    int64_t start_;
    int64_t readEnd_ = 0;      // the file offset just past what was read into input_
    int64_t memberStart_ = 0;  // the file offset of the member's first byte
    int64_t memberOut_ = 0;    // the member's bytes in earlier pieces
    std::unique_ptr<uint8_t[]> input_;
    inflate_state state_{};
    isal_gzip_header header_{};
    Mode mode_ = Mode::Look;
    bool inputEnded_ = false;
    bool headerRead_ = false;
    // Once a member was found, bytes that start none are ignored rather than copied;
    // zlib keeps this across rewinds too.
    bool sawGzip_ = false;
};

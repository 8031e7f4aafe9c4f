// IsalReadAhead: a payload decoded ahead of its reader by a thread of its own, into a ring
// of decoded bytes, so that inflating overlaps with whatever the reader does with the data
// (the installer writes it to files).
//
// The thread runs IsalDecoder piece after piece while the ring has room, and records
// where members end and how the stream ends. The reader waits for what it needs, copies
// it out and releases it. When no thread can be started, the reader decodes each piece
// itself when it waits.
//
// Thread safety: one reader thread calls the public functions; the decoding thread is
// internal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "krtlib/isal_decoder.h"

class IsalReadAhead {
  public:
    // The ring keeps the bytes from the released offset on; the reader may hold up to
    // kHeld bytes past its position, and the thread always finds room for a piece then.
    static constexpr int64_t kHeld = 128 * 1024;

    // What has been decoded, as waitFor saw it.
    struct Extent {
        int64_t decodedEnd = 0;           // just past the decoded bytes
        int64_t memberEnd = -1;           // the first member end after the offset waited from
        DecodeEnd end = DecodeEnd::None;  // how the stream ends at decodedEnd
    };

    // nullptr, with `decoder` gone, when memory runs out.
    [[nodiscard]] static std::unique_ptr<IsalReadAhead> make(std::unique_ptr<IsalDecoder> decoder);
    IsalReadAhead(const IsalReadAhead&) = delete;
    IsalReadAhead& operator=(const IsalReadAhead&) = delete;
    // Stops the thread.
    ~IsalReadAhead();

    // Waits until the bytes reach past `limit` (at most kHeld past `from`, the reader's
    // position), a member ends after `from`, or the stream ends.
    [[nodiscard]] Extent waitFor(int64_t from, int64_t limit);
    // Copies `count` decoded, unreleased bytes from `offset` on to `out`.
    void copy(int64_t offset, uint8_t* out, int64_t count) const;
    // The bytes before `offset` are not needed any more.
    void release(int64_t offset);
    // Stops the thread and starts decoding again from the start of the file. 0, or -1
    // when the file cannot be positioned.
    [[nodiscard]] int restart();

  private:
    IsalReadAhead(std::unique_ptr<IsalDecoder> decoder, std::unique_ptr<uint8_t[]> ring);

    // The thread's body: pieces until the stream ends or stop is asked.
    void run();
    // Decodes one piece into the ring, with `lock` held on entry and on return but not
    // while decoding. false when the stream has ended or stopping is asked.
    bool decodeOne(std::unique_lock<std::mutex>& lock);
    void stop();

    std::unique_ptr<IsalDecoder> decoder_;
    std::unique_ptr<uint8_t[]> ring_;
    std::thread thread_;
    bool inline_ = false;  // no thread could be started: the reader decodes
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    bool stopping_ = false;
    int64_t decodedEnd_ = 0;
    int64_t released_ = 0;
    std::deque<int64_t> memberEnds_;
    DecodeEnd end_ = DecodeEnd::None;
};

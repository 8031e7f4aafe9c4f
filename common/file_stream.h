// An open file with buffered reading and writing: the system's "open file".
//
// FileStream owns a host::File and keeps one 64 KiB buffer in front of it, used for
// read-ahead while reading and for pending data while writing. Switching between the
// two is always allowed: a write after reads gives back the unread read-ahead, a read
// after writes flushes them first. Errors are sticky: the first one is kept and
// reported by error(), flush() and close().
//
// Thread safety: one FileStream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/file_system.h"

class FileStream {
  public:
    static constexpr size_t kBufferSize = 64 * 1024;

    // Takes ownership of an open file.
    explicit FileStream(std::unique_ptr<host::File> file);
    // Flushes and closes the file unless close() was called; errors are ignored.
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // Reads up to `size` bytes into `buffer`. Answers the count read; it is short only
    // at the end of the file (atEnd() turns true) or on an error (error() tells).
    [[nodiscard]] size_t read(void* buffer, size_t size);
    // Writes `size` bytes. Answers the count accepted; it is short only on an error,
    // which is then also kept for flush() and close().
    [[nodiscard]] size_t write(const void* data, size_t size);
    // Reads one line into `line`, up to and including its '\n' (the last line of a file
    // may lack it). Answers false when nothing was read: at the end or on an error.
    [[nodiscard]] bool readLine(std::string& line);
    // Writes pending data to the file. Answers 0, or the first error seen.
    [[nodiscard]] int flush();
    // Flushes, then forces the file's data to the storage device. Answers 0 or an
    // error number.
    [[nodiscard]] int sync();
    // Flushes and closes the file. Answers 0, or the first error seen (including the
    // close's own). Later operations fail.
    [[nodiscard]] int close();
    // Moves the position (pending data is written first; the end flag is cleared).
    // Answers 0 or an error number.
    [[nodiscard]] int seek(int64_t offset, host::Whence whence);
    // The current position as the caller sees it, or -1 on failure.
    [[nodiscard]] int64_t tell();
    // True when a read met the end of the file (cleared by seek).
    [[nodiscard]] bool atEnd() const { return atEnd_; }
    // The first error seen (sticky), 0 when none.
    [[nodiscard]] int error() const { return error_; }
    // The file underneath; its position may differ from tell() while data is buffered.
    host::File& file() { return *file_; }

  private:
    enum class State { Idle, Reading, Writing };

    int record(int error);
    int writePending();
    int dropReadAhead();
    int toReading();
    int toWriting();
    [[nodiscard]] size_t readAvailable() const { return readEnd_ - readPos_; }
    int fill();
    char* buffer();

    std::unique_ptr<host::File> file_;
    std::unique_ptr<char[]> buffer_;
    State state_ = State::Idle;
    size_t readPos_ = 0;  // Reading: next unread byte of the buffer
    size_t readEnd_ = 0;  // Reading: end of the read-ahead
    size_t pending_ = 0;  // Writing: bytes waiting in the buffer
    bool atEnd_ = false;
    bool closed_ = false;
    int error_ = 0;
};

// DatabaseStream: one pass over the database file from its start, handing out the lines
// of its headers one header at a time, for as long as the file is laid out as a save
// writes it; the writer of the index (database_index_writer.h) builds the index from it
// without reading the whole database into a tree.
//
// A save writes the root's opening line, then each header's lines (the first and the
// last with one TAB before the tag, those between with more), then the root's closing
// line, which ends the file. The stream follows that layout only and stops at the first
// line that breaks it. Whether a header's lines read back as the same header, and the
// root's lines as the same root, is for the caller to check.
//
// Thread safety: none; a stream is used by one thread, and the file by the stream alone
// until it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/file_system.h"

class DatabaseStream {
  public:
    // Reads `file` from its current position, which must be the start of the file.
    explicit DatabaseStream(host::File& file) : file_(file) {}

    // The first line, its LF included; false when the file is empty or cannot be read.
    [[nodiscard]] bool Begin(std::string& opening);
    // The next header's lines and where they begin in the file: true. False once the
    // line that follows the headers is not a header's first line, and when a header is
    // cut short or the file cannot be read (then Finished is false too). May throw
    // std::bad_alloc.
    [[nodiscard]] bool Next(std::string& lines, uint64_t& offset);
    // After Next answered false: whether the line that follows the headers is exactly
    // `closing` and the file ends behind it.
    [[nodiscard]] bool Finished(const std::string& closing);

  private:
    // Appends the next line (its LF included, if it has one) to `out`; false at the end
    // of the file or on a read error (failed_ tells). May throw std::bad_alloc.
    bool readLine(std::string& out);
    // Appends the buffer's unread bytes up to `end` to `out`. May throw std::bad_alloc.
    void take(std::string& out, size_t end);
    // Makes sure the buffer holds unread bytes; false at the end or on an error. May
    // throw std::bad_alloc.
    bool fill();

    static constexpr size_t kReadChunk = 64 * 1024;

    host::File& file_;
    std::unique_ptr<char[]> buffer_;  // of kReadChunk bytes, once the first read needs it
    size_t size_ = 0;                 // the bytes it holds
    size_t start_ = 0;                // the first unread one
    uint64_t consumed_ = 0;           // the bytes of the file handed out so far
    std::string line_;                // the line read after the last header
    bool failed_ = false;
};

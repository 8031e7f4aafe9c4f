#include "krtlib/database_stream.h"

#include <cstring>
#include <memory>

namespace {

// Whether the line of `length` bytes at `line` is at the headers' depth (one TAB before
// its tag) and closes an element.
bool closesHeader(const char* line, size_t length) {
    return length >= 3 && line[0] == '\t' && line[1] == '<' && line[2] == '/';
}

bool opensHeader(const std::string& line) {
    return line.size() >= 2 && line[0] == '\t' && line[1] == '<' &&
           !closesHeader(line.data(), line.size());
}

}  // namespace

bool DatabaseStream::Begin(std::string& opening) {
    opening.clear();
    return readLine(opening);
}

bool DatabaseStream::Next(std::string& lines, uint64_t& offset) {
    line_.clear();
    const uint64_t at = consumed_;
    if (!readLine(line_) || !opensHeader(line_))
        return false;
    offset = at;
    lines.swap(line_);
    line_.clear();
    for (;;) {
        if (!fill()) {
            failed_ = true;  // cut short inside the header
            return false;
        }
        // The lines that lie whole in the buffer are looked at in place and taken in one
        // piece.
        const char* data = buffer_.get();
        size_t from = start_;
        while (const void* lf = std::memchr(data + from, '\n', size_ - from)) {
            const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
            const bool closing = closesHeader(data + from, end - from);
            from = end;
            if (closing) {
                take(lines, from);
                return true;
            }
        }
        take(lines, from);
        if (start_ == size_)
            continue;
        // A line that goes on beyond the buffer is read whole.
        const size_t begins = lines.size();
        if (!readLine(lines)) {
            failed_ = true;
            return false;
        }
        if (closesHeader(lines.data() + begins, lines.size() - begins))
            return true;
    }
}

void DatabaseStream::take(std::string& out, size_t end) {
    out.append(buffer_.get() + start_, end - start_);
    consumed_ += end - start_;
    start_ = end;
}

bool DatabaseStream::Finished(const std::string& closing) {
    return !failed_ && line_ == closing && !fill() && !failed_;
}

bool DatabaseStream::readLine(std::string& out) {
    bool read = false;
    while (fill()) {
        const char* from = buffer_.get() + start_;
        const size_t left = size_ - start_;
        const void* lf = std::memchr(from, '\n', left);
        const size_t length = lf != nullptr ? static_cast<const char*>(lf) - from + 1 : left;
        out.append(from, length);
        start_ += length;
        consumed_ += length;
        read = true;
        if (lf != nullptr)
            return true;
    }
    return read && !failed_;
}

bool DatabaseStream::fill() {
    if (start_ < size_)
        return true;
    if (failed_)
        return false;
    if (!buffer_)
        buffer_ = std::make_unique<char[]>(kReadChunk);
    start_ = 0;
    size_ = 0;
    if (file_.read(buffer_.get(), kReadChunk, size_) != 0) {
        failed_ = true;
        size_ = 0;
    }
    return size_ > 0;
}

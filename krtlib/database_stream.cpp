#include "krtlib/database_stream.h"

#include <cstring>
#include <memory>
#include <string_view>

namespace {

bool startsWith(const std::string& text, size_t at, std::string_view prefix) {
    return text.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

bool DatabaseStream::Begin(std::string& opening) {
    opening.clear();
    return readLine(opening);
}

bool DatabaseStream::Next(std::string& lines, uint64_t& offset) {
    line_.clear();
    const uint64_t at = consumed_;
    if (!readLine(line_) || !startsWith(line_, 0, "\t<") || startsWith(line_, 0, "\t</"))
        return false;
    offset = at;
    lines.swap(line_);
    line_.clear();
    while (true) {
        const size_t begins = lines.size();
        if (!readLine(lines)) {
            failed_ = true;  // cut short inside the header
            return false;
        }
        if (startsWith(lines, begins, "\t</"))
            return true;
    }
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

/*
 * Puts one lazily allocated buffer in front of a host file and uses it for either read-ahead or
 * pending writes, with state_ telling which. While reading, the file position is ahead of the
 * caller by the unread bytes; while writing, it is behind by pending_; when idle, the two agree.
 * Reads and writes first pass through toReading or toWriting, which settle the other direction's
 * data. Errors funnel through record, and an earlier error does not stop later operations from
 * being tried.
 */
#include "common/file_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// A null file yields a stream that is already closed with EBADF, so the methods here never reach
// file_ when it is null.
FileStream::FileStream(std::unique_ptr<host::File> file) : file_(std::move(file)) {
    if (!file_) {
        closed_ = true;
        error_ = EBADF;
    }
}

FileStream::~FileStream() {
    if (!closed_) {
        (void)close();
    }
}

// Keeps only the first error but returns the current one, so callers can act on this operation's
// own result.
int FileStream::record(int error) {
    if (error != 0 && error_ == 0) {
        error_ = error;
    }
    return error;
}

char* FileStream::buffer() {
    // Allocated on first use: many streams are opened only to be read once or closed.
    if (!buffer_) {
        buffer_ = std::make_unique<char[]>(kBufferSize);
    }
    return buffer_.get();
}

int FileStream::writePending() {
    size_t written = 0;
    int rc = 0;
    // The file may take fewer bytes than offered, so the rest is offered again. A success that
    // moves nothing becomes EIO, which keeps the loop from running forever.
    while (written < pending_ && rc == 0) {
        size_t done = 0;
        rc = file_->write(buffer_.get() + written, pending_ - written, done);
        written += done;
        if (rc == 0 && done == 0) {
            rc = EIO;
        }
    }
    // Data that could not be written is dropped: keeping it would only fail again.
    pending_ = 0;
    return record(rc);
}

// Gives the unread read-ahead back to the file, so that its position is the caller's.
int FileStream::dropReadAhead() {
    size_t unread = readAvailable();
    readPos_ = readEnd_ = 0;
    if (unread == 0) {
        return 0;
    }
    // If 65536 bytes were read ahead and 100 consumed, this seeks back 65436 bytes, so the next
    // write lands at offset 100.
    return record(file_->seek(-static_cast<int64_t>(unread), host::Whence::Current, nullptr));
}

int FileStream::toReading() {
    if (closed_) {
        return record(EBADF);
    }
    if (state_ == State::Writing) {
        int rc = writePending();
        if (rc != 0) {
            return rc;
        }
    }
    state_ = State::Reading;
    return 0;
}

int FileStream::toWriting() {
    if (closed_) {
        return record(EBADF);
    }
    if (state_ == State::Reading) {
        int rc = dropReadAhead();
        if (rc != 0) {
            return rc;
        }
    }
    state_ = State::Writing;
    return 0;
}

// Returns 0 at the end of the file too, so callers must also test readEnd_ for zero.
int FileStream::fill() {
    size_t done = 0;
    int rc = file_->read(buffer(), kBufferSize, done);
    readPos_ = 0;
    readEnd_ = done;
    if (rc != 0) {
        return record(rc);
    }
    if (done == 0) {
        atEnd_ = true;
    }
    return 0;
}

size_t FileStream::read(void* buffer, size_t size) {
    if (size == 0 || toReading() != 0) {
        return 0;
    }
    char* out = static_cast<char*>(buffer);
    size_t total = 0;
    while (total < size) {
        // Buffered bytes go out first to keep the order; only then may a remainder of at least 64
        // KiB be read straight into the caller's memory. With 10 bytes buffered, a request for
        // 100000 copies 10 and reads 99990 directly.
        if (readAvailable() > 0) {
            size_t count = std::min(readAvailable(), size - total);
            std::memcpy(out + total, buffer_.get() + readPos_, count);
            readPos_ += count;
            total += count;
        } else if (size - total >= kBufferSize) {
            size_t done = 0;
            if (record(file_->read(out + total, size - total, done)) != 0) {
                return total + done;
            }
            if (done == 0) {
                // Set only when a read returns no bytes: taking exactly the last 100 bytes of a
                // file leaves the flag false until the next read.
                atEnd_ = true;
                return total;
            }
            total += done;
        } else if (fill() != 0 || readEnd_ == 0) {
            return total;
        }
    }
    return total;
}

bool FileStream::readLine(std::string& line) {
    line.clear();
    if (toReading() != 0) {
        return false;
    }
    for (;;) {
        if (readAvailable() == 0 && (fill() != 0 || readEnd_ == 0)) {
            // A last line without '\n' is still delivered as true; the call after it finds nothing
            // and answers false.
            return !line.empty();
        }
        const char* start = buffer_.get() + readPos_;
        const void* newline = std::memchr(start, '\n', readAvailable());
        size_t count =
            newline != nullptr ? static_cast<const char*>(newline) - start + 1 : readAvailable();
        line.append(start, count);
        readPos_ += count;
        if (newline != nullptr) {
            return true;
        }
    }
}

size_t FileStream::write(const void* data, size_t size) {
    if (size == 0 || toWriting() != 0) {
        return 0;
    }
    const char* in = static_cast<const char*>(data);
    size_t total = 0;
    while (total < size) {
        // Skipping the buffer is allowed only while it is empty, otherwise these bytes would
        // overtake the pending ones.
        if (pending_ == 0 && size - total >= kBufferSize) {
            // Large writes skip the buffer.
            size_t done = 0;
            int rc = file_->write(in + total, size - total, done);
            total += done;
            if (rc == 0 && done == 0) {
                rc = EIO;
            }
            if (record(rc) != 0) {
                return total;
            }
            continue;
        }
        // With 65000 bytes pending, a write of 1000 copies 536, empties the full buffer and leaves
        // 464 pending.
        size_t count = std::min(kBufferSize - pending_, size - total);
        std::memcpy(buffer() + pending_, in + total, count);
        pending_ += count;
        total += count;
        if (pending_ == kBufferSize && writePending() != 0) {
            // What was buffered from this call never reached the file.
            return total - count;
        }
    }
    return total;
}

int FileStream::flush() {
    if (closed_) {
        return error_;
    }
    if (state_ == State::Writing) {
        (void)writePending();
    } else if (state_ == State::Reading) {
        (void)dropReadAhead();
    }
    // Idle makes the next read or write start afresh from the file's own position.
    state_ = State::Idle;
    return error_;
}

int FileStream::sync() {
    int rc = flush();
    // The sticky error counts here, so after any recorded failure the file is no longer forced to
    // the device.
    if (rc != 0) {
        return rc;
    }
    return record(file_->sync());
}

int FileStream::close() {
    if (closed_) {
        // A second close never answers 0: it repeats the first error, or gives EBADF when there
        // was none.
        return error_ != 0 ? error_ : EBADF;
    }
    if (state_ == State::Writing) {
        (void)writePending();
    }
    (void)record(file_->close());
    closed_ = true;
    buffer_.reset();
    return error_;
}

int FileStream::seek(int64_t offset, host::Whence whence) {
    if (closed_) {
        return record(EBADF);
    }
    if (state_ == State::Writing) {
        int rc = writePending();
        if (rc != 0) {
            return rc;
        }
    } else if (state_ == State::Reading && whence == host::Whence::Current) {
        // The file is ahead of the caller by the unread read-ahead.
        offset -= static_cast<int64_t>(readAvailable());
    }
    readPos_ = readEnd_ = 0;
    state_ = State::Idle;
    int rc = file_->seek(offset, whence, nullptr);
    if (rc == 0) {
        atEnd_ = false;
    }
    return rc;
}

int64_t FileStream::tell() {
    if (closed_) {
        return -1;
    }
    int64_t position = 0;
    if (file_->seek(0, host::Whence::Current, &position) != 0) {
        return -1;
    }
    // With 65536 bytes read ahead from the start and 100 consumed, the file stands at 65536 and
    // the answer is 100.
    if (state_ == State::Reading) {
        return position - static_cast<int64_t>(readAvailable());
    }
    if (state_ == State::Writing) {
        return position + static_cast<int64_t>(pending_);
    }
    return position;
}

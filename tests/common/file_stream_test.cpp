/*
 * Exercises the buffered file stream against real files on the test machine's drive C. Tests write
 * through the stream and inspect the host file, or prepare the host file and read it through the
 * stream, so buffering mistakes show as wrong bytes or positions. Injected write faults show when
 * an error surfaces, since a buffered write can succeed long before its data reaches the file.
 */
#include "common/file_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/fault_injection.h"
#include "tests/support/test_root.h"

namespace {

using test_support::MachineTest;
using test_support::readHostFile;
using test_support::ScopedFileSystem;
using test_support::writeHostFile;

class FileStreamTest : public MachineTest {
  protected:
    // Every stream works on the same file, C:\f.bin, which the tests see from the host as f.bin on
    // drive C. On failure it records the error and answers null, so callers assert the pointer
    // before use.
    std::unique_ptr<FileStream> open(const char* mode) {
        host::OpenMode openMode;
        EXPECT_TRUE(host::OpenMode::parse(mode, openMode)) << mode;
        std::unique_ptr<host::File> file;
        int rc =
            host::openFile(std::string_view("C:\\f.bin"), openMode, host::Share::DenyNone, file);
        EXPECT_EQ(rc, 0) << mode;
        return rc == 0 ? std::make_unique<FileStream>(std::move(file)) : nullptr;
    }

    // The letters repeat every 26 bytes, and i / 251 shifts them by one every 251 bytes, so data
    // put at a wrong offset is likely to differ. Byte 0 is 'a', while byte 65536 is 'a' + 9, 'j'.
    static std::string pattern(size_t size) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        }
        return data;
    }
};

TEST_F(FileStreamTest, MixedSizesRoundTripAcrossTheBuffer) {
    // Sizes chosen to straddle the 64 KiB buffer: small pieces, pieces that fill it,
    // and pieces larger than it that go straight to the file.
    static const size_t pieces[] = {1, 100, 65535, 2, 70000, 65536, 3, 200000, 10};
    // The length is the sum of the pieces. When the 65535-byte piece arrives, 101 bytes are
    // already pending, so it overruns the 65536-byte buffer by 100.
    std::string data = pattern(401187);
    {
        auto out = open("wb");
        ASSERT_TRUE(out);
        size_t offset = 0;
        for (size_t piece : pieces) {
            ASSERT_EQ(out->write(data.data() + offset, piece), piece) << piece;
            offset += piece;
            // The position counts bytes still waiting in the buffer, not just those already in the
            // file.
            EXPECT_EQ(out->tell(), static_cast<int64_t>(offset)) << piece;
        }
        ASSERT_EQ(offset, data.size());
        EXPECT_EQ(out->close(), 0);
    }
    EXPECT_EQ(readHostFile(onDriveC("f.bin")), data);

    auto in = open("rb");
    ASSERT_TRUE(in);
    std::string back;
    size_t offset = 0;
    for (size_t piece : pieces) {
        std::string part(piece, '\0');
        ASSERT_EQ(in->read(part.data(), piece), piece) << piece;
        back += part;
        offset += piece;
        EXPECT_EQ(in->tell(), static_cast<int64_t>(offset)) << piece;
    }
    EXPECT_EQ(back, data);
    // Reading exactly up to the last byte does not set the end mark; it takes a read that finds
    // too little.
    EXPECT_FALSE(in->atEnd());
    char extra[10];
    EXPECT_EQ(in->read(extra, sizeof extra), 0u);
    EXPECT_TRUE(in->atEnd());
    EXPECT_EQ(in->error(), 0);
}

TEST_F(FileStreamTest, ShortReadAtTheEnd) {
    writeHostFile(onDriveC("f.bin"), "abcdef");
    auto in = open("rb");
    ASSERT_TRUE(in);
    char buffer[100000];
    EXPECT_EQ(in->read(buffer, sizeof buffer), 6u);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    EXPECT_TRUE(in->atEnd());
    // Seeking clears the end mark, and the next read starts at offset 2, the 'c'.
    EXPECT_EQ(in->seek(2, host::Whence::Begin), 0);
    EXPECT_FALSE(in->atEnd());
    EXPECT_EQ(in->read(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "cde");
}

// Lines keep their endings unchanged, "\r\n" included, and a last line without a newline still
// counts. The long line of 150001 bytes needs more than two buffer fills.
TEST_F(FileStreamTest, ReadsLines) {
    std::string longLine = pattern(150000) + "\n";
    writeHostFile(onDriveC("f.bin"), "one\n\nthree\r\n" + longLine + "last");
    auto in = open("r");
    ASSERT_TRUE(in);
    std::vector<std::string> lines;
    std::string line;
    while (in->readLine(line)) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "one\n");
    EXPECT_EQ(lines[1], "\n");
    EXPECT_EQ(lines[2], "three\r\n");
    EXPECT_EQ(lines[3], longLine);
    EXPECT_EQ(lines[4], "last");
    // The call that finds nothing more also empties the string, so no old line is left in it.
    EXPECT_TRUE(line.empty());
    EXPECT_TRUE(in->atEnd());
}

TEST_F(FileStreamTest, SwitchingBetweenReadingAndWritingKeepsThePosition) {
    writeHostFile(onDriveC("f.bin"), "0123456789");
    {
        auto stream = open("r+b");
        ASSERT_TRUE(stream);
        char buffer[4];
        ASSERT_EQ(stream->read(buffer, 3), 3u);  // reads ahead the whole file
        ASSERT_EQ(stream->write("ab", 2), 2u);   // lands at 3, not at the end
        EXPECT_EQ(stream->tell(), 5);
        ASSERT_EQ(stream->read(buffer, 2), 2u);  // the pending write goes first
        EXPECT_EQ(std::string(buffer, 2), "56");
        // The step back counts from the caller's position 7, not from where reading ahead left the
        // file, so the X replaces the '6' at offset 6.
        EXPECT_EQ(stream->seek(-1, host::Whence::Current), 0);
        ASSERT_EQ(stream->write("X", 1), 1u);
        EXPECT_EQ(stream->seek(0, host::Whence::End), 0);
        ASSERT_EQ(stream->write("!", 1), 1u);
        EXPECT_EQ(stream->close(), 0);
    }
    EXPECT_EQ(readHostFile(onDriveC("f.bin")), "012ab5X789!");
}

TEST_F(FileStreamTest, WriteErrorsAreStickyAndReportedByFlushAndClose) {
    // Declared before the stream, so the stream is destroyed first and can still use the file
    // system.
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    ScopedFileSystem installed(faults);
    auto out = open("wb");
    ASSERT_TRUE(out);
    faults.failAt(host::FileOperation::Write, 1, ENOSPC);
    EXPECT_EQ(out->write("hello", 5), 5u);  // buffered: the fault comes later
    EXPECT_EQ(out->error(), 0);
    EXPECT_EQ(out->flush(), ENOSPC);
    EXPECT_EQ(out->error(), ENOSPC);
    EXPECT_EQ(out->write("more", 4), 4u);
    EXPECT_EQ(out->flush(), ENOSPC);  // the next write worked, the error stays
    EXPECT_EQ(out->close(), ENOSPC);
    // The failed "hello" is dropped rather than retried, and the position in the file did not
    // move, so "more" starts at offset 0.
    EXPECT_EQ(readHostFile(onDriveC("f.bin")), "more");
}

TEST_F(FileStreamTest, WriteThatFillsTheBufferComesUpShortOnError) {
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    ScopedFileSystem installed(faults);
    auto out = open("wb");
    ASSERT_TRUE(out);
    faults.failAt(host::FileOperation::Write, 1, EIO, true);
    std::string data = pattern(FileStream::kBufferSize + 10);
    EXPECT_EQ(out->write(data.data(), 10), 10u);
    // Ten bytes are pending, so a full buffer's worth more cannot fit and must reach the file
    // within this call. That is why the fault shows in the count here and not only at a later
    // flush.
    EXPECT_LT(out->write(data.data(), FileStream::kBufferSize), FileStream::kBufferSize);
    EXPECT_EQ(out->error(), EIO);
    EXPECT_EQ(out->close(), EIO);
}

TEST_F(FileStreamTest, DestructorFlushesAndOperationsAfterCloseFail) {
    {
        auto out = open("w");
        ASSERT_TRUE(out);
        ASSERT_EQ(out->write("kept", 4), 4u);
    }
    // The stream went out of scope without close, so these bytes were written by its destructor.
    EXPECT_EQ(readHostFile(onDriveC("f.bin")), "kept");

    auto in = open("r");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->close(), 0);
    char c;
    EXPECT_EQ(in->read(&c, 1), 0u);
    EXPECT_EQ(in->write("x", 1), 0u);
    // A second close reports an error instead of repeating the first result.
    EXPECT_NE(in->close(), 0);
    EXPECT_EQ(in->tell(), -1);
}

}  // namespace

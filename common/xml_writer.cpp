/*
 * Turns the lines of an XML tree into UTF-8 bytes for three destinations: a string, a comparison
 * with known bytes, and a buffered file. The string and file sinks share one encoder, while the
 * comparing sink encodes piecemeal and keeps no output. Allocation failures come back as
 * XML_NO_MEMORY instead of exceptions, so a tree walk can stop on the code. The comparing and file
 * sinks also remember a mismatch or write error and refuse later lines.
 */
#include "common/xml_writer.h"

#include <cstdint>
#include <new>

#include "host/text_encoding.h"

namespace {

// The line in UTF-8 (the ANSI code page of this host) and its LF. May throw
// std::bad_alloc.
void encodeLine(std::string& out, const char16_t* line) {
    host::appendWideAsAnsi(out, line);
    out += '\n';
}

}  // namespace

int XmlStringWriter::WriteLine(const char16_t* line) {
    if (line == nullptr)
        return XML_OK;
    try {
        encodeLine(bytes_, line);
    } catch (const std::bad_alloc&) {
        return XML_NO_MEMORY;
    }
    return XML_OK;
}

int XmlStringWriter::WriteEncoded(const char* bytes, size_t size) {
    try {
        bytes_.append(bytes, size);
    } catch (const std::bad_alloc&) {
        return XML_NO_MEMORY;
    }
    return XML_OK;
}

bool XmlMatchingWriter::take(std::string_view bytes) {
    // An expected text that ends early compares unequal, and at_ moves only past matched bytes, so
    // it never exceeds the size, where compare would throw.
    if (expected_.compare(at_, bytes.size(), bytes) != 0)
        return false;
    at_ += bytes.size();
    return true;
}

int XmlMatchingWriter::WriteLine(const char16_t* line) {
    if (!matching_)
        return XML_MISSING;
    if (line == nullptr)
        return XML_OK;
    for (const char16_t* unit = line; *unit != 0; ++unit) {
        // ASCII is compared as it is; anything else as its encoding, from the first unit
        // of it on.
        if (*unit < 0x80) {
            if (at_ >= expected_.size() || expected_[at_] != static_cast<char>(*unit))
                return mismatch();
            ++at_;
            continue;
        }
        // The whole non-ASCII run is encoded at once, so a surrogate pair is not split; the
        // terminating zero ends the run.
        const char16_t* end = unit;
        while (*end >= 0x80)
            ++end;
        std::string encoded;
        try {
            host::appendWideAsAnsi(encoded, std::u16string_view(unit, end - unit));
        } catch (const std::bad_alloc&) {
            return XML_NO_MEMORY;
        }
        if (!take(encoded))
            return mismatch();
        // The loop's ++unit then lands on end.
        unit = end - 1;
    }
    return take("\n") ? XML_OK : mismatch();
}

int XmlMatchingWriter::WriteEncoded(const char* bytes, size_t size) {
    if (!matching_)
        return XML_MISSING;
    return take(std::string_view(bytes, size)) ? XML_OK : mismatch();
}

XmlFileWriter::XmlFileWriter(host::File& file) : file_(file) {}

XmlFileWriter::~XmlFileWriter() {
    (void)Flush();
}

int XmlFileWriter::WriteLine(const char16_t* line) {
    if (failed_)
        return XML_IO_ERROR;
    if (line == nullptr)
        return XML_OK;
    const size_t before = buffer_.size();
    try {
        encodeLine(buffer_, line);
    } catch (const std::bad_alloc&) {
        // The text may have been added before the LF failed; cutting back leaves only whole lines.
        buffer_.resize(before);
        return XML_NO_MEMORY;
    }
    return buffer_.size() >= kBufferSize ? writeOut() : XML_OK;
}

int XmlFileWriter::WriteEncoded(const char* bytes, size_t size) {
    if (failed_)
        return XML_IO_ERROR;
    try {
        buffer_.append(bytes, size);
    } catch (const std::bad_alloc&) {
        return XML_NO_MEMORY;
    }
    // Tested after appending, so a block can exceed kBufferSize: 65,530 bytes plus 10 go out as
    // 65,540.
    return buffer_.size() >= kBufferSize ? writeOut() : XML_OK;
}

int XmlFileWriter::Flush() {
    return failed_ ? XML_IO_ERROR : writeOut();
}

int XmlFileWriter::writeOut() {
    size_t written = 0;
    while (written < buffer_.size()) {
        size_t done = 0;
        const int error = file_.write(buffer_.data() + written, buffer_.size() - written, done);
        written += done;
        // No progress counts as failure, or the loop would never end.
        if (error != 0 || done == 0) {
            failed_ = true;
            buffer_.clear();
            return XML_IO_ERROR;
        }
    }
    // Counted before clearing, so Position stays the same across a flush.
    flushed_ += buffer_.size();
    buffer_.clear();
    return XML_OK;
}

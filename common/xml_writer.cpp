#include "common/xml_writer.h"

#include <cstdint>
#include <new>

namespace {

void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, as the code-page conversion
// of this host makes it. May throw std::bad_alloc.
void encodeLine(std::string& out, const char16_t* line) {
    for (const char16_t* at = line; *at != 0; ++at) {
        const uint32_t unit = *at;
        if (unit >= 0xD800 && unit < 0xDC00 && at[1] >= 0xDC00 && at[1] < 0xE000) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (at[1] - 0xDC00));
            ++at;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    out += '\n';
}

}  // namespace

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
        buffer_.resize(before);
        return XML_NO_MEMORY;
    }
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
        if (error != 0 || done == 0) {
            failed_ = true;
            buffer_.clear();
            return XML_IO_ERROR;
        }
    }
    buffer_.clear();
    return XML_OK;
}

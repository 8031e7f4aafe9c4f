// Line sinks for XmlNode::Write: XmlLineWriter is the abstract sink, XmlFileWriter
// writes the lines as UTF-8, each ended by one LF, to an open file.
//
// XmlFileWriter collects lines in a buffer and writes it in large blocks, so a
// database of thousands of headers costs few system calls. The first write error is
// kept: every later WriteLine and Flush answers XML_IO_ERROR. Lines written before a
// failure stay in the file.
//
// Thread safety: none; a writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/object.h"
#include "common/xml_node.h"
#include "host/file_system.h"

class XmlLineWriter {
  public:
    virtual ~XmlLineWriter() = default;

    // Takes one line without its line end (null: nothing). XML_OK or an XmlStatus code.
    [[nodiscard]] virtual int WriteLine(const char16_t* line) = 0;
    // Takes lines already in the form this writer puts out (UTF-8, each ended by LF), as
    // a deferred element keeps them. XML_MISSING when the writer takes lines only.
    [[nodiscard]] virtual int WriteEncoded(const char* /*bytes*/, size_t /*size*/) {
        return XML_MISSING;
    }
};

// Lines collected in memory, encoded as XmlFileWriter writes them.
class XmlStringWriter : public XmlLineWriter {
  public:
    [[nodiscard]] int WriteLine(const char16_t* line) override;
    [[nodiscard]] int WriteEncoded(const char* bytes, size_t size) override;
    [[nodiscard]] uint64_t Position() const { return bytes_.size(); }
    [[nodiscard]] const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// Compares the lines it takes, encoded as XmlStringWriter encodes them, with bytes given
// up front, without keeping them: whether writing gives exactly those bytes, at the cost
// of reading them once. The first line that differs answers XML_MISSING, which ends
// the writing.
class XmlMatchingWriter : public XmlLineWriter {
  public:
    // `expected` must outlive the writer.
    explicit XmlMatchingWriter(std::string_view expected) : expected_(expected) {}
    [[nodiscard]] int WriteLine(const char16_t* line) override;
    [[nodiscard]] int WriteEncoded(const char* bytes, size_t size) override;
    // Whether everything written so far matched, and was all of `expected`.
    [[nodiscard]] bool matchedAll() const { return matching_ && at_ == expected_.size(); }

  private:
    int mismatch() {
        matching_ = false;
        return XML_MISSING;
    }
    // Takes `bytes` if the expected bytes go on with them.
    bool take(std::string_view bytes);

    std::string_view expected_;
    size_t at_ = 0;
    bool matching_ = true;
};

class XmlFileWriter : public XmlLineWriter, public Object {
  public:
    static constexpr size_t kBufferSize = 64 * 1024;

    // Writes at the current position of `file`, which stays the caller's and must
    // outlive the writer.
    explicit XmlFileWriter(host::File& file);
    // Writes what is still buffered; a failure there is lost, so callers Flush first.
    ~XmlFileWriter() override;
    XmlFileWriter(const XmlFileWriter&) = delete;
    XmlFileWriter& operator=(const XmlFileWriter&) = delete;

    // Buffers the line in UTF-8 followed by LF, writing the buffer out when it fills.
    // XML_OK (also for a null line); XML_IO_ERROR when this or an earlier write failed.
    [[nodiscard]] int WriteLine(const char16_t* line) override;
    // Buffers `size` bytes of encoded lines as they are.
    [[nodiscard]] int WriteEncoded(const char* bytes, size_t size) override;
    // The number of bytes taken so far, written out or still buffered.
    [[nodiscard]] uint64_t Position() const { return flushed_ + buffer_.size(); }
    // Writes everything buffered, repeating after partial writes. XML_OK, or
    // XML_IO_ERROR when this or an earlier write failed.
    [[nodiscard]] int Flush();

  private:
    int writeOut();

    host::File& file_;
    std::string buffer_;
    uint64_t flushed_ = 0;  // bytes written out before the buffer
    bool failed_ = false;
};

// Writes the document `root` exactly as XmlNode::Write at depth 0 does, noting in
// `positions` where the lines of each child of the root begin, and where the last one
// ends. `Writer` is XmlFileWriter or XmlStringWriter. XML_OK or the first failure.
template <class Writer>
[[nodiscard]] int WriteDocument(const XmlNode* root, Writer& writer,
                                std::vector<uint64_t>& positions) {
    if (root == nullptr)
        return XML_MISSING;
    const std::u16string name(XmlNode::Text(root));
    try {
        positions.clear();
        if (int code = writer.WriteLine((u"<" + name + u">").c_str()); code != XML_OK)
            return code;
        for (const XmlNode* child = XmlNode::FirstChild(root); child != nullptr;
             child = XmlNode::NextSibling(child)) {
            positions.push_back(writer.Position());
            if (int code = XmlNode::Write(child, writer, 1); code != XML_OK)
                return code;
        }
        positions.push_back(writer.Position());
        return writer.WriteLine((u"</" + name + u">").c_str());
    } catch (const std::bad_alloc&) {
        return XML_NO_MEMORY;
    }
}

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
#include <string>

#include "common/object.h"
#include "common/xml_node.h"
#include "host/file_system.h"

class XmlLineWriter {
  public:
    virtual ~XmlLineWriter() = default;

    // Takes one line without its line end (null: nothing). XML_OK or an XmlStatus code.
    [[nodiscard]] virtual int WriteLine(const char16_t* line) = 0;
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
    // Writes everything buffered, repeating after partial writes. XML_OK, or
    // XML_IO_ERROR when this or an earlier write failed.
    [[nodiscard]] int Flush();

  private:
    int writeOut();

    host::File& file_;
    std::string buffer_;
    bool failed_ = false;
};

// XmlDocumentBuilder: turns one XML document into an XmlNode tree with the expat parser.
//
// Only elements and character data make nodes; attributes, comments and processing
// instructions are dropped. White space between elements makes no node, and a value is
// its character content without leading and trailing white space (inner white space
// and line breaks kept); content delivered in several pieces (around references, for
// instance) ends up in one text node.
//
// Elements may nest at most `maxDepth` deep (the root is at depth 1): the system's
// formats need fewer than ten levels, and a deeper document is taken for damaged data
// before it costs memory and, written back with its indentation, disk space. The first
// element past the limit stops the parser, which then answers XML_PARSE_ERROR.
//
// Use: construct, Feed the bytes (or LoadFromDescriptor), then Finish, which hands the
// root element to the caller. A builder serves one document. Until Finish the tree
// belongs to the builder, which frees it when destroyed.
//
// Thread safety: none; a builder is used by one thread at a time. Builders share
// nothing.
#pragma once

#include <cstddef>
#include <memory>

#include "common/object.h"
#include "common/xml_node.h"
#include "host/file_system.h"

struct XML_ParserStruct;

class XmlDocumentBuilder : public Object {
  public:
    // The nesting that every reader of the system's formats accepts.
    static constexpr int kDefaultMaxDepth = 64;

    // Creates the parser; when that fails, every operation answers XML_NO_MEMORY (and
    // Finish null). Elements nested deeper than `maxDepth` are refused.
    explicit XmlDocumentBuilder(int maxDepth = kDefaultMaxDepth);
    ~XmlDocumentBuilder() override;
    XmlDocumentBuilder(const XmlDocumentBuilder&) = delete;
    XmlDocumentBuilder& operator=(const XmlDocumentBuilder&) = delete;

    // Passes `length` bytes to the parser as a piece of a longer input. XML_OK;
    // XML_PARSE_ERROR when the parser rejects the input or an element lies deeper than
    // `maxDepth`; XML_NO_MEMORY when a node or a text could not be made (the document is
    // then lost).
    [[nodiscard]] int Feed(const char* bytes, size_t length);

    // Starts a new document on the same parser, as a new builder would, keeping what the
    // parser has allocated. What the last document held is freed.
    void Reset();

    // Ends the input. Success: the root element, detached and now the caller's. Null
    // when the parser rejects the end (a document not closed, no element at all) or an
    // earlier Feed failed; the partial tree is then freed.
    [[nodiscard]] std::unique_ptr<XmlNode> Finish();

    // Reads one document from the current position of `file` and leaves the file just
    // behind the line on which the root element closed, so that data following the
    // document can be read from there. Lines starting with ";" before the first other
    // line are comments and skipped; lines are fed in pieces of at most 1023 bytes.
    // XML_OK (then call Finish, also when the input ended early); XML_PARSE_ERROR;
    // XML_IO_ERROR when reading or positioning the file failed; XML_NO_MEMORY.
    [[nodiscard]] int LoadFromDescriptor(host::File& file);

  private:
    struct Callbacks;
    friend struct Callbacks;
    struct ParserDeleter {
        void operator()(XML_ParserStruct* parser) const;
    };

    void startElement(const char* name);
    void endElement();
    void characterData(const char* data, int length);
    // Records a memory failure and stops the parser.
    void failNoMemory();
    // Points the parser at this builder's callbacks.
    void setHandlers();
    [[nodiscard]] bool rootClosed() const;

    std::unique_ptr<XmlNode> document_;
    XmlNode* current_ = nullptr;  // where the next element goes
    XmlNode* pending_ = nullptr;  // the text node that takes further character data
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser_;
    const int maxDepth_;
    int depth_ = 0;  // elements open at the parser's position
    bool noMemory_ = false;
    bool tooDeep_ = false;
};

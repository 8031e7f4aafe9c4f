#include "common/xml_document_builder.h"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "host/text_encoding.h"

static_assert(std::is_same_v<XML_Char, char>, "expat must hand out UTF-8");

namespace {

// The longest piece of a line handed to the parser at once.
constexpr size_t kLinePiece = 1023;
constexpr size_t kReadChunk = 64 * 1024;

// Reads a file from its current position in large chunks and hands it out in pieces:
// each piece runs to the end of its line (its LF included) but holds at most kLinePiece
// bytes, so a file without line ends is never gathered in memory as one line.
class LineReader {
  public:
    explicit LineReader(host::File& file) : file_(file) {}

    // The next piece, and whether it begins a line. False at the end of the file or on
    // an error (error() tells).
    [[nodiscard]] bool next(std::string_view& piece, bool& startsLine) {
        if (!fill())
            return false;
        const size_t length = std::min(buffer_.size() - start_, kLinePiece);
        const void* lf = std::memchr(buffer_.data() + start_, '\n', length);
        const size_t end =
            lf != nullptr ? static_cast<const char*>(lf) - buffer_.data() + 1 : start_ + length;
        piece = std::string_view(buffer_).substr(start_, end - start_);
        startsLine = atLineStart_;
        atLineStart_ = piece.back() == '\n';
        start_ = end;
        consumed_ += static_cast<int64_t>(piece.size());
        return true;
    }
    [[nodiscard]] int error() const { return error_; }
    // The bytes handed out so far.
    [[nodiscard]] int64_t consumed() const { return consumed_; }

  private:
    // Makes sure the buffer holds a whole piece from start_: an LF, kLinePiece bytes or
    // the end of the file.
    bool fill() {
        while (!atEnd_ && buffer_.size() - start_ < kLinePiece &&
               std::memchr(buffer_.data() + start_, '\n', buffer_.size() - start_) == nullptr) {
            buffer_.erase(0, start_);
            start_ = 0;
            const size_t have = buffer_.size();
            buffer_.resize(have + kReadChunk);
            size_t done = 0;
            error_ = file_.read(buffer_.data() + have, kReadChunk, done);
            buffer_.resize(have + done);
            if (error_ != 0)
                return false;
            atEnd_ = done == 0;
        }
        return start_ < buffer_.size();
    }

    host::File& file_;
    std::string buffer_;
    size_t start_ = 0;
    int64_t consumed_ = 0;
    bool atLineStart_ = true;
    bool atEnd_ = false;
    int error_ = 0;
};

bool isComment(std::string_view line) {
    return !line.empty() && line.front() == ';';
}

}  // namespace

// expat calls these with the builder as its user data; nothing may propagate into
// expat's C frames, so the members they call do not throw.
struct XmlDocumentBuilder::Callbacks {
    static void XMLCALL start(void* data, const XML_Char* name, const XML_Char** /*atts*/) {
        static_cast<XmlDocumentBuilder*>(data)->startElement(name);
    }
    static void XMLCALL end(void* data, const XML_Char* /*name*/) {
        static_cast<XmlDocumentBuilder*>(data)->endElement();
    }
    static void XMLCALL text(void* data, const XML_Char* chars, int length) {
        static_cast<XmlDocumentBuilder*>(data)->characterData(chars, length);
    }
};

void XmlDocumentBuilder::ParserDeleter::operator()(XML_ParserStruct* parser) const {
    XML_ParserFree(parser);
}

XmlDocumentBuilder::XmlDocumentBuilder(int maxDepth)
    : document_(XmlNode::Create(NodeDocument, nullptr)),
      parser_(XML_ParserCreate(nullptr)),
      maxDepth_(maxDepth) {
    current_ = document_.get();
    if (!parser_ || !document_) {
        noMemory_ = true;
        return;
    }
    setHandlers();
}

void XmlDocumentBuilder::setHandlers() {
    XML_SetUserData(parser_.get(), this);
    XML_SetElementHandler(parser_.get(), Callbacks::start, Callbacks::end);
    XML_SetCharacterDataHandler(parser_.get(), Callbacks::text);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
    // Deferred reparsing could hold back the root's end tag; the load must see it on
    // the line that carries it.
    XML_SetReparseDeferralEnabled(parser_.get(), XML_FALSE);
#endif
}

XmlDocumentBuilder::~XmlDocumentBuilder() = default;

void XmlDocumentBuilder::Reset() {
    document_ = XmlNode::Create(NodeDocument, nullptr);
    current_ = document_.get();
    pending_ = nullptr;
    depth_ = 0;
    tooDeep_ = false;
    noMemory_ = !parser_ || !document_ || XML_ParserReset(parser_.get(), nullptr) != XML_TRUE;
    if (!noMemory_)
        setHandlers();
}

int XmlDocumentBuilder::Feed(const char* bytes, size_t length) {
    if (noMemory_)
        return XML_NO_MEMORY;
    while (length > 0) {
        // expat takes an int length; larger inputs go in parts.
        const int part = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
        const XML_Status status = XML_Parse(parser_.get(), bytes, part, XML_FALSE);
        if (noMemory_)
            return XML_NO_MEMORY;
        if (status != XML_STATUS_OK)
            return XML_PARSE_ERROR;
        bytes += part;
        length -= static_cast<size_t>(part);
    }
    return XML_OK;
}

std::unique_ptr<XmlNode> XmlDocumentBuilder::Finish() {
    current_ = nullptr;
    if (noMemory_)
        return nullptr;
    const XML_Status status = XML_Parse(parser_.get(), nullptr, 0, XML_TRUE);
    if (status != XML_STATUS_OK || noMemory_) {
        document_.reset();
        return nullptr;
    }
    return XmlNode::Detach(XmlNode::FirstChild(document_.get()));
}

int XmlDocumentBuilder::LoadFromDescriptor(host::File& file) {
    if (noMemory_)
        return XML_NO_MEMORY;
    int64_t start = 0;
    if (file.seek(0, host::Whence::Current, &start) != 0)
        return XML_IO_ERROR;
    LineReader reader(file);
    std::string_view piece;
    bool startsLine = false;
    bool inDocument = false;
    bool inComment = false;
    try {
        while (!rootClosed() && reader.next(piece, startsLine)) {
            // Comment lines may only precede the document; a long one is skipped whole
            // rather than handing its tail to the parser.
            if (!inDocument) {
                if (startsLine)
                    inComment = isComment(piece);
                if (inComment)
                    continue;
                inDocument = true;
            }
            const int code = Feed(piece.data(), piece.size());
            if (code != XML_OK)
                return code;
        }
    } catch (const std::bad_alloc&) {
        return XML_NO_MEMORY;
    }
    if (reader.error() != 0)
        return XML_IO_ERROR;
    return file.seek(start + reader.consumed(), host::Whence::Begin, nullptr) == 0 ? XML_OK
                                                                                   : XML_IO_ERROR;
}

void XmlDocumentBuilder::startElement(const char* name) {
    if (current_ == nullptr || noMemory_ || tooDeep_)
        return;
    if (depth_ == maxDepth_) {
        // Refused where it starts, so a deep document costs no more than the limit.
        tooDeep_ = true;
        XML_StopParser(parser_.get(), XML_FALSE);
        return;
    }
    if (pending_ != nullptr) {
        XmlNode::TrimTrailing(pending_);
        pending_ = nullptr;
    }
    XmlNode* element = nullptr;
    try {
        const std::u16string wide = host::ansiToWide(name);
        element = XmlNode::AppendChild(current_, NodeElement, wide.c_str());
    } catch (const std::bad_alloc&) {
        element = nullptr;
    }
    if (element == nullptr) {
        failNoMemory();
        return;
    }
    XmlNode::TrimLeading(element);
    XmlNode::TrimTrailing(element);
    current_ = element;
    ++depth_;
}

void XmlDocumentBuilder::endElement() {
    if (current_ == nullptr || noMemory_ || tooDeep_)
        return;
    if (pending_ != nullptr) {
        XmlNode::TrimTrailing(pending_);
        pending_ = nullptr;
    }
    current_ = XmlNode::Parent(current_);
    --depth_;
}

void XmlDocumentBuilder::characterData(const char* data, int length) {
    if (current_ == nullptr || noMemory_ || tooDeep_ || length <= 0)
        return;
    std::string_view bytes(data, static_cast<size_t>(length));
    if (pending_ == nullptr) {
        // The white space between elements, most of the calls, is dropped before it is
        // decoded (ASCII white space is white space in every locale).
        const size_t first = bytes.find_first_not_of(" \t\n\v\f\r");
        if (first == std::string_view::npos)
            return;
        bytes.remove_prefix(first);
    }
    try {
        const std::u16string wide = host::ansiToWide(bytes);
        if (pending_ != nullptr) {
            if (XmlNode::AppendText(pending_, wide.c_str()) != XML_OK)
                failNoMemory();
            return;
        }
        // Leading white space is dropped, and white space alone makes no node.
        size_t first = 0;
        while (first < wide.size() && std::iswspace(static_cast<std::wint_t>(wide[first])))
            ++first;
        if (first == wide.size())
            return;
        XmlNode* text = XmlNode::AppendChild(current_, NodeText, wide.c_str() + first);
        if (text == nullptr) {
            failNoMemory();
            return;
        }
        pending_ = text;
    } catch (const std::bad_alloc&) {
        failNoMemory();
    }
}

void XmlDocumentBuilder::failNoMemory() {
    noMemory_ = true;
    XML_StopParser(parser_.get(), XML_FALSE);
}

bool XmlDocumentBuilder::rootClosed() const {
    return XmlNode::FirstChild(document_.get()) != nullptr && current_ == document_.get();
}

#include "krtlib/database_index_format.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "common/xml_document_builder.h"
#include "host/paths.h"

namespace index_file {

uint32_t checksum(const char16_t* storage, size_t units) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* bytes = reinterpret_cast<const Bytef*>(storage);
    size_t left = units * sizeof(char16_t);
    while (left > 0) {
        const uInt piece = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
        crc = crc32(crc, bytes, piece);
        bytes += piece;
        left -= piece;
    }
    return static_cast<uint32_t>(crc);
}

std::unique_ptr<XmlNode> parseHeader(const std::string& bytes, const char16_t* name) {
    std::unique_ptr<XmlNode> element = parseElement(bytes, XmlDocumentBuilder::kDefaultMaxDepth);
    if (!element || name == nullptr || std::u16string_view(XmlNode::Text(element.get())) != name)
        return nullptr;
    return element;
}

std::unique_ptr<XmlNode> parseElement(const std::string& bytes, int maxDepth) {
    XmlDocumentBuilder builder(maxDepth);
    return parseElement(builder, bytes);
}

std::unique_ptr<XmlNode> parseElement(XmlDocumentBuilder& builder, const std::string& bytes) {
    // Fed in pieces, so that the parser's own copy of a long header stays small.
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        if (builder.Feed(bytes.data() + at, std::min(kPiece, bytes.size() - at)) != XML_OK)
            return nullptr;
    }
    return builder.Finish();
}

bool readAt(host::File& file, uint64_t offset, char* bytes, size_t size) {
    if (file.seek(static_cast<int64_t>(offset), host::Whence::Begin, nullptr) != 0)
        return false;
    size_t got = 0;
    while (got < size) {
        size_t done = 0;
        if (file.read(bytes + got, size - got, done) != 0 || done == 0)
            return false;
        got += done;
    }
    return true;
}

bool readAt(host::File& file, uint64_t offset, size_t size, std::string& bytes) {
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return readAt(file, offset, bytes.data(), size);
}

bool indexPath(WideString& path) {
    std::u16string full = host::cacheDirectory();
    full += u'\\';
    full += kFileName;
    return path.assign(full.c_str()) == 0;
}

}  // namespace index_file

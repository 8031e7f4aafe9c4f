#include "krtlib/database_index_writer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "common/ordered_task_pool.h"
#include "common/xml_document_builder.h"
#include "common/xml_writer.h"
#include "host/file_replacement.h"
#include "host/paths.h"
#include "krtlib/database_index.h"
#include "krtlib/database_index_format.h"
#include "krtlib/database_stream.h"
#include "krtlib/package_header.h"

namespace {

using index_file::Encoder;
using index_file::kTailUnits;
using index_file::parseElement;
using index_file::parseHeader;
using index_file::readAt;

// How deep a full read of the database lets elements nest, the root at depth 1.
constexpr int kMaxDepth = XmlDocumentBuilder::kDefaultMaxDepth;

// Whether saving `node` at `depth` writes exactly `bytes`.
bool savedAs(const XmlNode* node, int depth, const std::string& bytes) {
    XmlMatchingWriter saved(bytes);
    return XmlNode::Write(node, saved, depth) == XML_OK && saved.matchedAll();
}

// Appends what the headers block keeps of `header`, from its element's name to its
// Predecessors.
void encodeHeader(Encoder& out, const PackageHeader& header) {
    out.text(XmlNode::Text(header.GetElement()));
    out.text(header.GetName());
    out.text(header.GetVersion());
    out.text(header.GetDescription());

    DependencyEntryList dependencies;
    out.number(static_cast<uint32_t>(header.GetDependencies(dependencies)));
    out.number(static_cast<uint32_t>(dependencies.count()));
    for (const DependencyEntry* entry : dependencies) {
        out.text(entry->Name.text());
        out.text(entry->Version.text());
        out.number(entry->Slave ? 1 : 0);
    }
    LanguageEntryList languages;
    out.number(static_cast<uint32_t>(header.GetLanguages(languages)));
    out.number(static_cast<uint32_t>(languages.count()));
    for (const LanguageEntry* entry : languages) {
        out.text(entry->LangTag.text());
        out.text(entry->Name.text());
        out.text(entry->Version.text());
    }
    WideStringList predecessors;
    out.number(static_cast<uint32_t>(header.GetPredecessors(predecessors)));
    out.number(static_cast<uint32_t>(predecessors.count()));
    for (const char16_t* name : predecessors)
        out.text(name);
}

// Appends the header's Files and Devices lists to a files block; `at` gets where each
// begins and where the second ends.
void encodeFiles(std::vector<char16_t>& block, const PackageHeader& header, uint64_t at[3]) {
    Encoder out(block);
    for (const char16_t* list : {u"Files", u"Devices"}) {
        *at++ = block.size();
        const XmlNode* entries = XmlNode::Find(header.GetElement(), list);
        const char16_t* path = list[0] == u'F' ? u"Name/*" : u"*";
        uint32_t count = 0;
        for (const XmlNode* e = XmlNode::FirstChild(entries); e; e = XmlNode::NextSibling(e))
            ++count;
        out.number(entries != nullptr ? 1 : 0);
        out.number(count);
        for (const XmlNode* e = XmlNode::FirstChild(entries); e; e = XmlNode::NextSibling(e))
            out.text(XmlNode::Text(XmlNode::Find(e, path)));
    }
    *at = block.size();
}

// Writes finished blocks to the index file, naming the database as `status`. Whether
// the index is in place.
bool writeIndexFile(const std::vector<char16_t>& headers, const std::vector<char16_t>& files,
                    uint32_t count, const host::FileStatus& status) {
    WideString path;
    if (!index_file::indexPath(path))
        return false;
    index_file::FileHead head{};
    std::memcpy(head.magic, index_file::kMagic, sizeof head.magic);
    head.format = index_file::kFormat;
    head.count = count;
    head.device = status.device;
    head.inode = status.inode;
    head.size = status.size;
    head.modified = status.modifiedNanos;
    head.changed = status.changedNanos;
    head.units = headers.size();
    head.fileUnits = files.size();
    head.checksum = index_file::checksum(headers.data(), headers.size());
    head.fileChecksum = index_file::checksum(files.data(), files.size());

    // No sync: the index is only ever a copy of what the database says, and one that is
    // lost or stale is rebuilt by the next full read.
    host::FileReplacement replacement(host::Durability::None);
    constexpr uint32_t kOwnerOnly = 0600;
    if (replacement.begin(path.view(), kOwnerOnly) != 0 &&
        (host::makeDirectory(std::u16string_view(host::cacheDirectory())) != 0 ||
         replacement.begin(path.view(), kOwnerOnly) != 0))
        return false;
    const auto put = [&replacement](const void* data, size_t size) {
        return replacement.write(std::string_view(static_cast<const char*>(data), size)) == 0;
    };
    return put(&head, sizeof head) && put(headers.data(), headers.size() * sizeof(char16_t)) &&
           put(files.data(), files.size() * sizeof(char16_t)) && replacement.commit() == 0;
}

// Headers of the database read from their lines apart from the blocks they go into, so
// that several can be read at once: each header's record body and lists, one after
// another, for the builder to put in place in order.
struct EncodedHeaders {
    struct Ends {
        size_t body;     // where its record body ends in `bodies`
        size_t devices;  // where its Devices list begins in `lists`
        size_t lists;    // where its lists end
    };
    std::vector<std::string> lines;
    std::vector<uint64_t> offsets;
    std::vector<char16_t> bodies;
    std::vector<char16_t> lists;
    std::vector<Ends> ends;

    // Reads every header from its lines: true when each is one element, nested no deeper
    // than a full read allows below the root, that saving writes exactly as its lines.
    bool Encode() {
        try {
            Encoder out(bodies);
            // One level below the root: nested no deeper than a full read allows.
            XmlDocumentBuilder parser(kMaxDepth - 1);
            for (const std::string& text : lines) {
                if (&text != &lines.front())
                    parser.Reset();
                const std::unique_ptr<XmlNode> header = parseElement(parser, text);
                if (!header || !savedAs(header.get(), 1, text))
                    return false;
                const PackageHeader read(header.get());
                encodeHeader(out, read);
                uint64_t at[3];
                encodeFiles(lists, read, at);
                ends.push_back({bodies.size(), static_cast<size_t>(at[1]), lists.size()});
            }
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
};

// Collects the blocks of a new index. May throw std::bad_alloc.
class IndexBuilder {
  public:
    IndexBuilder(const char16_t* rootName, size_t units, size_t fileUnits) : out_(headers_) {
        headers_.reserve(units);
        files_.reserve(fileUnits);
        out_.text(rootName);
    }

    // A header still deferred to `index`: its record and lists as they were kept there,
    // with its new lines.
    void Copy(const DatabaseIndex& index, const DatabaseIndex::Header& kept, uint64_t offset,
              uint32_t length) {
        const char16_t* headers = index.HeadersBlock();
        const char16_t* files = index.FilesBlock();
        const size_t start = begin(offset, length);
        // Behind the record's length (2 units), offset (4) and line length (2).
        headers_.insert(headers_.end(), headers + kept.record + 8, headers + kept.end - kTailUnits);
        const size_t at = files_.size();
        files_.insert(files_.end(), files + kept.files, files + kept.filesEnd);
        const uint64_t lists[3] = {at, at + (kept.devices - kept.files), files_.size()};
        end(start, lists);
    }
    // A header read from its lines.
    void Add(const PackageHeader& header, uint64_t offset, uint32_t length) {
        const size_t start = begin(offset, length);
        encodeHeader(out_, header);
        uint64_t lists[3];
        encodeFiles(files_, header, lists);
        end(start, lists);
    }
    // Headers read apart, in their order.
    void Add(const EncodedHeaders& encoded) {
        size_t body = 0;
        size_t list = 0;
        for (size_t i = 0; i < encoded.ends.size(); ++i) {
            const EncodedHeaders::Ends& ends = encoded.ends[i];
            const size_t start =
                begin(encoded.offsets[i], static_cast<uint32_t>(encoded.lines[i].size()));
            headers_.insert(headers_.end(), encoded.bodies.begin() + body,
                            encoded.bodies.begin() + ends.body);
            const size_t at = files_.size();
            files_.insert(files_.end(), encoded.lists.begin() + list,
                          encoded.lists.begin() + ends.lists);
            const uint64_t lists[3] = {at, at + (ends.devices - list), files_.size()};
            end(start, lists);
            body = ends.body;
            list = ends.lists;
        }
    }
    bool Write(const host::FileStatus& database) {
        return writeIndexFile(headers_, files_, count_, database);
    }

  private:
    size_t begin(uint64_t offset, uint32_t length) {
        const size_t start = headers_.size();
        out_.number(0);
        out_.wide(offset);
        out_.number(length);
        return start;
    }
    void end(size_t start, const uint64_t lists[3]) {
        for (int i = 0; i < 3; ++i)
            out_.wide(lists[i]);
        const auto units = static_cast<uint32_t>(headers_.size() - start);
        headers_[start] = static_cast<char16_t>(units & 0xFFFF);
        headers_[start + 1] = static_cast<char16_t>(units >> 16);
        ++count_;
    }

    std::vector<char16_t> headers_;
    std::vector<char16_t> files_;
    Encoder out_;
    uint32_t count_ = 0;
};

// The units of both blocks that the headers of `root` still deferred to an index take.
void keptUnits(const XmlNode& root, size_t& units, size_t& fileUnits) {
    units = 0;
    fileUnits = 0;
    for (const XmlNode* child = XmlNode::FirstChild(&root); child != nullptr;
         child = XmlNode::NextSibling(child)) {
        const DatabaseIndex::Header* header = nullptr;
        if (DatabaseIndex::Of(child, header) != nullptr) {
            units += header->end - header->record;
            fileUnits += header->filesEnd - header->files;
        }
    }
}

// Headers handed to one reader at a time; the database size below which one thread reads
// them all; the most threads that read (one per core up to that: each holds a parser and
// an allocator arena of its own).
constexpr size_t kHeadersPerTask = 16;
constexpr uint64_t kParallelFrom = 1 << 20;
constexpr unsigned kMaxReaders = 16;

int readerThreads(uint64_t databaseSize) {
    const unsigned cores = std::thread::hardware_concurrency();
    return databaseSize < kParallelFrom || cores < 2
               ? 1
               : static_cast<int>(std::min(cores, kMaxReaders));
}

// Reads the stream's headers into `builder`, in their order, on up to `threads` threads.
// False when one of them does not read as its lines say. May throw std::bad_alloc.
bool readHeaders(DatabaseStream& stream, IndexBuilder& builder, int threads) {
    OrderedTaskPool readers(threads, static_cast<size_t>(threads) * 2);
    std::deque<EncodedHeaders> given;
    bool read = true;
    const auto takeOldest = [&] {
        read = readers.take() == 1 && read;
        if (read)
            builder.Add(given.front());
        given.pop_front();
    };
    for (bool more = true; more && read;) {
        EncodedHeaders next;
        std::string lines;
        uint64_t offset = 0;
        while (next.lines.size() < kHeadersPerTask && (more = stream.Next(lines, offset))) {
            next.lines.push_back(std::move(lines));
            next.offsets.push_back(offset);
        }
        if (next.lines.empty())
            break;
        if (readers.full())
            takeOldest();
        given.push_back(std::move(next));
        EncodedHeaders* task = &given.back();
        readers.add([task] { return task->Encode() ? 1 : 0; });
    }
    while (!readers.empty())
        takeOldest();
    return read;
}

}  // namespace

void WriteIndexAfterSave(std::unique_ptr<XmlNode> root, const std::vector<uint64_t>& positions,
                         host::File& database) {
    host::FileStatus status;
    if (!root || database.status(status) != 0)
        return;
    try {
        size_t units = 0;
        size_t fileUnits = 0;
        keptUnits(*root, units, fileUnits);
        IndexBuilder builder(XmlNode::Text(root.get()), units + 4096, fileUnits + 4096);
        std::string bytes;
        for (size_t at = 0;; ++at) {
            std::unique_ptr<XmlNode> child = XmlNode::Detach(XmlNode::FirstChild(root.get()));
            if (!child)
                break;
            if (at + 1 >= positions.size() || XmlNode::Type(child.get()) != NodeElement)
                return;
            const uint64_t offset = positions[at];
            const auto length = static_cast<uint32_t>(positions[at + 1] - offset);
            const DatabaseIndex::Header* kept = nullptr;
            if (const DatabaseIndex* index = DatabaseIndex::WithFiles(child.get(), kept)) {
                builder.Copy(*index, *kept, offset, length);
                continue;
            }
            const std::u16string name(XmlNode::Text(child.get()));
            child.reset();
            std::unique_ptr<XmlNode> element;
            if (readAt(database, offset, length, bytes))
                element = parseHeader(bytes, name.c_str());
            if (!element)
                return;
            builder.Add(PackageHeader(element.get()), offset, length);
        }
        (void)builder.Write(status);
    } catch (const std::bad_alloc&) {
    }
}

bool WriteIndexFromFile(host::File& database) {
    host::FileStatus status;
    if (database.status(status) != 0 || database.seek(0, host::Whence::Begin, nullptr) != 0)
        return false;
    try {
        DatabaseStream stream(database);
        std::string opening;
        if (!stream.Begin(opening) || opening.size() < 2)
            return false;
        // The root alone, as it would be saved without headers.
        const std::string closing = "</" + opening.substr(1);
        const std::unique_ptr<XmlNode> root = parseElement(opening + closing, kMaxDepth);
        if (!root || XmlNode::FirstChild(root.get()) != nullptr ||
            !savedAs(root.get(), 0, opening + closing))
            return false;
        IndexBuilder builder(XmlNode::Text(root.get()), status.size / 4, status.size / 4);
        return readHeaders(stream, builder, readerThreads(status.size)) &&
               stream.Finished(closing) && builder.Write(status);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

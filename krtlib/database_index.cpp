#include "krtlib/database_index.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "common/xml_document_builder.h"
#include "common/xml_writer.h"
#include "host/paths.h"
#include "krtlib/package_header.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

// The index file: a fixed head, then two blocks of 16-bit units, each with its own
// checksum. Numbers take two units (four for 64 bits), low half first; a text takes its
// unit count with the terminating zero (0 for an absent text), then its units.
//
// The headers block holds the root's name, then one record per header: its length in
// units, where its lines lie, the element's name, Name, Version, Description, the
// Dependencies (result code, count, each Name, Version, Slave), Languages (code, count,
// each LangTag, Name, Version) and Predecessors (code, count, each Name) as the readers
// answer them, and where the header's lists lie in the files block. The files block,
// read only by the operations that look at installed files, holds for each header its
// Files and Devices lists (present, count, each entry's key or an absent text).
namespace {

constexpr char kMagic[8] = {'V', 'X', 'Q', 'K', 'I', 'D', 'X', '\n'};
// Changes whenever the layout or what a reader answers changes.
constexpr uint32_t kFormat = 2;
// The record's tail: where the Files list, the Devices list and their end lie.
constexpr size_t kTailUnits = 12;
constexpr uint32_t kAbsent = 0;

struct FileHead {
    char magic[8];
    uint32_t format;
    uint32_t count;  // headers
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modified;
    int64_t changed;
    uint64_t units;          // of the headers block
    uint64_t fileUnits;      // of the files block, which follows it
    uint32_t checksum;       // CRC-32 of the headers block's bytes
    uint32_t fileChecksum;   // and of the files block's
};

bool sameFile(const host::FileStatus& a, const host::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNanos == b.modifiedNanos && a.changedNanos == b.changedNanos;
}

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

// Appends numbers and texts to a storage. May throw std::bad_alloc.
class Encoder {
  public:
    explicit Encoder(std::vector<char16_t>& out) : out_(out) {}
    void number(uint32_t value) {
        out_.push_back(static_cast<char16_t>(value & 0xFFFF));
        out_.push_back(static_cast<char16_t>(value >> 16));
    }
    void wide(uint64_t value) {
        number(static_cast<uint32_t>(value));
        number(static_cast<uint32_t>(value >> 32));
    }
    void text(const char16_t* value) {
        if (value == nullptr) {
            number(kAbsent);
            return;
        }
        const size_t length = std::char_traits<char16_t>::length(value);
        number(static_cast<uint32_t>(length + 1));
        out_.insert(out_.end(), value, value + length + 1);
    }

  private:
    std::vector<char16_t>& out_;
};

// Reads numbers and texts back; any read past the end, or a text not ending in zero,
// spoils the cursor and reads as 0 or absent from then on.
class Cursor {
  public:
    Cursor(const char16_t* storage, size_t at, size_t end) : data_(storage), at_(at), end_(end) {}
    uint32_t number() {
        if (!ok_ || end_ - at_ < 2) {
            ok_ = false;
            return 0;
        }
        const uint32_t value = data_[at_] | static_cast<uint32_t>(data_[at_ + 1]) << 16;
        at_ += 2;
        return value;
    }
    uint64_t wide() {
        const uint64_t low = number();
        return low | static_cast<uint64_t>(number()) << 32;
    }
    const char16_t* text() {
        const uint32_t units = number();
        if (units == kAbsent || !ok_)
            return nullptr;
        if (end_ - at_ < units || data_[at_ + units - 1] != 0) {
            ok_ = false;
            return nullptr;
        }
        const char16_t* value = data_ + at_;
        at_ += units;
        return value;
    }
    // Skips a list of `count` entries of `texts` texts and `numbers` numbers each.
    void skipEntries(uint32_t count, int texts, int numbers) {
        for (uint32_t i = 0; i < count && ok_; ++i) {
            for (int t = 0; t < texts; ++t)
                (void)text();
            for (int n = 0; n < numbers; ++n)
                (void)number();
        }
    }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] size_t at() const { return at_; }

  private:
    const char16_t* data_;
    size_t at_;
    size_t end_;
    bool ok_ = true;
};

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

// Reads one header from its lines; null when they are not one element named `name`.
std::unique_ptr<XmlNode> parseHeader(const std::string& bytes, const char16_t* name) {
    // Fed in pieces, so that the parser's own copy of a long header stays small.
    constexpr size_t kPiece = 64 * 1024;
    XmlDocumentBuilder builder;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
        if (builder.Feed(bytes.data() + at, std::min(kPiece, bytes.size() - at)) != XML_OK)
            return nullptr;
    }
    std::unique_ptr<XmlNode> element = builder.Finish();
    if (!element || name == nullptr || std::u16string_view(XmlNode::Text(element.get())) != name)
        return nullptr;
    return element;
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

// The index files live in the host's cache directory: they are no part of the machine.
bool pathOf(const char16_t* name, WideString& path) {
    std::u16string full = host::cacheDirectory();
    full += u'\\';
    full += name;
    return path.assign(full.c_str()) == 0;
}

// Writes finished blocks to the index file, naming the database as `status`.
void writeIndexFile(const std::vector<char16_t>& headers, const std::vector<char16_t>& files,
                    uint32_t count, const host::FileStatus& status) {
    WideString path;
    WideString newPath;
    if (!pathOf(DatabaseIndex::kFileName, path) || !pathOf(DatabaseIndex::kNewFileName, newPath))
        return;
    FileHead head{};
    std::memcpy(head.magic, kMagic, sizeof head.magic);
    head.format = kFormat;
    head.count = count;
    head.device = status.device;
    head.inode = status.inode;
    head.size = status.size;
    head.modified = status.modifiedNanos;
    head.changed = status.changedNanos;
    head.units = headers.size();
    head.fileUnits = files.size();
    head.checksum = checksum(headers.data(), headers.size());
    head.fileChecksum = checksum(files.data(), files.size());

    host::OpenMode mode;
    mode.write = true;
    mode.create = true;
    mode.truncate = true;
    mode.binary = true;
    mode.permissions = 0600;
    std::unique_ptr<host::File> file;
    if (host::openFile(newPath.view(), mode, host::Share::DenyAll, file) != 0 &&
        (host::makeDirectory(std::u16string_view(host::cacheDirectory())) != 0 ||
         host::openFile(newPath.view(), mode, host::Share::DenyAll, file) != 0))
        return;
    const auto put = [&file](const void* data, size_t size) {
        size_t done = 0;
        return file->write(data, size, done) == 0 && done == size;
    };
    bool written = put(&head, sizeof head) &&
                   put(headers.data(), headers.size() * sizeof(char16_t)) &&
                   put(files.data(), files.size() * sizeof(char16_t));
    written = file->close() == 0 && written;
    if (!written || host::renameFile(newPath.view(), path.view()) != 0)
        (void)host::removeFile(newPath.view());
}

}  // namespace

DatabaseIndex::~DatabaseIndex() = default;

// ---- Reading the index

std::shared_ptr<DatabaseIndex> DatabaseIndex::Open(std::unique_ptr<host::File>& database) {
    host::FileStatus status;
    WideString path;
    if (!database || database->status(status) != 0 || !pathOf(kFileName, path))
        return nullptr;
    host::OpenMode mode;
    mode.read = true;
    mode.binary = true;
    std::unique_ptr<host::File> file;
    if (host::openFile(path.view(), mode, host::Share::DenyWrite, file) != 0 ||
        CheckStateFile(*file, path.view()) != KRT_ERR_OK)
        return nullptr;
    FileHead head{};
    size_t done = 0;
    host::FileStatus indexStatus;
    if (file->read(&head, sizeof head, done) != 0 || done != sizeof head ||
        std::memcmp(head.magic, kMagic, sizeof kMagic) != 0 || head.format != kFormat ||
        head.device != status.device || head.inode != status.inode ||
        head.size != status.size || head.modified != status.modifiedNanos ||
        head.changed != status.changedNanos || file->status(indexStatus) != 0 ||
        indexStatus.size < sizeof head || head.units > indexStatus.size ||
        head.fileUnits > indexStatus.size ||
        (head.units + head.fileUnits) * sizeof(char16_t) != indexStatus.size - sizeof head)
        return nullptr;
    std::shared_ptr<DatabaseIndex> index(new (std::nothrow) DatabaseIndex());
    if (!index)
        return nullptr;
    index->status_ = status;
    index->units_ = head.units;
    index->fileUnits_ = head.fileUnits;
    index->fileChecksum_ = head.fileChecksum;
    index->storage_.reset(new (std::nothrow) char16_t[head.units]);
    try {
        index->headers_.reserve(head.count);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!index->storage_ ||
        !readAt(*file, sizeof head, reinterpret_cast<char*>(index->storage_.get()),
                head.units * sizeof(char16_t)) ||
        checksum(index->storage_.get(), index->units_) != head.checksum || !index->decode() ||
        index->headers_.size() != head.count)
        return nullptr;
    index->indexFile_ = std::move(file);
    index->database_ = std::move(database);
    return index;
}

bool DatabaseIndex::decode() {
    Cursor cursor(storage_.get(), 0, units_);
    rootName_ = cursor.text();
    if (!cursor.ok() || rootName_ == nullptr)
        return false;
    while (cursor.at() < units_) {
        const size_t start = cursor.at();
        const uint32_t units = cursor.number();
        if (!cursor.ok() || units < 2 + kTailUnits || units_ - start < units)
            return false;
        Cursor record(storage_.get(), cursor.at(), start + units);
        Header header;
        header.record = start;
        header.end = start + units;
        header.offset = record.wide();
        header.length = record.number();
        header.element = record.text();
        header.name = record.text();
        header.version = record.text();
        header.description = record.text();
        // Each list: a code, a count, the entries.
        const auto skipList = [&record](size_t& at, int texts, int numbers) {
            at = record.at();
            (void)record.number();
            const uint32_t count = record.number();
            record.skipEntries(count, texts, numbers);
        };
        skipList(header.dependencies, 2, 1);
        skipList(header.languages, 3, 0);
        skipList(header.predecessors, 1, 0);
        const size_t tail = record.at();
        header.files = record.wide();
        header.devices = record.wide();
        header.filesEnd = record.wide();
        if (!record.ok() || record.at() != header.end || tail + kTailUnits != header.end ||
            header.element == nullptr || header.offset > status_.size ||
            header.length > status_.size - header.offset || header.files > header.devices ||
            header.devices > header.filesEnd || header.filesEnd > fileUnits_)
            return false;
        try {
            headers_.push_back(header);
        } catch (const std::bad_alloc&) {
            return false;
        }
        cursor = Cursor(storage_.get(), header.end, units_);
    }
    return true;
}

bool DatabaseIndex::filesRead() {
    if (!filesTried_) {
        filesTried_ = true;
        fileStorage_.reset(new (std::nothrow) char16_t[fileUnits_ == 0 ? 1 : fileUnits_]);
        const uint64_t at = sizeof(FileHead) + units_ * sizeof(char16_t);
        if (!fileStorage_ ||
            !readAt(*indexFile_, at, reinterpret_cast<char*>(fileStorage_.get()),
                    fileUnits_ * sizeof(char16_t)) ||
            checksum(fileStorage_.get(), fileUnits_) != fileChecksum_)
            fileStorage_.reset();
        indexFile_.reset();
    }
    return fileStorage_ != nullptr;
}

std::unique_ptr<XmlNode> DatabaseIndex::MakeTree() {
    std::unique_ptr<XmlNode> root = XmlNode::Create(NodeElement, rootName_);
    if (!root)
        return nullptr;
    for (size_t item = 0; item < headers_.size(); ++item) {
        std::unique_ptr<XmlNode> header =
            XmlNode::CreateDeferred(headers_[item].element, shared_from_this(), item);
        if (XmlNode::AppendNode(root.get(), std::move(header)) == nullptr)
            return nullptr;
    }
    return root;
}

const DatabaseIndex* DatabaseIndex::Of(const XmlNode* element, const Header*& header) {
    size_t item = 0;
    auto* index = dynamic_cast<DatabaseIndex*>(XmlNode::DeferredSource(element, item));
    if (index != nullptr)
        header = &index->headers_[item];
    return index;
}

const DatabaseIndex* DatabaseIndex::WithFiles(const XmlNode* element, const Header*& header) {
    size_t item = 0;
    auto* index = dynamic_cast<DatabaseIndex*>(XmlNode::DeferredSource(element, item));
    if (index == nullptr || !index->filesRead())
        return nullptr;
    header = &index->headers_[item];
    return index;
}

// ---- The readers

namespace {

// Appends a record made by `fill`; 0 or KRT_ERR_MEMORY.
template <typename Entry, typename Fill>
int appendRecord(OwningPointerList<Entry>& list, Fill&& fill) {
    std::unique_ptr<Entry> entry(new (std::nothrow) Entry());
    if (!entry || !fill(*entry))
        return KRT_ERR_MEMORY;
    return list.append(std::move(entry)) == StatusCode::Ok ? KRT_ERR_OK : KRT_ERR_MEMORY;
}

}  // namespace

int DatabaseIndex::ReadDependencies(const Header& header, DependencyEntryList& list) const {
    Cursor in(storage_.get(), header.dependencies, header.languages);
    const int code = static_cast<int>(in.number());
    for (uint32_t count = in.number(); count > 0; --count) {
        const char16_t* name = in.text();
        const char16_t* version = in.text();
        const bool slave = in.number() != 0;
        if (appendRecord(list, [&](DependencyEntry& record) {
                record.Slave = slave;
                return record.Name.assign(name) == 0 && record.Version.assign(version) == 0;
            }) != KRT_ERR_OK)
            return KRT_ERR_MEMORY;
    }
    return code;
}

int DatabaseIndex::ReadLanguages(const Header& header, LanguageEntryList& list) const {
    Cursor in(storage_.get(), header.languages, header.predecessors);
    const int code = static_cast<int>(in.number());
    for (uint32_t count = in.number(); count > 0; --count) {
        const char16_t* tag = in.text();
        const char16_t* name = in.text();
        const char16_t* version = in.text();
        if (appendRecord(list, [&](LanguageEntry& record) {
                return record.LangTag.assign(tag) == 0 && record.Name.assign(name) == 0 &&
                       record.Version.assign(version) == 0;
            }) != KRT_ERR_OK)
            return KRT_ERR_MEMORY;
    }
    return code;
}

int DatabaseIndex::ReadPredecessors(const Header& header, WideStringList& list) const {
    Cursor in(storage_.get(), header.predecessors, header.end - kTailUnits);
    const int code = static_cast<int>(in.number());
    for (uint32_t count = in.number(); count > 0; --count) {
        if (list.append(in.text()) != StatusCode::Ok)
            return KRT_ERR_MEMORY;
    }
    return code;
}

int DatabaseIndex::ReadFileNames(const Header& header, WideStringList& list) const {
    Cursor in(fileStorage_.get(), header.files, header.devices);
    (void)in.number();
    int result = KRT_ERR_OK;
    for (uint32_t count = in.number(); count > 0; --count) {
        const char16_t* name = in.text();
        if (name == nullptr || *name == 0)
            result = KRT_ERR_CORRUPT;
        else if (list.append(name) != StatusCode::Ok)
            return KRT_ERR_MEMORY;
    }
    return result;
}

bool DatabaseIndex::HasFiles(const Header& header) const {
    return Cursor(fileStorage_.get(), header.files, header.devices).number() != 0;
}

int DatabaseIndex::IndexFiles(const Header& header, XmlNodeTable& table, XmlNode* value) const {
    return indexKeys(header.files, header.devices, table, value);
}

int DatabaseIndex::IndexDevices(const Header& header, XmlNodeTable& table, XmlNode* value) const {
    return indexKeys(header.devices, header.filesEnd, table, value);
}

int DatabaseIndex::indexKeys(size_t at, size_t end, XmlNodeTable& table, XmlNode* value) const {
    Cursor in(fileStorage_.get(), at, end);
    (void)in.number();
    int result = XML_OK;
    for (uint32_t count = in.number(); count > 0; --count) {
        if (!XmlNode::IndexKey(table, in.text(), value, result))
            return XML_NO_MEMORY;
    }
    return result;
}

// ---- The headers' own lines

bool DatabaseIndex::unchanged() {
    host::FileStatus now;
    if (database_->status(now) != 0 || !sameFile(now, status_))
        damaged_ = true;
    return !damaged_;
}

std::unique_ptr<XmlNode> DatabaseIndex::ReadElement(size_t item) {
    const Header& header = headers_[item];
    std::string bytes;
    std::unique_ptr<XmlNode> element;
    if (unchanged() && readAt(*database_, header.offset, header.length, bytes))
        element = parseHeader(bytes, header.element);
    if (!element)
        damaged_ = true;
    return element;
}

int DatabaseIndex::WriteElement(size_t item, int depth, XmlLineWriter& writer) {
    if (depth != 1)
        return XML_MISSING;
    if (!content_) {
        // Copying the untouched headers reads the whole file once.
        content_.reset(new (std::nothrow) char[status_.size]);
        if (!content_ || !unchanged() || !readAt(*database_, 0, content_.get(), status_.size)) {
            damaged_ = true;
            content_.reset();
            return XML_IO_ERROR;
        }
    }
    const Header& header = headers_[item];
    return writer.WriteEncoded(content_.get() + header.offset, header.length);
}

// ---- Writing the index

namespace {

// Collects the blocks of a new index. May throw std::bad_alloc.
class IndexBuilder {
  public:
    IndexBuilder(const char16_t* rootName, size_t units, size_t fileUnits) : out_(headers_) {
        headers_.reserve(units);
        files_.reserve(fileUnits);
        out_.text(rootName);
    }

    // A header still deferred to an index: its record and lists as they were kept
    // (`headers` and `files`, that index's blocks), with its new lines.
    void Copy(const DatabaseIndex::Header& kept, const char16_t* headers, const char16_t* files,
              uint64_t offset, uint32_t length) {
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
    void Write(const host::FileStatus& database) {
        writeIndexFile(headers_, files_, count_, database);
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

}  // namespace

void DatabaseIndex::keptUnits(const XmlNode& root, size_t& units, size_t& fileUnits) {
    units = 0;
    fileUnits = 0;
    for (const XmlNode* child = XmlNode::FirstChild(&root); child != nullptr;
         child = XmlNode::NextSibling(child)) {
        size_t item = 0;
        if (auto* kept = dynamic_cast<DatabaseIndex*>(XmlNode::DeferredSource(child, item))) {
            const Header& header = kept->headers_[item];
            units += header.end - header.record;
            fileUnits += header.filesEnd - header.files;
        }
    }
}

void DatabaseIndex::WriteAfterSave(std::unique_ptr<XmlNode> root,
                                   const std::vector<uint64_t>& positions, host::File& database) {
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
            size_t item = 0;
            auto* kept = dynamic_cast<DatabaseIndex*>(XmlNode::DeferredSource(child.get(), item));
            if (kept != nullptr && kept->filesRead()) {
                builder.Copy(kept->headers_[item], kept->storage_.get(),
                             kept->fileStorage_.get(), offset, length);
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
        builder.Write(status);
    } catch (const std::bad_alloc&) {
    }
}

void DatabaseIndex::WriteAfterLoad(const XmlNode& root, host::File& database) {
    host::FileStatus status;
    if (database.status(status) != 0)
        return;
    try {
        XmlStringWriter saved;
        std::vector<uint64_t> positions;
        std::string bytes;
        if (WriteDocument(&root, saved, positions) != XML_OK ||
            saved.bytes().size() != status.size || !readAt(database, 0, status.size, bytes) ||
            bytes != saved.bytes())
            return;  // not what a save writes: the headers' lines are not theirs alone
        IndexBuilder builder(XmlNode::Text(&root), status.size / 4, status.size / 4);
        size_t at = 0;
        for (const XmlNode* child = XmlNode::FirstChild(&root); child != nullptr;
             child = XmlNode::NextSibling(child), ++at) {
            if (XmlNode::Type(child) != NodeElement)
                return;
            builder.Add(PackageHeader(const_cast<XmlNode*>(child)), positions[at],
                        static_cast<uint32_t>(positions[at + 1] - positions[at]));
        }
        builder.Write(status);
    } catch (const std::bad_alloc&) {
    }
}

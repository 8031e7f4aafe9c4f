#include "krtlib/database_index.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/xml_writer.h"
#include "krtlib/database_index_format.h"
#include "krtlib/package_header.h"
#include "krtlib/result_codes.h"
#include "krtlib/state_files.h"

namespace {

using index_file::checksum;
using index_file::Cursor;
using index_file::FileHead;
using index_file::kFormat;
using index_file::kMagic;
using index_file::kTailUnits;
using index_file::parseHeader;
using index_file::readAt;

// The index holds byte offsets into the database, so a difference in any of these values means the
// offsets may no longer point at the headers.
bool sameFile(const host::FileStatus& a, const host::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNanos == b.modifiedNanos && a.changedNanos == b.changedNanos;
}

}  // namespace

DatabaseIndex::~DatabaseIndex() = default;

// ---- Reading the index

std::shared_ptr<DatabaseIndex> DatabaseIndex::Open(std::unique_ptr<host::File>& database) {
    host::FileStatus status;
    WideString path;
    if (!database || database->status(status) != 0 || !index_file::indexPath(path))
        return nullptr;
    const host::OpenMode mode = host::OpenMode::readOnly();
    std::unique_ptr<host::File> file;
    if (host::openFile(path.view(), mode, host::Share::DenyWrite, file) != 0 ||
        CheckStateFile(*file, path.view()) != KRT_ERR_OK)
        return nullptr;
    FileHead head{};
    size_t done = 0;
    host::FileStatus indexStatus;
    if (file->read(&head, sizeof head, done) != 0 || done != sizeof head ||
        std::memcmp(head.magic, kMagic, sizeof kMagic) != 0 || head.format != kFormat ||
        head.device != status.device || head.inode != status.inode || head.size != status.size ||
        head.modified != status.modifiedNanos || head.changed != status.changedNanos ||
        file->status(indexStatus) != 0 || indexStatus.size < sizeof head ||
        head.units > indexStatus.size || head.fileUnits > indexStatus.size ||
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
    // Walks the headers block once and notes where each record and each list begins. Texts stay in
    // the storage and the records point at them, so storage_ must not be replaced while headers_
    // is in use.
    Cursor cursor(storage_.get(), 0, units_);
    rootName_ = cursor.text();
    if (!cursor.ok() || rootName_ == nullptr)
        return false;
    while (cursor.at() < units_) {
        const size_t start = cursor.at();
        const uint32_t units = cursor.number();
        // A record's length includes its own two units and the tail, so anything below 14 cannot
        // be valid. A record that starts at unit 10 with length 60 ends at unit 70.
        if (!cursor.ok() || units < 2 + kTailUnits || units_ - start < units)
            return false;
        // This cursor ends with the record, so a wrong count inside it cannot run into the next
        // one.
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
            // Only the start of the list is remembered. Its entries are stepped over, which also
            // proves that they fit, so the readers can later trust the counts.
            at = record.at();
            (void)record.number();
            const uint32_t count = record.number();
            record.skipEntries(count, texts, numbers);
        };
        skipList(header.dependencies, 2, 1);
        skipList(header.languages, 3, 0);
        skipList(header.predecessors, 1, 0);
        // The tail is three 64-bit positions of four units each. The lists must end exactly where
        // it begins, because ReadPredecessors finds its limit by counting back from the record's
        // end.
        const size_t tail = record.at();
        header.files = record.wide();
        header.devices = record.wide();
        header.filesEnd = record.wide();
        // The offset is checked first and the length against what remains behind it, so their sum
        // is never formed and cannot overflow. The chain files, devices, filesEnd, fileUnits_ must
        // not decrease, since the readers take neighbouring values as start and end of a list.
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
        // The outer cursor has read only the length, so it is set to the record's end to reach the
        // next one.
        cursor = Cursor(storage_.get(), header.end, units_);
    }
    return true;
}

// Loads the files block on the first call and remembers the outcome. After a failure later calls
// answer false without trying again, and callers have to do without the block.
bool DatabaseIndex::filesRead() {
    if (!filesTried_) {
        filesTried_ = true;
        fileStorage_.reset(new (std::nothrow) char16_t[fileUnits_ == 0 ? 1 : fileUnits_]);
        // The files block follows the head and the headers block: with a head of 80 bytes and 100
        // header units it starts at byte 280.
        const uint64_t at = sizeof(FileHead) + units_ * sizeof(char16_t);
        if (!fileStorage_ ||
            !readAt(*indexFile_, at, reinterpret_cast<char*>(fileStorage_.get()),
                    fileUnits_ * sizeof(char16_t)) ||
            checksum(fileStorage_.get(), fileUnits_) != fileChecksum_)
            fileStorage_.reset();
        // Nothing else is read from the index file, so it is closed whether or not the block was
        // usable.
        indexFile_.reset();
    }
    return fileStorage_ != nullptr;
}

std::unique_ptr<XmlNode> DatabaseIndex::MakeTree() {
    std::unique_ptr<XmlNode> root = XmlNode::Create(NodeElement, rootName_);
    if (!root)
        return nullptr;
    // Each child gets its element name, a shared owner of this index and its position in headers_,
    // which is how Of and ReadElement find the record again. shared_from_this requires that the
    // index is already held by a shared_ptr, as Open arranges.
    for (size_t item = 0; item < headers_.size(); ++item) {
        std::unique_ptr<XmlNode> header =
            XmlNode::CreateDeferred(headers_[item].element, shared_from_this(), item);
        if (XmlNode::AppendNode(root.get(), std::move(header)) == nullptr)
            return nullptr;
    }
    return root;
}

// Finds the record behind an element that is still deferred to an index. `header` is set only when
// the result is not null; for an element with another source or none, the caller has to read the
// element itself.
const DatabaseIndex* DatabaseIndex::Of(const XmlNode* element, const Header*& header) {
    size_t item = 0;
    auto* index = dynamic_cast<DatabaseIndex*>(XmlNode::DeferredSource(element, item));
    if (index != nullptr)
        header = &index->headers_[item];
    return index;
}

// Like Of, but it also loads the files block and gives null when that fails. HasFiles,
// ReadFileNames, IndexFiles and IndexDevices use fileStorage_ without a check, so they need an
// index obtained here.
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
    // The entry joins the list only after `fill` has completed it; on failure the unique_ptr frees
    // it and the list keeps the entries it had.
    std::unique_ptr<Entry> entry(new (std::nothrow) Entry());
    if (!entry || !fill(*entry))
        return KRT_ERR_MEMORY;
    return list.append(std::move(entry)) == StatusCode::Ok ? KRT_ERR_OK : KRT_ERR_MEMORY;
}

}  // namespace

int DatabaseIndex::ReadDependencies(const Header& header, DependencyEntryList& list) const {
    // The list ends where the languages begin. decode has already stepped through these entries,
    // so the loop does not test the cursor again.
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
    // This is the code stored when the header was indexed, so it can be an error even though
    // reading here succeeded.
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
    // Predecessors is the last list of the record, so its limit is the start of the tail.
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
    // An entry without a name changes the result but does not stop the loop: for a, an empty name
    // and b the list receives a and b, and the call returns KRT_ERR_CORRUPT.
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
    // The first number of the list is its presence flag, so a header with an empty Files element
    // answers true and one without the element false.
    return Cursor(fileStorage_.get(), header.files, header.devices).number() != 0;
}

int DatabaseIndex::IndexFiles(const Header& header, XmlNodeTable& table, XmlNode* value) const {
    return indexKeys(header.files, header.devices, table, value);
}

int DatabaseIndex::IndexDevices(const Header& header, XmlNodeTable& table, XmlNode* value) const {
    // Devices is the second of the header's two lists and ends at filesEnd, where IndexFiles ends
    // at the start of the devices.
    return indexKeys(header.devices, header.filesEnd, table, value);
}

int DatabaseIndex::indexKeys(size_t at, size_t end, XmlNodeTable& table, XmlNode* value) const {
    Cursor in(fileStorage_.get(), at, end);
    (void)in.number();
    // `result` is handed to each IndexKey call and returned at the end, while a false answer from
    // IndexKey stops at once with XML_NO_MEMORY.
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
    // damaged_ is never cleared here: after one mismatch or failed status call the answer stays
    // false, even if the file later looks the same again.
    if (database_->status(now) != 0 || !sameFile(now, status_))
        damaged_ = true;
    return !damaged_;
}

std::unique_ptr<XmlNode> DatabaseIndex::ReadElement(size_t item) {
    const Header& header = headers_[item];
    std::string bytes;
    std::unique_ptr<XmlNode> element;
    // The recorded offset is valid only for the file that was indexed, so the status is compared
    // before the lines are read.
    if (unchanged() && readAt(*database_, header.offset, header.length, bytes))
        element = parseHeader(bytes, header.element);
    if (!element)
        damaged_ = true;
    return element;
}

int DatabaseIndex::WriteElement(size_t item, int depth, XmlLineWriter& writer) {
    // The kept lines are those of a direct child of the root. For any other depth nothing is
    // written and XML_MISSING tells the caller so.
    if (depth != 1)
        return XML_MISSING;
    if (!content_) {
        // Copying the untouched headers reads the whole file once.
        content_.reset(new (std::nothrow) char[status_.size]);
        // A failure drops the buffer, so that no later call takes half-read content for the file,
        // and sets damaged_, which makes unchanged() refuse from then on.
        if (!content_ || !unchanged() || !readAt(*database_, 0, content_.get(), status_.size)) {
            damaged_ = true;
            content_.reset();
            return XML_IO_ERROR;
        }
    }
    const Header& header = headers_[item];
    // decode has checked that offset and length lie within status_.size, which is the size of this
    // buffer.
    return writer.WriteEncoded(content_.get() + header.offset, header.length);
}

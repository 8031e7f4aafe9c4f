#include "krtlib/package_header.h"

#include <cstdint>
#include <cwctype>
#include <new>
#include <utility>

#include "common/xml_document_builder.h"
#include "krtlib/database_index.h"
#include "krtlib/result_codes.h"

namespace {

constexpr const char16_t* kRootName = u"KRTHeader";

// Reads an integer in `base` (8 or 10) as the C library's strtol does: leading white
// space, an optional sign, digits up to the first other character; saturating at the
// 32-bit limits. 0 for a null text or no digits.
int32_t readInteger(const char16_t* text, int base) {
    if (text == nullptr)
        return 0;
    while (*text != 0 && std::iswspace(static_cast<std::wint_t>(*text)))
        ++text;
    bool negative = false;
    // The increment consumes either sign, but only one: "-12" gives -12, while "+-5" stops at the
    // second sign and gives 0.
    if (*text == u'+' || *text == u'-')
        negative = *text++ == u'-';
    // The negative limit is one larger, 2147483648, which does not fit 32 bits; hence the 64-bit
    // arithmetic.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    // The base also bounds the digits: in base 8, "755" gives 493, and "798" stops at the 9 and
    // gives 7.
    for (; *text >= u'0' && *text < u'0' + base; ++text) {
        value = value * base + (*text - u'0');
        // Clamping at each digit keeps the next multiplication far inside 64 bits, however long
        // the number is.
        if (value > limit)
            value = limit;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// The result may be null; readInteger turns that into 0 and isEmpty counts it as empty.
const char16_t* valueOf(const XmlNode* entry, const char16_t* path) {
    return XmlNode::Text(XmlNode::Find(entry, path));
}

bool isEmpty(const char16_t* value) {
    return value == nullptr || *value == 0;
}

// Creates a record, fills it, and appends it. 0 or KRT_ERR_MEMORY.
template <typename Entry, typename Fill>
int appendEntry(OwningPointerList<Entry>& list, Fill&& fill) {
    // The record stays owned here until it is completely filled, so a failed fill frees it and the
    // list never holds a half-filled one.
    std::unique_ptr<Entry> entry(new (std::nothrow) Entry());
    if (!entry || !fill(*entry))
        return KRT_ERR_MEMORY;
    return list.append(std::move(entry)) == StatusCode::Ok ? KRT_ERR_OK : KRT_ERR_MEMORY;
}

// Walks the entries of the list element `listName` of `header` in document order,
// reading each with `read`, which answers 0, KRT_ERR_CORRUPT for an incomplete entry it
// leaves out, or a failure that ends the walk. Answers 0, KRT_ERR_CORRUPT when an entry
// was left out, or the failure.
template <class Read>
int readList(const XmlNode* header, const char16_t* listName, Read&& read) {
    // Remembers a left-out entry to the end of the walk; later good entries do not clear it. With
    // three entries of which the second has no name, the first and third reach the list and the
    // answer is KRT_ERR_CORRUPT, so callers can get usable records together with that code.
    int result = KRT_ERR_OK;
    const XmlNode* entries = XmlNode::Find(header, listName);
    for (const XmlNode* entry = XmlNode::FirstChild(entries); entry != nullptr;
         entry = XmlNode::NextSibling(entry)) {
        const int code = read(entry);
        if (code == KRT_ERR_CORRUPT)
            result = code;
        else if (code != KRT_ERR_OK)
            return code;
    }
    return result;
}

}  // namespace

PackageHeader::PackageHeader() {
    (void)Reset();
}

PackageHeader::PackageHeader(const char16_t* path, const PinnedFiles* pins) {
    std::unique_ptr<host::File> file;
    int64_t contentOffset = 0;
    // A null path counts as a file that cannot be opened.
    status_ = path == nullptr ? KRT_ERR_IO : openPackageFile(path, pins, file, contentOffset);
    if (status_ == KRT_ERR_OK)
        (void)Load(*file);
}

PackageHeader::PackageHeader(host::File& file) {
    (void)Load(file);
}

// The element is only borrowed: owned_ stays empty, so the tree it belongs to must outlive this
// object or its next Release.
PackageHeader::PackageHeader(XmlNode* element) : element_(element) {}

PackageHeader::PackageHeader(const PackageHeader& other) : Object(other), status_(other.status_) {
    if (other.element_ == nullptr)
        return;
    // The copy is deep even when the other header only borrows its element, so edits to one never
    // reach the other and the copy does not depend on the source's tree.
    owned_ = XmlNode::Clone(other.element_);
    element_ = owned_.get();
    if (element_ == nullptr)
        status_ = KRT_ERR_MEMORY;
}

PackageHeader::~PackageHeader() = default;

int PackageHeader::Load(host::File& file) {
    // Whatever was held before is gone even when the load fails; after a parse, I/O or memory
    // failure there is no element at all.
    Release();
    XmlDocumentBuilder builder;
    // PackageFile's constructor takes the file position after this call as the start of the
    // payload, so nothing here may read or seek in the file afterwards.
    switch (builder.LoadFromDescriptor(file)) {
        case XML_OK:
            break;
        case XML_PARSE_ERROR:
            status_ = KRT_ERR_CORRUPT;
            return status_;
        case XML_IO_ERROR:
            status_ = KRT_ERR_IO;
            return status_;
        default:
            status_ = KRT_ERR_MEMORY;
            return status_;
    }
    std::unique_ptr<XmlNode> root = builder.Finish();
    if (!root) {
        // A document cut short: an empty header, so that readers see no values.
        if (Reset() != KRT_ERR_OK)
            return status_;
        // Set after Reset, because Reset clears the status through Release.
        status_ = KRT_ERR_CORRUPT;
        return status_;
    }
    Take(std::move(root));
    return status_;
}

// The element must not lie inside the tree this object owns, as that tree is freed first.
void PackageHeader::Attach(XmlNode* element) {
    Release();
    element_ = element;
}

// A null element is accepted and leaves a header without an element and with status 0.
void PackageHeader::Take(std::unique_ptr<XmlNode> element) {
    Release();
    owned_ = std::move(element);
    element_ = owned_.get();
}

void PackageHeader::Release() {
    owned_.reset();
    element_ = nullptr;
    status_ = KRT_ERR_OK;
}

int PackageHeader::Reset() {
    Release();
    owned_ = XmlNode::Create(NodeElement, kRootName);
    element_ = owned_.get();
    if (element_ == nullptr)
        status_ = KRT_ERR_MEMORY;
    return status_;
}

const char16_t* PackageHeader::GetName() const {
    const DatabaseIndex::Header* kept = nullptr;
    // Asked before the tree, so that a header loaded through the index is answered without reading
    // its lines from the database file.
    if (DatabaseIndex::Of(element_, kept) != nullptr)
        return kept->name;
    return valueOf(element_, u"Name/*");
}

const char16_t* PackageHeader::GetVersion() const {
    const DatabaseIndex::Header* kept = nullptr;
    if (DatabaseIndex::Of(element_, kept) != nullptr)
        return kept->version;
    return valueOf(element_, u"Version/*");
}

const char16_t* PackageHeader::GetDescription() const {
    const DatabaseIndex::Header* kept = nullptr;
    if (DatabaseIndex::Of(element_, kept) != nullptr)
        return kept->description;
    return valueOf(element_, u"Description/*");
}

const char16_t* PackageHeader::GetFilename() const {
    // The index is not asked for this value; it comes from the tree.
    return valueOf(element_, u"Filename/*");
}

const char16_t* PackageHeader::GetValue(const char16_t* elementName) const {
    if (elementName == nullptr)
        return nullptr;
    return XmlNode::Text(XmlNode::FirstChild(XmlNode::Find(element_, elementName)));
}

int32_t PackageHeader::GetFileSize() const {
    // A size beyond 32 bits saturates at 2147483647, and 0 can also mean that no number was found.
    return readInteger(valueOf(element_, u"FileSize/*"), 10);
}

int PackageHeader::SetFilename(const char16_t* path) {
    return setValue(u"Filename", path);
}

int PackageHeader::SetFileSize(int32_t size) {
    WideString text;
    // Failure is the plain 1 that setValue also answers.
    if (text.formatChecked(1, u"%d", size) != 0)
        return 1;
    return setValue(u"FileSize", text.text());
}

bool PackageHeader::IsSelectable() const {
    // Presence alone decides; the element's text is not looked at, so even a "0" inside it counts
    // as yes.
    return XmlNode::Find(element_, u"Selectable") != nullptr;
}

bool PackageHeader::IsLocalizable() const {
    return XmlNode::Find(element_, u"Localizable") != nullptr;
}

bool PackageHeader::IsRestartable() const {
    // The marker is negative: a header without it is restartable.
    return XmlNode::Find(element_, u"UnRestartable") == nullptr;
}

bool PackageHeader::MatchesPlatform() const {
    return MatchesPlatform(HostConfig::instance());
}

bool PackageHeader::MatchesPlatform(const HostConfig& host) const {
    const XmlNode* platforms = XmlNode::Find(element_, u"Platforms");
    // No Platforms element means no restriction, whereas one without entries matches nothing,
    // since the loop then finds no pattern.
    if (platforms == nullptr)
        return true;
    for (const XmlNode* entry = XmlNode::FirstChild(platforms); entry != nullptr;
         entry = XmlNode::NextSibling(entry)) {
        const char16_t* pattern = XmlNode::Text(XmlNode::FirstChild(entry));
        // One matching pattern is enough; entries without text are passed over.
        if (pattern != nullptr && platformMatches(pattern, host) != 0)
            return true;
    }
    return false;
}

// Records are appended; what the list already holds stays.
int PackageHeader::GetDependencies(DependencyEntryList& list) const {
    const DatabaseIndex::Header* kept = nullptr;
    if (const DatabaseIndex* index = DatabaseIndex::Of(element_, kept))
        return index->ReadDependencies(*kept, list);
    return readList(element_, u"Dependencies", [&list](const XmlNode* entry) -> int {
        const char16_t* name = valueOf(entry, u"Name/*");
        // Only the name is required; a missing version does not make the entry incomplete.
        if (isEmpty(name))
            return KRT_ERR_CORRUPT;
        return appendEntry(list, [&](DependencyEntry& record) {
            record.Slave = XmlNode::Find(entry, u"Slave") != nullptr;
            return record.Name.assign(name) == 0 &&
                   record.Version.assign(valueOf(entry, u"Version/*")) == 0;
        });
    });
}

int PackageHeader::GetLanguages(LanguageEntryList& list) const {
    const DatabaseIndex::Header* kept = nullptr;
    if (const DatabaseIndex* index = DatabaseIndex::Of(element_, kept))
        return index->ReadLanguages(*kept, list);
    return readList(element_, u"Languages", [&list](const XmlNode* entry) -> int {
        const char16_t* tag = valueOf(entry, u"LangTag/*");
        const char16_t* name = valueOf(entry, u"Name/*");
        // Tag and name are both required, unlike a dependency, which needs just its name.
        if (isEmpty(tag) || isEmpty(name))
            return KRT_ERR_CORRUPT;
        return appendEntry(list, [&](LanguageEntry& record) {
            return record.LangTag.assign(tag) == 0 && record.Name.assign(name) == 0 &&
                   record.Version.assign(valueOf(entry, u"Version/*")) == 0;
        });
    });
}

int PackageHeader::GetLanguageDependencies(DependencyEntryList& list) const {
    LanguageEntryList languages;
    const int result = GetLanguages(languages);
    // Even one incomplete language ends the call here with nothing appended, while GetLanguages
    // itself still hands over the complete ones.
    if (result != KRT_ERR_OK)
        return result;
    for (const LanguageEntry* language : languages) {
        const int code = appendEntry(list, [&](DependencyEntry& record) {
            // A language becomes a dependency by its name and version, is always marked as slave,
            // and loses its tag.
            record.Slave = true;
            return record.Name.assign(language->Name) == 0 &&
                   record.Version.assign(language->Version) == 0;
        });
        if (code != KRT_ERR_OK)
            return code;
    }
    return KRT_ERR_OK;
}

int PackageHeader::GetPredecessors(WideStringList& list) const {
    const DatabaseIndex::Header* kept = nullptr;
    if (const DatabaseIndex* index = DatabaseIndex::Of(element_, kept))
        return index->ReadPredecessors(*kept, list);
    return readList(element_, u"Predecessors", [&list](const XmlNode* entry) -> int {
        const char16_t* name = valueOf(entry, u"Name/*");
        if (isEmpty(name))
            return KRT_ERR_CORRUPT;
        return list.append(name) == StatusCode::Ok ? KRT_ERR_OK : KRT_ERR_MEMORY;
    });
}

int PackageHeader::GetFiles(FileEntryList& list) {
    // A header of the database whose lines can no longer be read has no list to give.
    size_t item = 0;
    if (XmlNode::FirstChild(element_) == nullptr && XmlNode::DeferredSource(element_, item))
        return KRT_ERR_IO;
    return readList(element_, u"Files", [&list](const XmlNode* entry) -> int {
        const char16_t* name = valueOf(entry, u"Name/*");
        if (isEmpty(name))
            return KRT_ERR_CORRUPT;
        return appendEntry(list, [&](FileEntry& record) {
            record.Mode = readInteger(valueOf(entry, u"Mode/*"), 8);
            return record.Name.assign(name) == 0 &&
                   record.SHASum.assign(valueOf(entry, u"SHASum/*")) == 0 &&
                   record.SHA256Sum.assign(valueOf(entry, u"SHA256Sum/*")) == 0;
        });
    });
}

int PackageHeader::GetFileNames(WideStringList& list) const {
    const DatabaseIndex::Header* kept = nullptr;
    // WithFiles is asked here instead of Of; without an answer from it the names come from the
    // tree, where an entry needs only a name.
    if (const DatabaseIndex* index = DatabaseIndex::WithFiles(element_, kept))
        return index->ReadFileNames(*kept, list);
    return readList(element_, u"Files", [&list](const XmlNode* entry) -> int {
        const char16_t* name = valueOf(entry, u"Name/*");
        if (isEmpty(name))
            return KRT_ERR_CORRUPT;
        return list.append(name) == StatusCode::Ok ? KRT_ERR_OK : KRT_ERR_MEMORY;
    });
}

int PackageHeader::setValue(const char16_t* name, const char16_t* value) {
    XmlNode* element = XmlNode::FindOrCreate(element_, name);
    if (element == nullptr)
        return 1;
    // An existing first child is rewritten in place, so setting a value twice leaves one text
    // node; a newly created element has none yet and gets one appended.
    XmlNode* text = XmlNode::FirstChild(element);
    if (text != nullptr)
        return XmlNode::SetText(text, value) == XML_OK ? 0 : 1;
    return XmlNode::AppendChild(element, NodeText, value) != nullptr ? 0 : 1;
}

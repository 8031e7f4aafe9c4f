/*
 * Holds package headers as elements of one XML tree and answers lookups from tables that point
 * into it. Changes edit the tree and mark the tables stale; the next lookup goes through
 * updateNames or updateFiles, which rebuild what it needs, and findIndexed turns the outcome into
 * a code. The file and device tables are built with the help of the names table, so names are
 * brought up to date first. Loading and clearing finish the new tree before the old one goes, so a
 * failure leaves the set as it was. The last part holds the dependency and language pack rules
 * that HeaderMap uses as well.
 */
#include "krtlib/header_set.h"

#include <new>
#include <string_view>
#include <utility>

#include "common/xml_document_builder.h"
#include "common/xml_writer.h"
#include "krtlib/compare_versions.h"
#include "krtlib/database_index.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"

namespace {

constexpr const char16_t* kRootName = u"KRTHeaderSet";

std::unique_ptr<XmlNode> emptyRoot() {
    return XmlNode::Create(NodeElement, kRootName);
}

// Empties `table`, or replaces it when it cannot be emptied (a table that once ran out of
// memory refuses all work). False when no usable table could be had.
bool emptyTable(std::unique_ptr<XmlNodeTable>& table, TableHash hash = TableHash::Elf) {
    if (table && table->clear() == StatusCode::Ok) {
        return true;
    }
    try {
        table = std::make_unique<XmlNodeTable>(HeaderSet::kIndexBuckets, hash);
    } catch (const std::bad_alloc&) {
        table.reset();
    }
    return table != nullptr;
}

int logInternal() {
    LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
    return KRT_ERR_INTERNAL;
}

// Null equals nothing, not even another null, so a header without a name never matches a search.
bool sameText(const char16_t* a, const char16_t* b) {
    return a != nullptr && b != nullptr && std::u16string_view(a) == std::u16string_view(b);
}

// Whether `candidate` replaces `taken` as the best of several: only a greater version does,
// so the first of equal or compatible versions stays.
bool isBetter(XmlNode* candidate, XmlNode* taken) {
    if (taken == nullptr) {
        return true;
    }
    return CompareVersions(PackageHeader(candidate).GetVersion(),
                           PackageHeader(taken).GetVersion()) > 0;
}

class SetLookup : public header_rules::NameLookup {
  public:
    explicit SetLookup(HeaderSet& set) : set_(set) {}
    int Find(const char16_t* name, PackageHeader& header) override {
        return set_.FindByName(name, header);
    }

  private:
    HeaderSet& set_;
};

}  // namespace

HeaderSet::HeaderSet(bool platformCheck) : root_(emptyRoot()), platformCheck_(platformCheck) {}

HeaderSet::~HeaderSet() = default;

int HeaderSet::Count() const {
    return CountFrom(FirstHeader());
}

XmlNode* HeaderSet::FirstHeader() const {
    XmlNode* node = XmlNode::FirstChild(root_.get());
    while (node != nullptr && XmlNode::Type(node) != NodeElement) {
        node = XmlNode::NextSibling(node);
    }
    return node;
}

XmlNode* HeaderSet::NextHeader(XmlNode* header) {
    XmlNode* node = XmlNode::NextSibling(header);
    while (node != nullptr && XmlNode::Type(node) != NodeElement) {
        node = XmlNode::NextSibling(node);
    }
    return node;
}

int HeaderSet::CountFrom(XmlNode* header) {
    int count = 0;
    for (XmlNode* e = header; e != nullptr; e = NextHeader(e)) {
        ++count;
    }
    return count;
}

void HeaderSet::markStale() {
    // Both go stale together because rebuildFiles picks its headers by asking the names index.
    namesStale_ = true;
    filesStale_ = true;
}

int HeaderSet::ReplaceRoot(std::unique_ptr<XmlNode> root) {
    if (!root) {
        root = emptyRoot();
        if (!root) {
            return KRT_ERR_MEMORY;
        }
    }
    // This destroys the old tree; the tables still hold its pointers until the stale flags set
    // next force a rebuild.
    root_ = std::move(root);
    markStale();
    return 0;
}

std::unique_ptr<XmlNode> HeaderSet::TakeRoot() {
    std::unique_ptr<XmlNode> empty = emptyRoot();
    if (!empty) {
        return nullptr;
    }
    std::unique_ptr<XmlNode> taken = std::move(root_);
    root_ = std::move(empty);
    markStale();
    return taken;
}

// ---- Indexes

int HeaderSet::updateNames() {
    if (namesStale_) {
        return rebuildNames();
    }
    // A detach kept the index up to date; the lookup after it answers what a rebuild
    // would have.
    const bool replay = namesReplay_;
    // Answered once and then forgotten, as with a real rebuild. With one nameless header in the
    // set, a rebuild answers KRT_ERR_CORRUPT to the lookup that caused it and later lookups
    // search; after a detach the next lookup answers KRT_ERR_CORRUPT again.
    namesReplay_ = false;
    return replay ? namesProblem_ : 0;
}

int HeaderSet::updateFiles() {
    return filesStale_ ? rebuildFiles() : 0;
}

int HeaderSet::rebuildNames() {
    namesStale_ = false;
    namesReplay_ = false;
    // Stays false on the early returns below, which keeps detachIndexed from relying on a
    // half-filled table.
    namesExact_ = false;
    if (!emptyTable(names_)) {
        return KRT_ERR_MEMORY;
    }
    bool exact = true;
    int result = 0;
    for (XmlNode* e = FirstHeader(); e != nullptr; e = NextHeader(e)) {
        const char16_t* name = PackageHeader(e).GetName();
        if (name == nullptr) {
            // A nameless header does not spoil `exact`: it has no entry to lose, and a rebuild
            // after a detach would meet it again and answer the same code.
            result = KRT_ERR_CORRUPT;
            continue;
        }
        XmlNode* present = names_->find(name);
        // With versions 1.0 and 2.0 under one name, taking out 2.0 must bring 1.0 into the index,
        // which dropping the name cannot do; so a repeated name clears `exact`.
        exact = exact && present == nullptr;
        if (present != nullptr && !isBetter(e, present)) {
            continue;
        }
        const StatusCode code = names_->replace(name, e);
        if (code == StatusCode::OutOfMemory) {
            return KRT_ERR_MEMORY;
        }
        if (code != StatusCode::Ok) {
            exact = false;
            result = logInternal();
        }
    }
    namesExact_ = exact;
    namesProblem_ = result;
    return result;
}

int HeaderSet::indexEntries(XmlNode* header, bool files, XmlNodeTable& table) {
    const DatabaseIndex::Header* kept = nullptr;
    // When WithFiles answers an index, the entries are read from there through `kept`, and the
    // header's own Files and Devices elements are not consulted.
    const DatabaseIndex* index = DatabaseIndex::WithFiles(header, kept);
    int status = 0;
    if (index != nullptr) {
        status = files ? index->IndexFiles(*kept, table, header)
                       : index->IndexDevices(*kept, table, header);
    } else {
        XmlNode* list = XmlNode::Find(header, files ? u"Files" : u"Devices");
        status = XmlNode::IndexChildren(list, table, files ? u"Name/*" : u"*", header);
    }
    switch (status) {
        case XML_OK:
            return 0;
        case XML_NO_MEMORY:
            return KRT_ERR_MEMORY;
        default:  // an entry without a key, or one another header listed first
            return logInternal();
    }
}

namespace {

// Whether `header` has a Files list.
bool hasFiles(XmlNode* header) {
    // Has to ask the same source as indexEntries, or a header whose files are kept in an index
    // would be taken for one without Files.
    const DatabaseIndex::Header* kept = nullptr;
    if (const DatabaseIndex* index = DatabaseIndex::WithFiles(header, kept))
        return index->HasFiles(*kept);
    return XmlNode::Find(header, u"Files") != nullptr;
}

}  // namespace

int HeaderSet::rebuildFiles() {
    // Brings names up to date first, since the loop asks them which header to use; their problem
    // code becomes the starting result, so a file lookup reports it too.
    int result = updateNames();
    filesStale_ = false;
    // Only looked up, never walked: they may spread their many paths as they like.
    if (!emptyTable(files_, TableHash::Spread) || !emptyTable(devices_, TableHash::Spread) ||
        !names_) {
        return KRT_ERR_MEMORY;
    }
    for (XmlNode* e = FirstHeader(); e != nullptr; e = NextHeader(e)) {
        const char16_t* name = PackageHeader(e).GetName();
        // Only the greatest version of each package speaks for its files.
        if (name == nullptr || names_->find(name) != e) {
            // If a package is present as 1.0 and 2.0, the names index holds 2.0; a path that 1.0
            // alone lists is therefore not found by FindByFile.
            continue;
        }
        if (!hasFiles(e)) {
            result = KRT_ERR_CORRUPT;
        } else if (int code = indexEntries(e, true, *files_); code != 0) {
            result = code;
        }
        if (int code = indexEntries(e, false, *devices_); code != 0) {
            result = code;
        }
        if (result == KRT_ERR_MEMORY) {
            return result;  // a table that ran out of memory takes nothing more
        }
    }
    return result;
}

int HeaderSet::findIndexed(int update, const XmlNodeTable* table, const char16_t* key,
                           PackageHeader& header) {
    if (update != 0) {
        return update;
    }
    XmlNode* found = table != nullptr && key != nullptr ? table->find(key) : nullptr;
    if (found == nullptr) {
        return KRT_ERR_NOTFOUND;
    }
    header.Attach(found);
    return 0;
}

// ---- Lookups

int HeaderSet::FindByName(const char16_t* name, PackageHeader& header) {
    // Has to finish before names_.get() is read: the rebuild may create or replace the table, and
    // C++ leaves the order of evaluating arguments open.
    const int update = updateNames();
    return findIndexed(update, names_.get(), name, header);
}

int HeaderSet::FindByNameAndVersion(const char16_t* name, const char16_t* version,
                                    PackageHeader& header) {
    PackageHeader found;
    const int code = FindByName(name, found);
    if (code != 0) {
        return code;
    }
    // The index holds the greatest version, so a match here needs no scan. If it does not match, a
    // lesser version still may: with 1.0 and 2.0 present and 1.0 asked for, 2.0 is turned down,
    // unless the two compare as compatible, and the walk below finds 1.0.
    if (version == nullptr || CompareVersions(version, found.GetVersion()) == 0) {
        header.Attach(found.GetElement());
        return 0;
    }
    XmlNode* taken = nullptr;
    for (XmlNode* e = FirstHeader(); e != nullptr; e = NextHeader(e)) {
        PackageHeader candidate(e);
        if (sameText(candidate.GetName(), name) &&
            CompareVersions(version, candidate.GetVersion()) == 0 && isBetter(e, taken)) {
            taken = e;
        }
    }
    if (taken == nullptr) {
        return KRT_ERR_NOTFOUND;
    }
    header.Attach(taken);
    return 0;
}

int HeaderSet::FindByFile(const char16_t* path, PackageHeader& header) {
    // The file and device indexes share one rebuild, so its problem code goes to whichever of
    // FindByFile and FindByDevice asks first; the other then searches.
    const int update = updateFiles();
    return findIndexed(update, files_.get(), path, header);
}

int HeaderSet::FindByDevice(const char16_t* device, PackageHeader& header) {
    const int update = updateFiles();
    return findIndexed(update, devices_.get(), device, header);
}

int HeaderSet::FindLanguagePack(const char16_t* name, const char16_t* version, const char16_t* tag,
                                PackageHeader& header) {
    header_rules::LanguagePackSearch search(name, version, tag);
    for (XmlNode* e = FirstHeader(); e != nullptr; e = NextHeader(e)) {
        if (int code = search.Offer(e); code != 0) {
            return code;
        }
    }
    if (search.Best() == nullptr) {
        return KRT_ERR_NOTFOUND;
    }
    header.Attach(search.Best());
    return 0;
}

int HeaderSet::CheckDependencies(PackageHeader& header, KRTResultList& results, HeaderSet* other) {
    SetLookup own(*this);
    if (other == nullptr) {
        return header_rules::CheckDependencies(header, results, own, nullptr);
    }
    SetLookup second(*other);
    return header_rules::CheckDependencies(header, results, own, &second);
}

int HeaderSet::CheckAllDependencies(KRTResultList& results) {
    int result = 0;
    // The lookups made meanwhile may rebuild tables but leave the tree alone, so the walk stays
    // valid.
    for (XmlNode* e = FirstHeader(); e != nullptr; e = NextHeader(e)) {
        PackageHeader header(e);
        if (int code = CheckDependencies(header, results, nullptr); code != 0) {
            result = code;
        }
    }
    return result;
}

// ---- Changes

int HeaderSet::admit(const PackageHeader& header) {
    Changed();
    if (header.GetElement() == nullptr) {
        return KRT_ERR_ARGUMENT;
    }
    if (platformCheck_ && !header.MatchesPlatform()) {
        return KRT_ERR_PLATFORM;
    }
    return root_ != nullptr ? 0 : KRT_ERR_MEMORY;
}

int HeaderSet::append(std::unique_ptr<XmlNode> element) {
    // A null element, as from a clone that failed, ends here too. The indexes go stale after the
    // linking, so on failure they remain usable.
    if (!element || XmlNode::AppendNode(root_.get(), std::move(element)) == nullptr) {
        return KRT_ERR_MEMORY;
    }
    markStale();
    return 0;
}

int HeaderSet::AddHeader(const PackageHeader& header) {
    if (int code = admit(header); code != 0) {
        return code;
    }
    return append(XmlNode::Clone(header.GetElement()));
}

int HeaderSet::AdoptHeader(PackageHeader& header) {
    if (!header.IsOwned()) {
        return AddHeader(header);
    }
    // Checked before Yield, so a refused header still owns its element.
    if (int code = admit(header); code != 0) {
        return code;
    }
    // With the root there, linking the element cannot fail: `header` never refers to a
    // destroyed element.
    return append(header.Yield());
}

int HeaderSet::AddAll(const HeaderSet& other) {
    Changed();
    int result = 0;
    // Counted first, so that adding a set to itself copies each header once.
    int left = other.Count();
    // When a set of 3 headers is added to itself, the walk would meet its own copies from the
    // fourth step on; `left` reaches 0 before that.
    for (XmlNode* e = other.FirstHeader(); e != nullptr && left > 0; e = NextHeader(e), --left) {
        if (int code = AddHeader(PackageHeader(e)); code != 0) {
            result = code;
        }
    }
    return result;
}

int HeaderSet::AddFromFiles(const WideStringList& paths, const PinnedFiles* pins) {
    Changed();
    int result = 0;
    for (const char16_t* path : paths) {
        std::unique_ptr<host::File> file;
        int64_t contentOffset = 0;
        if (int code = openPackageFile(path, pins, file, contentOffset); code != 0) {
            result = code;
            continue;
        }
        PackageHeader header(*file);
        if (header.status() != 0) {
            result = header.status();
            continue;
        }
        // The size of the file that was read, whatever the path names by now.
        host::FileStatus info;
        const int32_t size = file->status(info) == 0 ? static_cast<int32_t>(info.size) : 0;
        // Set before AddHeader, which stores a copy: changes made to `header` afterwards would not
        // reach the set.
        if (header.SetFilename(path) != 0 || header.SetFileSize(size) != 0) {
            result = 1;
            continue;
        }
        if (int code = AddHeader(header); code != 0) {
            result = code;
        }
    }
    return result;
}

std::unique_ptr<XmlNode> HeaderSet::detachIndexed(const char16_t* name, int& code) {
    PackageHeader found;
    // A rebuild's problem code ends the call as well: the name may be present, yet nothing is
    // detached until a later call.
    code = FindByName(name, found);
    if (code != 0) {
        return nullptr;
    }
    std::unique_ptr<XmlNode> element = XmlNode::Detach(found.GetElement());
    if (!element) {
        code = logInternal();
        return nullptr;
    }
    // Rebuilding the names index after every detach makes taking many packages out
    // quadratic. When every name had one header, dropping the name gives the index a
    // rebuild would build.
    if (namesExact_ && names_->remove(name) == StatusCode::Ok) {
        namesReplay_ = true;
        // The file and device tables still point to the detached header, so they need the rebuild
        // that the names table is spared.
        filesStale_ = true;
    } else {
        markStale();
    }
    return element;
}

int HeaderSet::RemoveByName(const char16_t* name) {
    Changed();
    int code = 0;
    // `element` dies on return and the header with it, so a PackageHeader still referring to it
    // must not be used.
    std::unique_ptr<XmlNode> element = detachIndexed(name, code);
    return code;
}

int HeaderSet::RemoveHeader(PackageHeader& header) {
    Changed();
    XmlNode* element = header.GetElement();
    // An owned element is not in the tree, and one with another parent belongs elsewhere; either
    // would be wrong to detach here.
    if (element == nullptr || header.IsOwned() || XmlNode::Parent(element) != root_.get()) {
        return KRT_ERR_NOTFOUND;
    }
    // Keeps the element alive until the end of the method, past the Reset that makes `header` let
    // go of it.
    std::unique_ptr<XmlNode> detached = XmlNode::Detach(element);
    if (!detached) {
        return KRT_ERR_NOTFOUND;
    }
    markStale();
    // An empty header now; when even that cannot be made the object reads as empty anyway.
    (void)header.Reset();
    return 0;
}

int HeaderSet::TakeByName(const char16_t* name, PackageHeader& header) {
    Changed();
    int code = 0;
    std::unique_ptr<XmlNode> element = detachIndexed(name, code);
    if (element) {
        header.Take(std::move(element));
    }
    return code;
}

int HeaderSet::Clear() {
    Changed();
    std::unique_ptr<XmlNode> root = emptyRoot();
    if (!root) {
        return KRT_ERR_MEMORY;
    }
    return ReplaceRoot(std::move(root));
}

// ---- Files

int HeaderSet::LoadFromDescriptor(host::File& file) {
    XmlDocumentBuilder builder;
    int code = builder.LoadFromDescriptor(file);
    std::unique_ptr<XmlNode> root;
    if (code == XML_OK) {
        root = builder.Finish();
    }
    switch (code) {
        case XML_OK:
            break;
        case XML_PARSE_ERROR:
            return KRT_ERR_CORRUPT;
        case XML_IO_ERROR:
            return KRT_ERR_IO;
        case XML_NO_MEMORY:
            return KRT_ERR_MEMORY;
        default:
            return logInternal();
    }
    if (!root) {
        // The input parsed but gave no root; passing null on would make ReplaceRoot install an
        // empty set instead of answering a failure.
        return KRT_ERR_CORRUPT;
    }
    return ReplaceRoot(std::move(root));
}

int HeaderSet::SaveToDescriptor(host::File& file, std::vector<uint64_t>* positions) {
    XmlFileWriter writer(file);
    std::vector<uint64_t> own;
    int code = WriteDocument(root_.get(), writer, positions != nullptr ? *positions : own);
    if (code == XML_OK) {
        // Output still held by the writer goes out here, so a write error may show up no earlier
        // than this.
        code = writer.Flush();
    }
    switch (code) {
        case XML_OK:
            return 0;
        case XML_IO_ERROR:
            return KRT_ERR_IO;
        case XML_NO_MEMORY:
            return KRT_ERR_MEMORY;
        default:
            return logInternal();
    }
}

// ---- Shared rules

namespace header_rules {

bool Satisfies(const DependencyEntry& dependency, const PackageHeader& found) {
    // A newer version fails as well when it does not compare as compatible: the test is for 0, not
    // for at least.
    return CompareVersions(dependency.Version.text(), found.GetVersion()) == 0;
}

namespace {

bool satisfiedIn(NameLookup* lookup, const DependencyEntry& dependency) {
    if (lookup == nullptr) {
        return false;
    }
    PackageHeader found;
    // Any lookup failure, a rebuild's problem code included, counts as unmet.
    return lookup->Find(dependency.Name.text(), found) == 0 && Satisfies(dependency, found);
}

}  // namespace

int CheckDependencies(PackageHeader& header, KRTResultList& results, NameLookup& own,
                      NameLookup* other) {
    DependencyEntryList dependencies;
    if (header.GetDependencies(dependencies) != 0) {
        (void)results.add(KRT_RESULT(KRT_ERR_CORRUPT, header.GetName(), header.GetVersion(),
                                     nullptr, header.GetDescription(), 0));
        return KRT_ERR_CORRUPT;
    }
    int result = 0;
    for (const DependencyEntry* dependency : dependencies) {
        // `other` is asked when `own` does not satisfy the entry, so a wrong version here can be
        // made good by a right one there. Slave is not looked at, so slave dependencies are
        // checked like the rest.
        if (satisfiedIn(&own, *dependency) || satisfiedIn(other, *dependency)) {
            continue;
        }
        (void)results.add(KRT_RESULT(KRT_ERR_DEPENDENCY, dependency->Name.text(),
                                     dependency->Version.text(), nullptr, nullptr, 0));
        result = KRT_ERR_DEPENDENCY;
    }
    return result;
}

int LanguagePackSearch::Offer(XmlNode* element) {
    PackageHeader header(element);
    LanguageEntryList languages;
    if (int code = header.GetLanguages(languages); code != 0) {
        return code;
    }
    for (const LanguageEntry* entry : languages) {
        if (sameText(entry->LangTag.text(), tag_) && sameText(entry->Name.text(), name_) &&
            CompareVersions(entry->Version.text(), version_) == 0) {
            // Compares the versions of the pack headers themselves, not that of the package the
            // entry names, which was settled above.
            if (isBetter(element, best_)) {
                best_ = element;
            }
            return 0;
        }
    }
    return 0;
}

}  // namespace header_rules

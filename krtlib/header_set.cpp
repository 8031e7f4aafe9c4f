#include "krtlib/header_set.h"

#include <utility>

#include "common/xml_document_builder.h"
#include "common/xml_writer.h"
#include "krtlib/compare_versions.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/header_rules.h"
#include "krtlib/result_codes.h"

namespace {

constexpr const char16_t* kRootName = u"KRTHeaderSet";

std::unique_ptr<XmlNode> emptyRoot() {
    return XmlNode::Create(NodeElement, kRootName);
}

int logInternal() {
    LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
    return KRT_ERR_INTERNAL;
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

HeaderSet::HeaderSet(bool platformCheck)
    : root_(emptyRoot()), index_(*this), platformCheck_(platformCheck) {}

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

int HeaderSet::ReplaceRoot(std::unique_ptr<XmlNode> root) {
    if (!root) {
        root = emptyRoot();
        if (!root) {
            return KRT_ERR_MEMORY;
        }
    }
    root_ = std::move(root);
    index_.MarkStale();
    return 0;
}

std::unique_ptr<XmlNode> HeaderSet::TakeRoot() {
    std::unique_ptr<XmlNode> empty = emptyRoot();
    if (!empty) {
        return nullptr;
    }
    std::unique_ptr<XmlNode> taken = std::move(root_);
    root_ = std::move(empty);
    index_.MarkStale();
    return taken;
}

// ---- Lookups

int HeaderSet::FindByName(const char16_t* name, PackageHeader& header) {
    return index_.FindByName(name, header);
}

int HeaderSet::FindByNameAndVersion(const char16_t* name, const char16_t* version,
                                    PackageHeader& header) {
    PackageHeader found;
    const int code = FindByName(name, found);
    if (code != 0) {
        return code;
    }
    if (version == nullptr || CompareVersions(version, found.GetVersion()) == 0) {
        header.Attach(found.GetElement());
        return 0;
    }
    XmlNode* taken = nullptr;
    for (XmlNode* e = FirstHeader(); e != nullptr; e = NextHeader(e)) {
        PackageHeader candidate(e);
        if (header_rules::SameText(candidate.GetName(), name) &&
            CompareVersions(version, candidate.GetVersion()) == 0 &&
            header_rules::IsBetter(e, taken)) {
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
    return index_.FindByFile(path, header);
}

int HeaderSet::FindByDevice(const char16_t* device, PackageHeader& header) {
    return index_.FindByDevice(device, header);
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
    if (!element || XmlNode::AppendNode(root_.get(), std::move(element)) == nullptr) {
        return KRT_ERR_MEMORY;
    }
    index_.MarkStale();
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
    code = FindByName(name, found);
    if (code != 0) {
        return nullptr;
    }
    std::unique_ptr<XmlNode> element = XmlNode::Detach(found.GetElement());
    if (!element) {
        code = logInternal();
        return nullptr;
    }
    index_.Detached(name);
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
    if (element == nullptr || header.IsOwned() || XmlNode::Parent(element) != root_.get()) {
        return KRT_ERR_NOTFOUND;
    }
    std::unique_ptr<XmlNode> detached = XmlNode::Detach(element);
    if (!detached) {
        return KRT_ERR_NOTFOUND;
    }
    index_.MarkStale();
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

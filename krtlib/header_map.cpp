#include "krtlib/header_map.h"

#include <new>

#include "krtlib/diagnostic_log.h"
#include "krtlib/header_rules.h"
#include "krtlib/result_codes.h"

namespace {

// Turns a failed allocation into null, which the methods then report as KRT_ERR_MEMORY or as an
// absent name.
std::unique_ptr<XmlNodeTable> makeTable() {
    try {
        return std::make_unique<XmlNodeTable>(HeaderMap::kBuckets);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Empties `table`; a table that once ran out of memory refuses to, so it is replaced.
void emptyTable(std::unique_ptr<XmlNodeTable>& table) {
    // The replacement can fail too and Clear reports nothing: a lost names table shows as
    // KRT_ERR_MEMORY from the next Insert.
    if (!table || table->clear() != StatusCode::Ok) {
        table = makeTable();
    }
}

class MapLookup : public header_rules::NameLookup {
  public:
    explicit MapLookup(const HeaderMap& map) : map_(map) {}
    int Find(const char16_t* name, PackageHeader& header) override {
        return map_.FindByName(name, header);
    }

  private:
    const HeaderMap& map_;
};

}  // namespace

HeaderMap::HeaderMap() : names_(makeTable()), marks_(makeTable()) {
    if (!names_ || !marks_) {
        status_ = KRT_ERR_MEMORY;
    }
}

HeaderMap::HeaderMap(HeaderSet& set) : HeaderMap() {
    for (XmlNode* e = set.FirstHeader(); e != nullptr; e = HeaderSet::NextHeader(e)) {
        // Of a repeated name the first stays; other refusals leave the header out too.
        if (Insert(PackageHeader(e)) == KRT_ERR_MEMORY) {
            status_ = KRT_ERR_MEMORY;
        }
    }
}

int HeaderMap::Count() const {
    return names_ ? names_->count() : 0;
}

int HeaderMap::tableFailure(StatusCode code) {
    if (code == StatusCode::OutOfMemory) {
        return KRT_ERR_MEMORY;
    }
    LOG_DIAGNOSTIC(u"KRT_ERR_INTERNAL\n");
    return KRT_ERR_INTERNAL;
}

int HeaderMap::Insert(const PackageHeader& header) {
    const char16_t* name = header.GetName();
    if (name == nullptr) {
        return KRT_ERR_CORRUPT;
    }
    if (!names_) {
        return KRT_ERR_MEMORY;
    }
    const StatusCode code = names_->insert(name, header.GetElement());
    if (code == StatusCode::Ok) {
        return 0;
    }
    return code == StatusCode::AlreadyPresent ? KRT_ERR_EXISTS : tableFailure(code);
}

int HeaderMap::InsertAll(const HeaderMap& other) {
    int result = 0;
    // The names of `other` are fixed here, before the first insert, so a map can be given itself:
    // each entry then answers KRT_ERR_EXISTS and nothing changes.
    Iterator entries(other);
    PackageHeader header(static_cast<XmlNode*>(nullptr));
    while (entries.Next(header)) {
        if (int code = Insert(header); code != 0) {
            result = code;
        }
    }
    // Next also answers false when the snapshot failed, so the walk's own status outranks the
    // codes of the inserts.
    return entries.status() != 0 ? entries.status() : result;
}

int HeaderMap::RemoveByName(const char16_t* name) {
    if (!names_) {
        return KRT_ERR_MEMORY;
    }
    switch (names_->remove(name)) {
        case StatusCode::Ok:
            return 0;
        case StatusCode::OutOfMemory:
            return KRT_ERR_MEMORY;
        default:  // absent, or no name at all
            return KRT_ERR_NOTFOUND;
    }
}

void HeaderMap::Clear() {
    emptyTable(names_);
    ClearMarks();
}

int HeaderMap::FindByName(const char16_t* name, PackageHeader& header) const {
    XmlNode* element = names_ && name != nullptr ? names_->find(name) : nullptr;
    if (element == nullptr) {
        return KRT_ERR_NOTFOUND;
    }
    header.Attach(element);
    return 0;
}

int HeaderMap::SetMark(const char16_t* name, bool on) {
    XmlNode* element = names_ && name != nullptr ? names_->find(name) : nullptr;
    // A mark that outlived its name is out of reach here, for unmarking too: until the name is
    // inserted again, ClearMarks or Clear is what removes it.
    if (element == nullptr) {
        return KRT_ERR_NOTFOUND;
    }
    if (!marks_) {
        return KRT_ERR_MEMORY;
    }
    const StatusCode code = on ? marks_->insert(name, element) : marks_->remove(name);
    if (code == StatusCode::Ok || (on && code == StatusCode::AlreadyPresent) ||
        (!on && code == StatusCode::NotFound)) {
        return 0;
    }
    return tableFailure(code);
}

bool HeaderMap::IsMarked(const char16_t* name) const {
    // Only the key counts: the element stored with a mark may be gone already.
    return marks_ && name != nullptr && marks_->find(name) != nullptr;
}

void HeaderMap::ClearMarks() {
    emptyTable(marks_);
}

int HeaderMap::FindLanguagePack(const char16_t* name, const char16_t* version, const char16_t* tag,
                                PackageHeader& header) const {
    // Of packs with equal versions the first one in bucket order wins, which need not be the first
    // in the document.
    header_rules::LanguagePackSearch search(name, version, tag);
    Iterator entries(*this);
    PackageHeader entry(static_cast<XmlNode*>(nullptr));
    while (entries.Next(entry)) {
        if (int code = search.Offer(entry.GetElement()); code != 0) {
            return code;
        }
    }
    // Without this test a failed snapshot would look like a map with no language pack.
    if (entries.status() != 0) {
        return entries.status();
    }
    if (search.Best() == nullptr) {
        return KRT_ERR_NOTFOUND;
    }
    header.Attach(search.Best());
    return 0;
}

int HeaderMap::CheckDependencies(PackageHeader& header, KRTResultList& results, HeaderMap* other) {
    MapLookup own(*this);
    if (other == nullptr) {
        return header_rules::CheckDependencies(header, results, own, nullptr);
    }
    MapLookup second(*other);
    return header_rules::CheckDependencies(header, results, own, &second);
}

int HeaderMap::CheckAllDependencies(KRTResultList& results) {
    int result = 0;
    Iterator entries(*this);
    PackageHeader header(static_cast<XmlNode*>(nullptr));
    while (entries.Next(header)) {
        if (int code = CheckDependencies(header, results, nullptr); code != 0) {
            result = code;
        }
    }
    return entries.status() != 0 ? entries.status() : result;
}

// ---- Iterator

namespace {

// Gives the snapshot something to read when the names table is missing: the walk then ends at once
// with nothing visited.
const XmlNodeTable& tableOf(const std::unique_ptr<XmlNodeTable>& table) {
    static const XmlNodeTable empty(1);
    return table ? *table : empty;
}

}  // namespace

HeaderMap::Iterator::Iterator(const HeaderMap& map, Marks marks)
    : map_(map), marks_(marks), keys_(tableOf(map.names_)) {}

bool HeaderMap::Iterator::Next(PackageHeader& header) {
    std::u16string name;
    while (keys_.nextKey(name)) {
        // Looked up afresh, so a name removed and inserted again during the walk yields its new
        // element.
        XmlNode* element = map_.names_ ? map_.names_->find(name.c_str()) : nullptr;
        if (element == nullptr) {
            continue;  // removed since the walk began
        }
        const bool marked = map_.IsMarked(name.c_str());
        // For Marks::Unmarked the inner comparison is false, so it equals `marked` exactly when
        // the name has no mark; for Marks::Marked it is true and the reverse holds.
        if (marks_ == Marks::All || (marks_ == Marks::Marked) == marked) {
            header.Attach(element);
            return true;
        }
    }
    return false;
}

int HeaderMap::Iterator::status() const {
    return keys_.status() == StatusCode::Ok ? 0 : KRT_ERR_MEMORY;
}

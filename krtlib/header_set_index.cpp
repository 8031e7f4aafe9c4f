#include "krtlib/header_set_index.h"

#include <new>

#include "krtlib/database_index.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/header_rules.h"
#include "krtlib/header_set.h"
#include "krtlib/result_codes.h"

namespace {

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

// Whether `header` has a Files list.
bool hasFiles(XmlNode* header) {
    const DatabaseIndex::Header* kept = nullptr;
    if (const DatabaseIndex* index = DatabaseIndex::WithFiles(header, kept))
        return index->HasFiles(*kept);
    return XmlNode::Find(header, u"Files") != nullptr;
}

}  // namespace

void HeaderSetIndex::MarkStale() {
    namesStale_ = true;
    filesStale_ = true;
}

void HeaderSetIndex::Detached(const char16_t* name) {
    // Rebuilding the names table after every detach makes taking many packages out
    // quadratic. When every name had one header, dropping the name gives the table a
    // rebuild would build.
    if (namesExact_ && names_->remove(name) == StatusCode::Ok) {
        namesReplay_ = true;
        filesStale_ = true;
    } else {
        MarkStale();
    }
}

int HeaderSetIndex::FindByName(const char16_t* name, PackageHeader& header) {
    const int update = updateNames();
    return findIndexed(update, names_.get(), name, header);
}

int HeaderSetIndex::FindByFile(const char16_t* path, PackageHeader& header) {
    const int update = updateFiles();
    return findIndexed(update, files_.get(), path, header);
}

int HeaderSetIndex::FindByDevice(const char16_t* device, PackageHeader& header) {
    const int update = updateFiles();
    return findIndexed(update, devices_.get(), device, header);
}

int HeaderSetIndex::updateNames() {
    if (namesStale_) {
        return rebuildNames();
    }
    // A detach kept the table up to date; the lookup after it answers what a rebuild
    // would have.
    const bool replay = namesReplay_;
    namesReplay_ = false;
    return replay ? namesProblem_ : 0;
}

int HeaderSetIndex::updateFiles() {
    return filesStale_ ? rebuildFiles() : 0;
}

int HeaderSetIndex::rebuildNames() {
    namesStale_ = false;
    namesReplay_ = false;
    namesExact_ = false;
    if (!emptyTable(names_)) {
        return KRT_ERR_MEMORY;
    }
    bool exact = true;
    int result = 0;
    for (XmlNode* e = set_.FirstHeader(); e != nullptr; e = HeaderSet::NextHeader(e)) {
        const char16_t* name = PackageHeader(e).GetName();
        if (name == nullptr) {
            result = KRT_ERR_CORRUPT;
            continue;
        }
        XmlNode* present = names_->find(name);
        exact = exact && present == nullptr;
        if (present != nullptr && !header_rules::IsBetter(e, present)) {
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

int HeaderSetIndex::indexEntries(XmlNode* header, bool files, XmlNodeTable& table) {
    const DatabaseIndex::Header* kept = nullptr;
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

int HeaderSetIndex::rebuildFiles() {
    int result = updateNames();
    filesStale_ = false;
    // Only looked up, never walked: they may spread their many paths as they like.
    if (!emptyTable(files_, TableHash::Spread) || !emptyTable(devices_, TableHash::Spread) ||
        !names_) {
        return KRT_ERR_MEMORY;
    }
    for (XmlNode* e = set_.FirstHeader(); e != nullptr; e = HeaderSet::NextHeader(e)) {
        const char16_t* name = PackageHeader(e).GetName();
        // Only the greatest version of each package speaks for its files.
        if (name == nullptr || names_->find(name) != e) {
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

int HeaderSetIndex::findIndexed(int update, const XmlNodeTable* table, const char16_t* key,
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

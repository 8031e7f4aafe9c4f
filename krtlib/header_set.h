// HeaderSet: an in-memory KRTHeaderSet document, one KRTHeader element per package, with
// indexes by package name, by installed file and by device.
//
// The set owns its tree. The indexes are wide-keyed tables that point into it without
// owning anything; every change of the headers marks them stale, and a lookup rebuilds the
// index it needs first. A rebuild visits every header even after a problem and then counts
// as up to date: the lookup that triggered it answers the problem's code instead of
// searching, later lookups use the index as built. Taking out a header whose name no other
// header has drops the name from the names index instead of rebuilding it, which gives the
// same index and the same answer to the next lookup.
//
// The names index holds, for each name, the header with the greatest version (the first of
// equal or compatible versions stays). Only those headers are indexed by file and device.
//
// Headers handed out by lookups and iteration are PackageHeader objects that refer into the
// set; they stay valid until their element is removed or the set is destroyed.
//
// Thread safety: none; a set is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/object.h"
#include "common/string_list.h"
#include "common/xml_node.h"
#include "host/file_system.h"
#include "krtlib/header_entries.h"
#include "krtlib/krt_result.h"
#include "krtlib/package_header.h"

class HeaderSet : public Object {
  public:
    // The bucket count the indexes start with.
    static constexpr int kIndexBuckets = 97;

    // An empty KRTHeaderSet with empty indexes. With `platformCheck`, AddHeader refuses
    // headers that are not made for this machine.
    explicit HeaderSet(bool platformCheck = false);
    ~HeaderSet() override;
    HeaderSet(const HeaderSet&) = delete;
    HeaderSet& operator=(const HeaderSet&) = delete;

    // Refers `header` to the indexed header (greatest version) of `name`. 0; KRT_ERR_NOTFOUND
    // when there is none; the code of a names rebuild that reported a problem.
    [[nodiscard]] int FindByName(const char16_t* name, PackageHeader& header);
    // Refers `header` to the header of `name` whose version compares equal to `version`
    // (null: any), the greatest of several. 0; KRT_ERR_NOTFOUND; a rebuild's code.
    [[nodiscard]] int FindByNameAndVersion(const char16_t* name, const char16_t* version,
                                           PackageHeader& header);
    // Refers `header` to the indexed header whose Files list `path` (exact). 0;
    // KRT_ERR_NOTFOUND; the code of a rebuild that reported a problem.
    [[nodiscard]] int FindByFile(const char16_t* path, PackageHeader& header);
    // Refers `header` to the indexed header whose Devices list `device`. As FindByFile.
    [[nodiscard]] int FindByDevice(const char16_t* device, PackageHeader& header);
    // Refers `header` to the greatest-version header that is the language pack in `tag` for
    // package `name` at `version` (null: any). 0; KRT_ERR_NOTFOUND; the code of a header's
    // Languages list that does not read (the search stops there).
    [[nodiscard]] int FindLanguagePack(const char16_t* name, const char16_t* version,
                                       const char16_t* tag, PackageHeader& header);

    // Checks that every dependency of `header` is installed here or, when given, in `other`:
    // by name, comparing only the greatest version. 0; KRT_ERR_DEPENDENCY with one record
    // per unmet dependency; KRT_ERR_CORRUPT with one record when the list does not read.
    [[nodiscard]] int CheckDependencies(PackageHeader& header, KRTResultList& results,
                                        HeaderSet* other);
    // CheckDependencies for every header in document order. 0 or the last failure.
    [[nodiscard]] int CheckAllDependencies(KRTResultList& results);

    // Appends a copy of the header's element. 0; KRT_ERR_ARGUMENT when the header has no
    // element; KRT_ERR_PLATFORM when the platform check refuses it; KRT_ERR_MEMORY. The set
    // is unchanged on failure.
    [[nodiscard]] virtual int AddHeader(const PackageHeader& header);
    // As AddHeader, but an element `header` owns moves into the set instead of being
    // copied, and `header` refers to it there from then on (for a large header that the
    // caller still reads while the set holds it). The set must outlive that use.
    [[nodiscard]] int AdoptHeader(PackageHeader& header);
    // AddHeader for each header of `other` in order. 0 or the last failure.
    [[nodiscard]] int AddAll(const HeaderSet& other);
    // For each package file path: reads its header (through `pins` when given, see
    // openPackageFile), sets Filename (the path) and FileSize (0 when the size cannot be
    // read) and adds it. 0 or the last failure: a header's status, 1 for a setter, or
    // AddHeader's code.
    [[nodiscard]] int AddFromFiles(const WideStringList& paths, const PinnedFiles* pins = nullptr);
    // Destroys the indexed header of `name`. 0; KRT_ERR_NOTFOUND; a rebuild's code.
    [[nodiscard]] virtual int RemoveByName(const char16_t* name);
    // Destroys the element `header` refers to, which must be in this set, and resets
    // `header` to an empty header. 0; KRT_ERR_NOTFOUND when it refers to nothing here.
    [[nodiscard]] virtual int RemoveHeader(PackageHeader& header);
    // Detaches the indexed header of `name` and hands it to `header`, which owns it from
    // then on. 0; KRT_ERR_NOTFOUND (header untouched); a rebuild's code.
    [[nodiscard]] virtual int TakeByName(const char16_t* name, PackageHeader& header);
    // Replaces the tree with an empty KRTHeaderSet. 0; KRT_ERR_MEMORY with the set unchanged.
    [[nodiscard]] virtual int Clear();

    // Replaces the tree with the document read from `file`'s current position. 0;
    // KRT_ERR_CORRUPT (not XML, or no root), KRT_ERR_IO, KRT_ERR_MEMORY, KRT_ERR_INTERNAL
    // (logged) with the set unchanged.
    [[nodiscard]] int LoadFromDescriptor(host::File& file);
    // Writes the tree to `file` as UTF-8 lines, TAB-indented, LF-ended; with `positions`,
    // notes where each header's lines begin and the last one's end (WriteDocument). 0;
    // KRT_ERR_IO; KRT_ERR_MEMORY; KRT_ERR_INTERNAL (logged). On failure part of it may be
    // written.
    [[nodiscard]] int SaveToDescriptor(host::File& file,
                                       std::vector<uint64_t>* positions = nullptr);

    // The number of headers.
    [[nodiscard]] int Count() const;
    // The first header element in document order, or null.
    [[nodiscard]] XmlNode* FirstHeader() const;
    // The header element after `header`, or null.
    [[nodiscard]] static XmlNode* NextHeader(XmlNode* header);
    // The number of headers from `header` on, `header` included (0 for null).
    [[nodiscard]] static int CountFrom(XmlNode* header);

  protected:
    // Called by every operation that changes the headers, whether it succeeds or not.
    virtual void Changed() {}
    // The root element of the tree.
    [[nodiscard]] const XmlNode& Root() const { return *root_; }
    // Puts `root` in place of the tree (null: an empty KRTHeaderSet). 0, or KRT_ERR_MEMORY
    // with the set unchanged.
    [[nodiscard]] int ReplaceRoot(std::unique_ptr<XmlNode> root);
    // Hands over the tree, leaving an empty KRTHeaderSet in its place; null (the set
    // unchanged) when memory runs out.
    [[nodiscard]] std::unique_ptr<XmlNode> TakeRoot();

  private:
    // What adding `header` checks first (and marks the set changed): 0, KRT_ERR_ARGUMENT,
    // KRT_ERR_PLATFORM, or KRT_ERR_MEMORY without a root.
    [[nodiscard]] int admit(const PackageHeader& header);
    // Links `element` as the last header; KRT_ERR_MEMORY when it is null.
    [[nodiscard]] int append(std::unique_ptr<XmlNode> element);
    [[nodiscard]] int updateNames();
    [[nodiscard]] int updateFiles();
    [[nodiscard]] int rebuildNames();
    [[nodiscard]] int rebuildFiles();
    // Indexes the keys of the header's Files (or Devices) entries into `table`.
    [[nodiscard]] int indexEntries(XmlNode* header, bool files, XmlNodeTable& table);
    [[nodiscard]] int findIndexed(int update, const XmlNodeTable* table, const char16_t* key,
                                  PackageHeader& header);
    [[nodiscard]] std::unique_ptr<XmlNode> detachIndexed(const char16_t* name, int& code);
    void markStale();

    std::unique_ptr<XmlNode> root_;
    std::unique_ptr<XmlNodeTable> names_;
    std::unique_ptr<XmlNodeTable> files_;
    std::unique_ptr<XmlNodeTable> devices_;
    bool namesStale_ = true;
    bool filesStale_ = true;
    int namesProblem_ = 0;      // what the last names rebuild answered
    bool namesExact_ = false;   // it indexed every named header, each name once
    bool namesReplay_ = false;  // the next lookup answers namesProblem_ as a rebuild would
    bool platformCheck_;
};

// The rules HeaderSet and HeaderMap share, over whatever answers lookups by name.
namespace header_rules {

// Looks up the header of a name: 0 with `header` referring to it, or a failure code.
class NameLookup {
  public:
    virtual ~NameLookup() = default;
    [[nodiscard]] virtual int Find(const char16_t* name, PackageHeader& header) = 0;
};

// Whether `found` may serve as the dependency's package: its version compares equal or
// compatible. A dependency without a version compares as version 0, so it takes 0.x only.
[[nodiscard]] bool Satisfies(const DependencyEntry& dependency, const PackageHeader& found);

// CheckDependencies over `own` and, when given, `other`.
[[nodiscard]] int CheckDependencies(PackageHeader& header, KRTResultList& results, NameLookup& own,
                                    NameLookup* other);

// Offers headers one at a time to find the greatest-version language pack.
class LanguagePackSearch {
  public:
    LanguagePackSearch(const char16_t* name, const char16_t* version, const char16_t* tag)
        : name_(name), version_(version), tag_(tag) {}
    // Takes `element` as the best so far when it is a better candidate. 0, or the code of
    // its Languages list when that does not read.
    [[nodiscard]] int Offer(XmlNode* element);
    // The best candidate, or null.
    [[nodiscard]] XmlNode* Best() const { return best_; }

  private:
    const char16_t* name_;
    const char16_t* version_;
    const char16_t* tag_;
    XmlNode* best_ = nullptr;
};

}  // namespace header_rules

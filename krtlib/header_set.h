// HeaderSet: an in-memory KRTHeaderSet document, one KRTHeader element per package, with
// indexes by package name, by installed file and by device (HeaderSetIndex).
//
// The set owns its tree; the indexes point into it. Lookups by name answer the header with
// the greatest version of that name, and only those headers answer for their files and
// devices.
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
#include "krtlib/header_set_index.h"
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
    [[nodiscard]] std::unique_ptr<XmlNode> detachIndexed(const char16_t* name, int& code);

    std::unique_ptr<XmlNode> root_;
    HeaderSetIndex index_;
    bool platformCheck_;
};

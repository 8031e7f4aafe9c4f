// HeaderSetIndex: the lookup tables of a HeaderSet, by package name, by installed file and
// by device.
//
// The tables are wide-keyed and point into the set's tree without owning anything; every
// change of the headers marks them stale, and a lookup rebuilds the table it needs first.
// A rebuild visits every header even after a problem and then counts as up to date: the
// lookup that triggered it answers the problem's code instead of searching, later lookups
// use the table as built. Taking out a header whose name no other header has drops the
// name from the names table instead of rebuilding it, which gives the same table and the
// same answer to the next lookup.
//
// The names table holds, for each name, the header with the greatest version (the first of
// equal or compatible versions stays). Only those headers are indexed by file and device.
//
// Thread safety: none; as the set it belongs to.
#pragma once

#include <memory>

#include "common/xml_node.h"
#include "krtlib/package_header.h"

class HeaderSet;

class HeaderSetIndex {
  public:
    // The index of `set`, which must outlive it; stale until the first lookup.
    explicit HeaderSetIndex(const HeaderSet& set) : set_(set) {}
    HeaderSetIndex(const HeaderSetIndex&) = delete;
    HeaderSetIndex& operator=(const HeaderSetIndex&) = delete;

    // Refers `header` to the indexed header (greatest version) of `name`. 0; KRT_ERR_NOTFOUND
    // when there is none; the code of a names rebuild that reported a problem.
    [[nodiscard]] int FindByName(const char16_t* name, PackageHeader& header);
    // Refers `header` to the indexed header whose Files list `path` (exact), or whose
    // Devices list `device`. 0; KRT_ERR_NOTFOUND; the code of a rebuild that reported a
    // problem.
    [[nodiscard]] int FindByFile(const char16_t* path, PackageHeader& header);
    [[nodiscard]] int FindByDevice(const char16_t* device, PackageHeader& header);

    // The headers have changed: every table is rebuilt before its next lookup.
    void MarkStale();
    // The indexed header of `name`, found by FindByName, has just been taken out of the set.
    void Detached(const char16_t* name);

  private:
    [[nodiscard]] int updateNames();
    [[nodiscard]] int updateFiles();
    [[nodiscard]] int rebuildNames();
    [[nodiscard]] int rebuildFiles();
    // Indexes the keys of the header's Files (or Devices) entries into `table`.
    [[nodiscard]] static int indexEntries(XmlNode* header, bool files, XmlNodeTable& table);
    [[nodiscard]] static int findIndexed(int update, const XmlNodeTable* table, const char16_t* key,
                                         PackageHeader& header);

    const HeaderSet& set_;
    std::unique_ptr<XmlNodeTable> names_;
    std::unique_ptr<XmlNodeTable> files_;
    std::unique_ptr<XmlNodeTable> devices_;
    bool namesStale_ = true;
    bool filesStale_ = true;
    int namesProblem_ = 0;      // what the last names rebuild answered
    bool namesExact_ = false;   // it indexed every named header, each name once
    bool namesReplay_ = false;  // the next lookup answers namesProblem_ as a rebuild would
};

// HeaderMap: the working set of the package selection, one header per package name plus a
// set of marked names.
//
// Neither table owns anything: the elements belong to the HeaderSet trees (or headers)
// they were taken from, which must outlive the map's use of them. A mark belongs to the
// name, not to the element, so it survives the name's removal and applies to the next
// header inserted under that name. Iteration follows the bucket order of the names table
// (97 buckets at the start), which is not sorted.
//
// Thread safety: none; a map is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "common/key_snapshot.h"
#include "common/object.h"
#include "common/xml_node.h"
#include "krtlib/header_set.h"
#include "krtlib/krt_result.h"
#include "krtlib/package_header.h"

class HeaderMap : public Object {
  public:
    static constexpr int kBuckets = 97;

    // Which entries an iteration visits.
    enum class Marks { All, Marked, Unmarked };

    // An empty map.
    HeaderMap();
    // A map of the set's headers in document order; of a repeated name the first stays.
    // A memory failure shows in status().
    explicit HeaderMap(HeaderSet& set);
    ~HeaderMap() override = default;
    HeaderMap(const HeaderMap&) = delete;
    HeaderMap& operator=(const HeaderMap&) = delete;

    // 0, or KRT_ERR_MEMORY when construction from a set ran out of memory.
    [[nodiscard]] int status() const { return status_; }
    // The number of names.
    [[nodiscard]] int Count() const;

    // Adds the header's element under its name. 0; KRT_ERR_CORRUPT without a name;
    // KRT_ERR_EXISTS when the name is present (the present entry stays); KRT_ERR_MEMORY;
    // KRT_ERR_INTERNAL (logged) for any other table failure.
    [[nodiscard]] int Insert(const PackageHeader& header);
    // Insert of each entry of `other`, in its order. 0 or the last failure.
    [[nodiscard]] int InsertAll(const HeaderMap& other);
    // Removes the entry of `name`, leaving its mark. 0; KRT_ERR_NOTFOUND; KRT_ERR_MEMORY.
    [[nodiscard]] int RemoveByName(const char16_t* name);
    // Empties the names and the marks.
    void Clear();

    // Refers `header` to the entry of `name`. 0 or KRT_ERR_NOTFOUND.
    [[nodiscard]] int FindByName(const char16_t* name, PackageHeader& header) const;

    // Marks (`on`) or unmarks the present name `name`; marking twice or unmarking an
    // unmarked name is fine. 0; KRT_ERR_NOTFOUND when the name is absent; KRT_ERR_MEMORY;
    // KRT_ERR_INTERNAL (logged) for any other table failure.
    [[nodiscard]] int SetMark(const char16_t* name, bool on);
    // Whether `name` is marked.
    [[nodiscard]] bool IsMarked(const char16_t* name) const;
    // Unmarks every name.
    void ClearMarks();

    // As in HeaderSet, over the map's entries in iteration order.
    [[nodiscard]] int FindLanguagePack(const char16_t* name, const char16_t* version,
                                       const char16_t* tag, PackageHeader& header) const;
    [[nodiscard]] int CheckDependencies(PackageHeader& header, KRTResultList& results,
                                        HeaderMap* other);
    [[nodiscard]] int CheckAllDependencies(KRTResultList& results);

    // A walk over the entries whose mark fits a mode, over the names present when it was
    // made (entries removed meanwhile are skipped). The map must outlive it.
    class Iterator {
      public:
        explicit Iterator(const HeaderMap& map, Marks marks = Marks::All);
        // Refers `header` to the next entry and answers true; false at the end (or when
        // the snapshot of the names could not be made: status() then says KRT_ERR_MEMORY).
        bool Next(PackageHeader& header);
        [[nodiscard]] int status() const;

      private:
        const HeaderMap& map_;
        Marks marks_;
        KeySnapshot keys_;
    };

  private:
    [[nodiscard]] int tableFailure(StatusCode code);

    std::unique_ptr<XmlNodeTable> names_;
    std::unique_ptr<XmlNodeTable> marks_;
    int status_ = 0;
};

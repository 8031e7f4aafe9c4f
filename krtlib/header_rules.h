// header_rules: the rules HeaderSet and HeaderMap share, over whatever answers lookups
// by name: which header is the better of two, what satisfies a dependency, the check of a
// header's dependencies and the search for a language pack.
//
// Thread safety: none; each call works on what it is given, used by one thread.
#pragma once

#include "common/xml_node.h"
#include "krtlib/header_entries.h"
#include "krtlib/krt_result.h"
#include "krtlib/package_header.h"

namespace header_rules {

// Looks up the header of a name: 0 with `header` referring to it, or a failure code.
class NameLookup {
  public:
    virtual ~NameLookup() = default;
    [[nodiscard]] virtual int Find(const char16_t* name, PackageHeader& header) = 0;
};

// Whether two texts are both there and equal.
[[nodiscard]] bool SameText(const char16_t* a, const char16_t* b);

// Whether the header element `candidate` replaces `taken` (null: nothing taken yet) as
// the best of several: only a greater version does, so the first of equal or compatible
// versions stays.
[[nodiscard]] bool IsBetter(XmlNode* candidate, XmlNode* taken);

// Whether `found` may serve as the dependency's package: its version compares equal or
// compatible. A dependency without a version compares as version 0, so it takes 0.x only.
[[nodiscard]] bool Satisfies(const DependencyEntry& dependency, const PackageHeader& found);

// Checks that every dependency of `header` is found in `own` or, when given, in `other`:
// by name, comparing only the greatest version. 0; KRT_ERR_DEPENDENCY with one record
// per unmet dependency; KRT_ERR_CORRUPT with one record when the list does not read.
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

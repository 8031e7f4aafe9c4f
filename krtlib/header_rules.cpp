#include "krtlib/header_rules.h"

#include <string_view>

#include "krtlib/compare_versions.h"
#include "krtlib/result_codes.h"

namespace header_rules {

bool SameText(const char16_t* a, const char16_t* b) {
    return a != nullptr && b != nullptr && std::u16string_view(a) == std::u16string_view(b);
}

bool IsBetter(XmlNode* candidate, XmlNode* taken) {
    if (taken == nullptr) {
        return true;
    }
    return CompareVersions(PackageHeader(candidate).GetVersion(),
                           PackageHeader(taken).GetVersion()) > 0;
}

bool Satisfies(const DependencyEntry& dependency, const PackageHeader& found) {
    return CompareVersions(dependency.Version.text(), found.GetVersion()) == 0;
}

namespace {

bool satisfiedIn(NameLookup* lookup, const DependencyEntry& dependency) {
    if (lookup == nullptr) {
        return false;
    }
    PackageHeader found;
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
        if (SameText(entry->LangTag.text(), tag_) && SameText(entry->Name.text(), name_) &&
            CompareVersions(entry->Version.text(), version_) == 0) {
            if (IsBetter(element, best_)) {
                best_ = element;
            }
            return 0;
        }
    }
    return 0;
}

}  // namespace header_rules

// SmartRemoveMarks: which packages a smart remove takes with the one it names.
//
// Two propagations decide it. Spreading marks the named package, every package that a
// marked package depends on and every slave or language pack of a marked one. Clearing
// then unmarks everything that a package that stays depends on and every slave or
// language pack of one that stays; a slave whose master is not installed follows
// nothing. Each propagation works in passes over the map in its order until a pass
// changes nothing, and the passes show: one progress step each, and the first failure
// they meet (a dependency list that does not read, a dependency that is not installed)
// decides the answer.
//
// Running the passes reads every dependency list again in each one, which is quadratic
// for long chains. Here the lists are read once and each mark gets the moment at which
// the passes would set it (pass, package, entry): the first visit of its rule's entry
// after the rule's premise holds. Taking the marks in the order of those moments, as a
// shortest-path search does, gives the same marks, pass counts and first failure.
//
// The map must outlive the object. Thread safety: none; one thread uses it.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_list.h"
#include "common/xml_node.h"
#include "krtlib/header_map.h"

class SmartRemoveMarks {
  public:
    // What a propagation did, as its passes would have done it.
    struct Propagation {
        int passes = 0;             // passes over the map, the last one changing nothing or failing
        int code = 0;               // 0, or the failure that ended the last pass
        XmlNode* failed = nullptr;  // the package to record with the failure; null: none
    };

    // Reads the names and dependency lists of the map's packages once, in map order, up
    // to the first list that does not read.
    explicit SmartRemoveMarks(const HeaderMap& map);

    // Spreads marks from the package `name` of the map (nothing else is marked). Its
    // failure: KRT_ERR_NOTFOUND (no record) for a dependency of a marked package that is
    // not installed, a list's code with its package, or the map's iteration failure.
    [[nodiscard]] Propagation Spread(const char16_t* name);
    // Clears the marks of what stays, after a Spread that succeeded. Never fails.
    [[nodiscard]] Propagation Clear();
    // Appends the names of the marked packages in map order. 0 or KRT_ERR_MEMORY.
    [[nodiscard]] int MarkedNames(WideStringList& names) const;

  private:
    // One dependency entry: the package's index, or -1 when it is not installed.
    struct Entry {
        int target;
        bool slave;
    };
    struct Package {
        XmlNode* element;
        int64_t slot;  // its place in a pass: its list is read here, entry j at slot + 1 + j
        std::vector<Entry> entries;
    };
    // A slave or language pack of a master, and the slot of its entry naming the master.
    struct SlaveEntry {
        int slave;
        int64_t slot;
    };
    static constexpr int64_t kNever = INT64_MAX;

    // The moment of the first visit of `slot` after `time`.
    [[nodiscard]] int64_t nextVisit(int64_t time, int64_t slot) const;
    // Runs one propagation: `reached` holds 0 for the packages that start with the mark
    // value and kNever for the others, and receives the moment each one gets it. With
    // `on`, a dependency that is not installed fails.
    [[nodiscard]] Propagation propagate(std::vector<int64_t>& reached, bool on) const;

    std::vector<Package> packages_;
    std::unordered_map<std::u16string_view, int> index_;  // name -> package
    std::vector<std::vector<SlaveEntry>> slaves_;         // per master
    int64_t passLength_ = 0;                              // slots per pass
    int status_ = 0;                                      // of the map's iteration
    int unreadable_ = -1;          // the package whose list does not read, or -1
    int unreadableCode_ = 0;       // and its code
    std::vector<int64_t> marked_;  // per package: when it got the mark; kNever: never
};

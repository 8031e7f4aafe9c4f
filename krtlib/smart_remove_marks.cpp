/*
 * Computes at which moment repeated passes over the package map would mark or unmark a package.
 * The constructor lays the dependency lists out as numbered slots, and propagate runs an
 * earliest-first search over them, for Spread and, with the roles reversed, for Clear. These share
 * marked_: Spread fills it, Clear takes packages out and MarkedNames reads what is left, so they
 * must run in that order.
 */
#include "krtlib/smart_remove_marks.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

#include "krtlib/header_entries.h"
#include "krtlib/result_codes.h"

SmartRemoveMarks::SmartRemoveMarks(const HeaderMap& map) {
    HeaderMap::Iterator all(map);
    PackageHeader header;
    while (all.Next(header)) {
        // The key is a view, so the name's characters must outlive index_. For a repeated name,
        // emplace keeps the first package.
        index_.emplace(header.GetName(), static_cast<int>(packages_.size()));
        packages_.push_back({header.GetElement(), 0, {}});
    }
    status_ = all.status();
    // Sized before any list is read, because an entry may name a master that comes later in the
    // map.
    slaves_.resize(packages_.size());
    for (size_t i = 0; i < packages_.size(); ++i) {
        Package& package = packages_[i];
        package.slot = passLength_;
        // A package takes one slot for itself and one per entry: lists of 2 and 1 entries give
        // package slots 0 and 3 and a pass length of 5.
        passLength_ += 1;
        if (unreadable_ >= 0)
            continue;  // the first pass never gets this far
        const PackageHeader reader(package.element);
        DependencyEntryList entries;
        int code = reader.GetDependencies(entries);
        if (code == KRT_ERR_OK)
            code = reader.GetLanguageDependencies(entries);
        if (code != KRT_ERR_OK) {
            unreadable_ = static_cast<int>(i);
            unreadableCode_ = code;
            continue;
        }
        for (const DependencyEntry* entry : entries) {
            auto found = index_.find(std::u16string_view(entry->Name.text()));
            const int target = found == index_.end() ? -1 : found->second;
            // A slave follows its master; a master that is not installed says nothing
            // about whether the slave stays.
            if (entry->Slave && target >= 0)
                slaves_[target].push_back({static_cast<int>(i), passLength_});
            package.entries.push_back({target, entry->Slave});
            passLength_ += 1;
        }
    }
}

// The result is strictly later than `time`. With 5 slots per pass, slot 4 is visited at 9 after
// time 0 and at 14 after time 9.
int64_t SmartRemoveMarks::nextVisit(int64_t time, int64_t slot) const {
    // Pass p visits the slot at p * passLength_ + slot; passes count from 1.
    return ((time - slot) / passLength_ + 1) * passLength_ + slot;
}

SmartRemoveMarks::Propagation SmartRemoveMarks::propagate(std::vector<int64_t>& reached,
                                                          bool on) const {
    Propagation result;
    int64_t end = kNever;  // the moment of the first failure
    // An unreadable list ends the first pass at its package's slot, whatever is marked; only a
    // missing dependency visited earlier can replace this failure.
    if (unreadable_ >= 0) {
        end = passLength_ + packages_[unreadable_].slot;
        result.code = unreadableCode_;
        result.failed = packages_[unreadable_].element;
    }
    using Event = std::pair<int64_t, int>;  // a package gets the mark value at a moment
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
    auto reach = [&](int package, int64_t time) {
        if (time < reached[package]) {
            reached[package] = time;
            events.push({time, package});
        }
    };
    for (size_t i = 0; i < reached.size(); ++i) {
        if (reached[i] != kNever)
            events.push({reached[i], static_cast<int>(i)});
    }
    int64_t lastChange = 0;
    while (!events.empty()) {
        const auto [time, index] = events.top();
        events.pop();
        // A package can be queued more than once; only the entry with its earliest time counts.
        if (time != reached[index])
            continue;  // reached earlier meanwhile
        if (time >= end)
            break;
        lastChange = std::max(lastChange, time);
        const Package& package = packages_[index];
        for (size_t j = 0; j < package.entries.size(); ++j) {
            const Entry& entry = package.entries[j];
            if (entry.slave)
                continue;  // followed from the master's side
            const int64_t visit = nextVisit(time, package.slot + 1 + static_cast<int64_t>(j));
            if (entry.target >= 0) {
                reach(entry.target, visit);
            } else if (on && visit < end) {
                // Marking a package that is not installed fails, without a record.
                end = visit;
                // Replaces a failure found before, since this visit comes earlier in the passes.
                result = {0, KRT_ERR_NOTFOUND, nullptr};
            }
        }
        for (const SlaveEntry& slave : slaves_[index])
            reach(slave.slave, nextVisit(time, slave.slot));
    }
    // Dividing a moment by the pass length gives its pass. With length 5, a failure at 14 ends
    // pass 2; a last change at 9 falls in pass 1, and pass 2 finds nothing to do.
    result.passes =
        static_cast<int>(end != kNever ? end / passLength_ : lastChange / passLength_ + 1);
    return result;
}

SmartRemoveMarks::Propagation SmartRemoveMarks::Spread(const char16_t* name) {
    if (status_ != KRT_ERR_OK)
        return {1, status_, nullptr};
    auto found = index_.find(std::u16string_view(name));
    if (found == index_.end())
        return {0, KRT_ERR_NOTFOUND, nullptr};
    marked_.assign(packages_.size(), kNever);
    // Moment 0 lies before the first pass, so that pass already sees this mark.
    marked_[found->second] = 0;
    return propagate(marked_, true);
}

SmartRemoveMarks::Propagation SmartRemoveMarks::Clear() {
    // What is not marked starts out cleared; the rest is cleared when the passes reach it.
    std::vector<int64_t> cleared(marked_.size());
    for (size_t i = 0; i < marked_.size(); ++i)
        cleared[i] = marked_[i] == kNever ? 0 : kNever;
    Propagation result = propagate(cleared, false);
    for (size_t i = 0; i < marked_.size(); ++i) {
        // A package reached here is needed by one that stays, or follows one, so it stays too.
        if (cleared[i] != kNever)
            marked_[i] = kNever;
    }
    return result;
}

int SmartRemoveMarks::MarkedNames(WideStringList& names) const {
    for (size_t i = 0; i < marked_.size(); ++i) {
        if (marked_[i] != kNever &&
            names.append(PackageHeader(packages_[i].element).GetName()) != StatusCode::Ok) {
            return KRT_ERR_MEMORY;
        }
    }
    return KRT_ERR_OK;
}

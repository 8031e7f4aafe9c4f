/*
 * Settles what to install by repeating rounds of decisions until they hold together. CheckInstall
 * offers the files, selects their packages and then hands over to SelectDependencies, whose rounds
 * drop what the prospective set makes obsolete, check the dependencies and select offered packages
 * for the unmet ones. The selected and obsolete maps change through selectPackage and
 * markObsolete; a name marked obsolete is refused by later selections, so it cannot come back.
 * buildActionList reads the maps as they stand and therefore belongs after a successful
 * CheckInstall.
 */
#include "krtlib/package_selection.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "krtlib/compare_versions.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/package_database.h"
#include "krtlib/result_codes.h"

namespace {

// What the selection has decided so far, to notice a dependency iteration that changed
// nothing (and would repeat itself forever).
using Decisions = std::vector<std::pair<std::u16string, const XmlNode*>>;

// A decision pairs the name with the element's address, so replacing a selected 1.0 by 2.0 shows
// although the name stays the same. Growing the vector may throw std::bad_alloc, which snapshot
// turns into a result code.
int addDecisions(const HeaderMap& map, Decisions& decisions) {
    HeaderMap::Iterator entries(map);
    PackageHeader header(static_cast<XmlNode*>(nullptr));
    while (entries.Next(header)) {
        const char16_t* name = header.GetName();
        decisions.emplace_back(name != nullptr ? name : u"", header.GetElement());
    }
    return entries.status();
}

int snapshot(const HeaderMap& selected, const HeaderMap& obsolete, Decisions& decisions) {
    try {
        decisions.clear();
        if (int code = addDecisions(selected, decisions); code != 0) {
            return code;
        }
        // Obsolete entries are told apart from selected ones by a marker that no name has.
        decisions.emplace_back(std::u16string(1, u'\0'), nullptr);
        if (int code = addDecisions(obsolete, decisions); code != 0) {
            return code;
        }
        // Sorting makes the comparison independent of the order in which the maps hand out their
        // entries.
        std::sort(decisions.begin(), decisions.end());
        return 0;
    } catch (const std::bad_alloc&) {
        return KRT_ERR_MEMORY;
    }
}

void addRecord(KRTResultList& list, int code, const PackageHeader& header) {
    (void)list.add(KRT_RESULT(code, header.GetName(), header.GetVersion(), header.GetFilename(),
                              header.GetDescription(), header.GetFileSize()));
}

}  // namespace

// Each stage runs only while the status is 0, so the first failure is the one kept. A map that
// could not be set up counts as a failure too and stops CheckInstall before it uses the map.
PackageSelection::PackageSelection(const OperationLock& lock) : available_(true) {
    PackageDatabase database(lock);
    status_ = database.status();
    if (status_ == 0) {
        status_ = installed_.AddAll(database);
    }
    if (status_ == 0) {
        status_ = selected_.status() != 0 ? selected_.status() : obsolete_.status();
    }
}

int PackageSelection::CheckInstall(const WideStringList& paths, KRTResultList& results,
                                   KRTManager& manager, const PinnedFiles* pins) {
    LOG_DIAGNOSTIC(u"CheckInstall()...\n");
    // An unreadable database is not an empty one: every package would look new.
    int result = status_;
    if (result == 0) {
        // Paths are offered one at a time so that a failure can be recorded against its own file.
        // The loop goes on after a failure, so each refused file gets a record; nothing is
        // selected unless all were accepted.
        for (const char16_t* path : paths) {
            WideStringList one;
            int code = one.append(path) == StatusCode::Ok ? available_.AddFromFiles(one, pins)
                                                          : KRT_ERR_MEMORY;
            if (code != 0) {
                (void)results.add(KRT_RESULT(code, nullptr, nullptr, path, nullptr, 0));
                result = code;
            }
        }
    }
    if (result != 0) {
        LOG_DIAGNOSTIC(u"CheckInstall() Done %d\n", result);
        return result;
    }
    for (const char16_t* path : paths) {
        PackageHeader header(path, pins);
        if (header.status() != 0) {
            (void)results.add(KRT_RESULT(header.status(), nullptr, nullptr, path, nullptr, 0));
            result = header.status();
            continue;
        }
        const char16_t* name = header.GetName();
        // Without a name there is nothing installed to verify (a null name would verify
        // every installed package); selectPackage refuses it below.
        const bool again = name == nullptr || manager.Verify(name, results, nullptr, false) != 0;
        // With 1.2 installed and 1.2 in the file, a Verify answer of 0 makes `again` false and
        // leads to KRT_ERR_ALREADYINSTALLED, which is passed over below. Another answer from
        // Verify lets the same version be selected for reinstalling.
        const int code = selectPackage(name, header.GetVersion(), again);
        if (code != 0 && code != KRT_ERR_ALREADYINSTALLED) {
            (void)results.add(
                KRT_RESULT(code, name, header.GetVersion(), path, header.GetDescription(), 0));
            // A refused downgrade leaves a record but not its code, so the other packages can
            // still go ahead.
            if (code != KRT_ERR_DOWNGRADE) {
                result = code;
            }
        }
    }
    if (result == 0) {
        result = SelectDependencies(results);
    }
    LOG_DIAGNOSTIC(u"CheckInstall() Done %d\n", result);
    return result;
}

int PackageSelection::SelectDependencies(KRTResultList& results) {
    LOG_DIAGNOSTIC(u"SelectDependencies()...\n");
    int result = 0;
    for (;;) {
        // Taken ahead of the passes, so that the comparison at the end of the round spans them as
        // well as selectMissing.
        Decisions before;
        if (int code = snapshot(selected_, obsolete_, before); code != 0) {
            return code;
        }
        // Made anew in each round because selectMissing can replace a selected version by a
        // greater one. That leaves both map sizes as they were, and update would take the old set
        // for current.
        Prospects prospects;
        result = predecessorPass(prospects);
        if (result == 0) {
            result = languagePackPass(prospects);
        }
        if (result != 0) {
            break;
        }
        // The passes may have marked packages obsolete since the set was built; the dependencies
        // must be checked without those.
        if (int code = update(prospects); code != 0) {
            return code;
        }
        KRTResultList missing;
        const int check = prospects.set->CheckAllDependencies(missing);
        if (check == 0) {
            break;
        }
        if (check != KRT_ERR_DEPENDENCY) {
            return check;
        }
        result = selectMissing(missing, results);
        if (result != 0) {
            break;
        }
        Decisions after;
        if (int code = snapshot(selected_, obsolete_, after); code != 0) {
            return code;
        }
        if (after == before) {
            // The offered versions cannot meet the dependency (the selected version compares
            // equal to another offered one but not to the one asked for): stop here.
            (void)results.add(*missing.get(0));
            result = KRT_ERR_DEPENDENCY;
            break;
        }
    }
    LOG_DIAGNOSTIC(u"SelectDependencies() Done.\n");
    return result;
}

int PackageSelection::selectMissing(const KRTResultList& missing, KRTResultList& results) {
    for (const KRTResult* record : missing) {
        // A header whose dependency list does not read cannot be satisfied by selecting.
        if (record->code != KRT_ERR_DEPENDENCY) {
            (void)results.add(*record);
            return record->code;
        }
        // The installed version is already part of the prospective set, so selecting it again
        // could not meet the dependency; hence `again` is false.
        const int code = selectPackage(record->name.text(), record->version.text(), false);
        if (code == KRT_ERR_CONFLICT) {
            (void)results.add(KRT_RESULT(KRT_ERR_CONFLICT, record->name.text(),
                                         record->version.text(), record->file.text(),
                                         record->description.text(), record->size));
            return KRT_ERR_CONFLICT;
        }
        // Whatever the reason for the refusal, the caller sees the unmet dependency. If 2.0 is
        // asked for and offered while 3.0 is selected, selectPackage answers KRT_ERR_DOWNGRADE,
        // but the record and the answer are KRT_ERR_DEPENDENCY.
        if (code != 0) {
            (void)results.add(*record);
            return record->code;
        }
    }
    return 0;
}

int PackageSelection::update(Prospects& prospects) {
    // The initial sizes of -1 match no count, so the first call builds the set.
    if (prospects.selected == selected_.Count() && prospects.obsolete == obsolete_.Count()) {
        return 0;
    }
    prospects.selected = selected_.Count();
    prospects.obsolete = obsolete_.Count();
    // emplace destroys the previous map, so no iterator over it may be in use here; the passes
    // call update before they start iterating. The sizes are already stored, so after a failure
    // the prospects must not be used further.
    return prospectiveSet(prospects.set.emplace());
}

// Walks a set that markObsolete does not touch, since that changes only the selected and obsolete
// maps. A package marked obsolete during the walk is thus still visited, and its own predecessors
// are marked as well. An unreadable list is remembered as the result while the other packages are
// still handled.
int PackageSelection::predecessorPass(Prospects& prospects) {
    if (int code = update(prospects); code != 0) {
        return code;
    }
    int result = 0;
    HeaderMap::Iterator entries(*prospects.set);
    PackageHeader header(static_cast<XmlNode*>(nullptr));
    while (entries.Next(header)) {
        WideStringList names;
        if (int code = header.GetPredecessors(names); code != 0) {
            result = code;
            continue;
        }
        for (const char16_t* name : names) {
            LOG_DIAGNOSTIC(u"Package %s obsolete (predecessor of %s %s)\n", name, header.GetName(),
                           header.GetVersion());
            if (int code = markObsolete(name); code != 0) {
                result = code;
            }
        }
    }
    return entries.status() != 0 ? entries.status() : result;
}

// The update at the start matters: a base package that predecessorPass has just made obsolete must
// be gone from the set for its language packs to be noticed.
int PackageSelection::languagePackPass(Prospects& prospects) {
    if (int code = update(prospects); code != 0) {
        return code;
    }
    int result = 0;
    HeaderMap::Iterator entries(*prospects.set);
    PackageHeader pack(static_cast<XmlNode*>(nullptr));
    while (entries.Next(pack)) {
        bool obsolete = false;
        if (int code = obsoleteLanguagePack(pack, *prospects.set, obsolete); code != 0) {
            result = code;
        }
        // Checked even after an error, because one entry may have failed its lookup while another
        // already proved the pack obsolete.
        if (obsolete) {
            if (int code = markObsolete(pack.GetName()); code != 0) {
                result = code;
            }
        }
    }
    return entries.status() != 0 ? entries.status() : result;
}

// One entry that does not fit is enough. A pack made for A 1.0 and B 1.0 becomes obsolete when B
// moves to 2.0, even if A stays. A package without Languages entries leaves `obsolete` untouched.
int PackageSelection::obsoleteLanguagePack(const PackageHeader& pack, HeaderMap& prospective,
                                           bool& obsolete) {
    LanguageEntryList languages;
    if (int code = pack.GetLanguages(languages); code != 0) {
        return code;
    }
    int result = 0;
    for (const LanguageEntry* entry : languages) {
        PackageHeader base(static_cast<XmlNode*>(nullptr));
        const int code = prospective.FindByName(entry->Name.text(), base);
        if (code != 0 && code != KRT_ERR_NOTFOUND) {
            LOG_DIAGNOSTIC(u"Error %d encountered checking for package %s\n", code,
                           entry->Name.text());
            result = code;
            continue;
        }
        // An entry without a version is made for any version of its package.
        const char16_t* version = entry->Version.empty() ? nullptr : entry->Version.text();
        if (code == KRT_ERR_NOTFOUND || CompareVersions(base.GetVersion(), version) != 0) {
            obsolete = true;
            LOG_DIAGNOSTIC(u"Language pack %s obsolete (%s for %s %s)\n", pack.GetName(),
                           entry->LangTag.text(), entry->Name.text(), entry->Version.text());
        }
    }
    return result;
}

int PackageSelection::selectPackage(const char16_t* name, const char16_t* version, bool again) {
    if (name == nullptr) {
        return KRT_ERR_ARGUMENT;
    }
    PackageHeader found(static_cast<XmlNode*>(nullptr));
    // Comes first so that an obsolete name is a conflict whichever version is asked for.
    if (obsolete_.FindByName(name, found) == 0) {
        return KRT_ERR_CONFLICT;
    }
    if (int code = available_.FindByNameAndVersion(name, version, found); code != 0) {
        return code;
    }
    PackageHeader present(static_cast<XmlNode*>(nullptr));
    // A selected version is compared in place of the installed one, which it was measured against
    // when it was selected. Selections only move upwards: with 1.5 selected, 1.4 is refused, 1.5
    // answers 0 and 1.6 replaces it.
    if (selected_.FindByName(name, present) == 0) {
        const int order = CompareVersions(found.GetVersion(), present.GetVersion());
        if (order < 0) {
            return KRT_ERR_DOWNGRADE;
        }
        if (order == 0) {
            return 0;
        }
        // The map is keyed by name, so the old entry has to go before the new one is inserted.
        if (int code = selected_.RemoveByName(name); code != 0) {
            return code;
        }
        return selected_.Insert(found);
    }
    const int code = installed_.FindByName(name, present);
    if (code == 0) {
        // With 2.0 installed, 1.0 is a downgrade, 2.0 needs `again`, and 3.0 is selected as an
        // upgrade.
        const int order = CompareVersions(found.GetVersion(), present.GetVersion());
        if (order < 0) {
            return KRT_ERR_DOWNGRADE;
        }
        if (order == 0 && !again) {
            return KRT_ERR_ALREADYINSTALLED;
        }
    } else if (code != KRT_ERR_NOTFOUND) {
        return code;
    }
    return selected_.Insert(found);
}

int PackageSelection::markObsolete(const char16_t* name) {
    if (name == nullptr) {
        return KRT_ERR_ARGUMENT;
    }
    PackageHeader header(static_cast<XmlNode*>(nullptr));
    if (obsolete_.FindByName(name, header) == 0) {
        return 0;
    }
    if (selected_.FindByName(name, header) == 0) {
        if (int code = selected_.RemoveByName(name); code != 0) {
            return code;
        }
    }
    // The installed header is preferred because buildActionList reports the obsolete package from
    // it. An offered one is recorded merely to make selectPackage refuse the name; the action list
    // leaves it out.
    int code = installed_.FindByName(name, header);
    if (code == KRT_ERR_NOTFOUND) {
        code = available_.FindByName(name, header);
    }
    // A name neither installed nor offered needs no entry, as it could not be selected anyway.
    if (code == KRT_ERR_NOTFOUND) {
        return 0;
    }
    return code != 0 ? code : obsolete_.Insert(header);
}

// The selected headers go in first, so that an installed header of the same name finds its place
// taken and is skipped. With A 1.0 installed and A 2.0 selected, only 2.0 ends up in `target`.
// After a failure `target` may be partly filled.
int PackageSelection::prospectiveSet(HeaderMap& target) {
    target.Clear();
    if (int code = target.status() != 0 ? target.status() : target.InsertAll(selected_);
        code != 0) {
        return code;
    }
    for (XmlNode* element = installed_.FirstHeader(); element != nullptr;
         element = HeaderSet::NextHeader(element)) {
        PackageHeader header(element);
        PackageHeader present(static_cast<XmlNode*>(nullptr));
        const char16_t* name = header.GetName();
        if (name != nullptr &&
            (obsolete_.FindByName(name, present) == 0 || target.FindByName(name, present) == 0)) {
            continue;
        }
        if (int code = target.Insert(header); code != 0) {
            return code;
        }
    }
    return 0;
}

// A lookup that fails for another reason also reads as not installed.
bool PackageSelection::isInstalled(const char16_t* name) {
    PackageHeader header(static_cast<XmlNode*>(nullptr));
    return name != nullptr && installed_.FindByName(name, header) == 0;
}

int PackageSelection::buildActionList(KRTResultList& actions) {
    HeaderMap::Iterator selected(selected_);
    PackageHeader header(static_cast<XmlNode*>(nullptr));
    while (selected.Next(header)) {
        // Only the name decides, so reinstalling the same version is listed as an upgrade too.
        addRecord(actions, isInstalled(header.GetName()) ? KRT_ERR_UPGRADE : KRT_ERR_OK, header);
    }
    HeaderMap::Iterator obsolete(obsolete_);
    while (obsolete.Next(header)) {
        if (isInstalled(header.GetName())) {
            addRecord(actions, KRT_ERR_OBSOLETE, header);
        }
    }
    return selected.status() != 0 ? selected.status() : obsolete.status();
}

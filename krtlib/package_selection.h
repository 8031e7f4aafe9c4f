// PackageSelection: decides, for one install, which offered packages to install, which
// installed packages they replace and which installed packages become obsolete.
//
// It works on four sets of headers: the installed packages (loaded afresh from the
// database file under the operation lock), the selected and the obsolete packages (maps by
// name, 97 buckets at the start) and the offered packages (only headers made for this
// machine's platform are accepted). Nothing is changed on disk; the decision is handed out
// as an action list of (0: new, 14: upgrade, 32: obsolete) records.
//
// The maps refer into the installed and offered sets, so they live and die with the object.
//
// Thread safety: none; a selection is used by one thread, under the operation lock.
#pragma once

#include <optional>

#include "common/object.h"
#include "common/string_list.h"
#include "krtlib/header_map.h"
#include "krtlib/header_set.h"
#include "krtlib/krt_manager.h"
#include "krtlib/krt_result.h"
#include "krtlib/operation_lock.h"

class PackageSelection : public Object {
  public:
    // Loads the installed packages from the database file; a database that could not be
    // read shows in status(). Selected, obsolete and offered start empty.
    explicit PackageSelection(const OperationLock& lock);
    PackageSelection(const PackageSelection&) = delete;
    PackageSelection& operator=(const PackageSelection&) = delete;

    // 0, or the code of the failed database load (then CheckInstall refuses to work).
    [[nodiscard]] int status() const { return status_; }

    // Reads the headers of the package files at `paths`, selects what to install and pulls
    // in missing dependencies from the offered packages. 0 when the selection can go ahead
    // (refused downgrades and intact reinstalls are left out); otherwise the failure, with
    // records appended to `results` naming the file or package concerned. The files are
    // read through `pins` when given (openPackageFile).
    [[nodiscard]] int CheckInstall(const WideStringList& paths, KRTResultList& results,
                                   KRTManager& manager, const PinnedFiles* pins = nullptr);
    // Appends the action list: (0 or 14) per selected package, then 32 per installed package
    // that became obsolete. 0; KRT_ERR_MEMORY when the maps could not be walked.
    [[nodiscard]] int buildActionList(KRTResultList& actions);
    // Repeats the obsolete passes and selects unmet dependencies from the offered packages
    // until every dependency is met. 0; otherwise the failure, with KRT_ERR_DEPENDENCY or
    // KRT_ERR_CONFLICT recording the dependency that could not be selected.
    [[nodiscard]] int SelectDependencies(KRTResultList& results);
    // Selects the offered package `name` at `version` (null: the greatest); `again` allows
    // reinstalling the installed version. 0 when selected or already selected at an equal
    // version; KRT_ERR_ARGUMENT, KRT_ERR_CONFLICT (obsolete), KRT_ERR_NOTFOUND (not offered),
    // KRT_ERR_DOWNGRADE, KRT_ERR_ALREADYINSTALLED, KRT_ERR_EXISTS, KRT_ERR_CORRUPT.
    [[nodiscard]] int selectPackage(const char16_t* name, const char16_t* version, bool again);
    // Takes `name` out of the selection and records its installed (else offered) header as
    // obsolete. 0 (also when already obsolete or unknown); KRT_ERR_ARGUMENT; the failure of
    // a lookup or of the maps.
    [[nodiscard]] int markObsolete(const char16_t* name);
    // Fills `target` with what would be installed afterwards: every selected header and every
    // installed header whose name is neither obsolete nor selected. 0 or the map's failure.
    [[nodiscard]] int prospectiveSet(HeaderMap& target);

  private:
    // A prospective set with the sizes of the selected and obsolete maps it was built from.
    // The passes only take selected names out and add obsolete ones, so while both sizes
    // stay the set stays what prospectiveSet would build.
    struct Prospects {
        std::optional<HeaderMap> set;
        int selected = -1;
        int obsolete = -1;
    };
    // Builds `prospects` anew (a fresh map, so that its order is a fresh map's) unless it
    // is still current. 0 or prospectiveSet's failure.
    [[nodiscard]] int update(Prospects& prospects);
    [[nodiscard]] int predecessorPass(Prospects& prospects);
    [[nodiscard]] int languagePackPass(Prospects& prospects);
    [[nodiscard]] int obsoleteLanguagePack(const PackageHeader& pack, HeaderMap& prospective,
                                           bool& obsolete);
    [[nodiscard]] int selectMissing(const KRTResultList& missing, KRTResultList& results);
    [[nodiscard]] bool isInstalled(const char16_t* name);

    HeaderSet installed_;
    HeaderMap selected_;
    HeaderMap obsolete_;
    HeaderSet available_;
    int status_ = 0;
};

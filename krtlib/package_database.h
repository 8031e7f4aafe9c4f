// PackageDatabase: the installed-package database, a HeaderSet tied to the file
// "vxqkrt.db" in the Windows directory.
//
// The file is read when the object is built and by Rollback, and written by Commit when the
// set has changed; destroying a changed database commits it (not while an exception
// unwinds). Commit writes the whole document to "vxqkrt.db.new" in the same directory,
// syncs it, renames it over the database and syncs the directory (host::FileReplacement),
// so a failed or interrupted save leaves the old file as it was and a completed one stays.
// A missing file is an empty database. A file that exists but cannot be opened or read is
// never written over: the status says so and Commit refuses until a Rollback reads it.
//
// Loading goes through the derived index (DatabaseIndex) when it names the file as it
// is; headers are then read from the file only when something asks for more than the
// index keeps. A load without a usable index first renews it from one pass over the file
// and then goes through it; only a file that is not laid out as a save writes it (edited
// by hand, damaged) is read into a tree in full. The end of an operation that saved
// renews the index too.
//
// Only a holder of the operation lock may load or save, so the constructor asks for it.
//
// Thread safety: none; a database is used by one thread, under the operation lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/file_replacement.h"
#include "krtlib/database_index.h"
#include "krtlib/header_set.h"
#include "krtlib/operation_lock.h"

class PackageDatabase : public HeaderSet {
  public:
    // The database file's name in the Windows directory.
    static constexpr const char16_t* kFileName = u"vxqkrt.db";
    // The name the new contents are written under before they replace the file (the
    // fresh file of host::FileReplacement), which recovery removes when a save left it.
    static constexpr const char16_t* kNewFileName = u"vxqkrt.db.new";

    // Loads the database file as Rollback does; a failure shows in status().
    explicit PackageDatabase(const OperationLock& lock);
    // Commits when modified, unless an exception is leaving the operation (its files
    // were rolled back); a failure there is lost (logged by the save).
    ~PackageDatabase() override;

    // 0 while the last load and save succeeded; KRT_ERR_INTERNAL when the file could not
    // be opened or read (logged); the code of the last failed save.
    [[nodiscard]] int status() const { return status_; }
    // Whether the set has changed since it was last loaded or saved.
    [[nodiscard]] bool modified() const { return modified_; }

    // Saves the set when modified, replacing the file. 0 (also when there was nothing to
    // save); KRT_ERR_IO, KRT_ERR_MEMORY or KRT_ERR_INTERNAL with the old file untouched,
    // no temporary file left and modified still set; the status when the file could not be
    // read at load (nothing is written).
    [[nodiscard]] int Commit();
    // Reloads the file, dropping unsaved changes (a missing file: empty). 0 and modified
    // cleared; the configuration path's failure, or KRT_ERR_INTERNAL (logged, status set)
    // with the set unchanged.
    [[nodiscard]] int Rollback();

  protected:
    void Changed() override {
        modified_ = true;
        indexPositions_.clear();
    }

  private:
    [[nodiscard]] int load();
    // Records the outcome of a load: 0, or a failure (logged, status set).
    [[nodiscard]] int finishLoad(int code);
    [[nodiscard]] int save();
    // Begins `replacement` of the file at `path` and writes the document to it.
    [[nodiscard]] int writeNewFile(const WideString& path, host::FileReplacement& replacement,
                                   std::vector<uint64_t>& positions);
    // Writes the derived index of the file last saved (see DatabaseIndex), letting the
    // tree go as it does: the last act of the destructor.
    void writeIndex();

    int status_ = 0;
    bool modified_ = false;
    bool unreadable_ = false;               // the file exists but was not read: never write over it
    std::vector<uint64_t> indexPositions_;  // where the last save put the headers' lines
    std::shared_ptr<DatabaseIndex> index_;  // what the headers were loaded through, if any
};

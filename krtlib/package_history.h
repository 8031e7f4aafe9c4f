// PackageHistory: the history of the package changes, "vxqkrt.hst" in the Windows
// directory, one entry per completed operation that changed installed packages.
//
// The file is the service's own state (state_files.h): read and written with the
// service's identity whoever the operation is for, and refused when anybody else could
// have written it. It only grows: an entry is appended in the commit of its operation,
// and taken off again only by that operation's rollback or by recovery's roll-back,
// which cut the file back to the length the journal recorded before the append
// (transaction_journal.h, the Appended record). A crash therefore leaves the history and
// the database both as before or both as after.
//
// Format: UTF-8 text, one entry per line ending in "\n", fields separated by one space:
//
//   NUMBER TIME ACCOUNT COMMAND [ACTION NAME FROM TO SHA256]...
//
//   NUMBER   1 for the first entry, one more than the last one for each later entry
//   TIME     UTC, "YYYY-MM-DDThh:mm:ssZ"
//   ACCOUNT  the logged-on account the operation ran for, "console" for the service's
//            own rights
//   COMMAND  the command as given, its word and arguments
//   then five fields per package changed: ACTION (installed, upgraded, downgraded,
//   reinstalled, removed, obsoleted), NAME, FROM (the version before, empty for
//   installed), TO (the version after, empty for removed and obsoleted) and SHA256 (of
//   the package file that was installed, lower-case hex, empty when not known).
//
// Every field is percent-encoded: "%", space, control bytes and bytes 0x7F-0xFF become
// "%" and two upper-case hex digits, so no text can end a field or a line; an empty field
// is written "-" (a field that is "-" itself is "%2D"). A line that does not read is
// skipped by readers.
//
// Thread safety: none; the file is read and written under the operation lock (the
// history command reads it whole, and a reader may meet an entry being appended only as
// a line that does not read yet).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "krtlib/operation_lock.h"

class TransactionJournal;

struct HistoryChange {
    enum Action { Installed, Upgraded, Downgraded, Reinstalled, Removed, Obsoleted };
    Action action = Installed;
    std::u16string name;
    std::u16string from;  // the version before; empty for Installed
    std::u16string to;    // the version after; empty for Removed and Obsoleted
    std::string sha256;   // of the package file installed; empty when not known

    [[nodiscard]] bool operator==(const HistoryChange& other) const;
};

struct HistoryEntry {
    uint64_t number = 0;
    std::string time;  // "YYYY-MM-DDThh:mm:ssZ"
    std::u16string account;
    std::u16string command;
    std::vector<HistoryChange> changes;
};

// What an operation entry point is asked to record: the command as given, and the
// SHA-256 of the package files it installs, by the path it names them with.
struct HistoryRequest {
    std::u16string command;
    std::map<std::u16string, std::string> sha256;
};

// The word of an action, and back (false for an unknown word).
[[nodiscard]] const char* HistoryActionWord(HistoryChange::Action action);
[[nodiscard]] bool HistoryActionOf(const std::string& word, HistoryChange::Action& action);
// One entry as a line (with its "\n"), and back; false when the line does not read.
[[nodiscard]] std::string FormatHistoryLine(const HistoryEntry& entry);
[[nodiscard]] bool ParseHistoryLine(const std::string& line, HistoryEntry& entry);
// The UTC time `seconds` since 1970 as the history writes it.
[[nodiscard]] std::string HistoryTime(int64_t seconds);

// What an operation changed: each installed package (name, version, package file's path
// for `request`'s sums) against the taken-out package of its name (upgraded, downgraded
// or reinstalled by CompareVersions, installed when there is none), and each taken-out
// package left over: removed, or obsoleted when `install` is set.
struct HistoryPackage {
    std::u16string name;
    std::u16string version;
    std::u16string file;
};
[[nodiscard]] std::vector<HistoryChange> HistoryChanges(
    const std::vector<HistoryPackage>& installed, const std::vector<HistoryPackage>& takenOut,
    bool install, const HistoryRequest& request);

class PackageHistory {
  public:
    static constexpr const char16_t* kFileName = u"vxqkrt.hst";

    // The file's Windows path; 0 or the configuration's failure.
    [[nodiscard]] static int Path(std::u16string& path);
    // Every entry that reads, oldest first. KRT_ERR_OK (no file: none);
    // KRT_ERR_PERMISSIONS when the file is not the service's own; KRT_ERR_IO.
    [[nodiscard]] static int Read(const OperationLock& lock, std::vector<HistoryEntry>& entries);
    // Appends `entry` numbered after the last one: first the journal's Appended record
    // (the path and the length before), synced, then the line, synced. `length` gets the
    // length before once the file is open, for CutBack. KRT_ERR_OK, KRT_ERR_PERMISSIONS,
    // KRT_ERR_INTERNAL or KRT_ERR_IO (what was written is for the caller to cut back).
    [[nodiscard]] static int Append(const OperationLock& lock, HistoryEntry& entry,
                                    TransactionJournal* journal, std::optional<uint64_t>& length);
    // Cuts the file at `path` back to `length` when it is longer and the service's own;
    // with the service's identity. KRT_ERR_OK (also when there is nothing to cut), or
    // KRT_ERR_PERMISSIONS, KRT_ERR_IO (logged).
    [[nodiscard]] static int CutBack(const std::u16string& path, uint64_t length);
};

// TransactionJournal: the record on disk of one file transaction, so that a transaction
// a kill or a power cut interrupts can be finished by the next operation (recovery.h).
//
// The journal file "vxqkrt.jnl" lives next to the database. It is a sequence of records,
// each a 32-bit little-endian length, the CRC-32 of the payload and the payload; a reader
// trusts the records up to the first one that is cut short or does not match its CRC.
// Payloads:
//   Start         the SHA-1 of the database file as the transaction found it ("" when
//                 there was none): the save completed exactly when the file differs
//   BackupDir     a backup directory the transaction is about to make
//   Path          a path the transaction is about to change and what stood there before:
//                 nothing, or a file or directory with its mode and the backup name it is
//                 moved to if it is removed (a directory only when it goes whole)
//   EmptiedDir    a directory that finishing the commit removes when it is empty
//   Owner         the account whose command the transaction is (name, user and group
//                 ids), right after Start; none for the service's own transactions
//   Committed     the database was saved and what is left of the commit only deletes the
//                 backups, later: written unsynced after the save (without it the
//                 database's SHA-1 tells the same)
//   Appended      the history file (package_history.h) and its length before the entry
//                 of this transaction was appended, synced before the append: a roll-back
//                 cuts the file back to that length, a roll-forward keeps it
//
// Flushes: the file is created with its Start record and the Windows directory synced;
// every later batch of records is synced before the changes it describes are made, so a
// change never reaches the disk without its record. The caller makes the changed files
// themselves durable before the database is saved (Transfs::Flush), and Finish syncs what
// the commit or rollback did before the journal goes.
//
// Only a holder of the operation lock may write or read the journal. The file is the
// service's own (state_files.h): it is written with the service's identity whoever the
// transaction is for.
//
// Thread safety: none; one journal is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_system.h"
#include "krtlib/operation_lock.h"

struct JournalRecord {
    enum Type : uint8_t {
        Start = 'S',
        BackupDir = 'B',
        Path = 'P',
        EmptiedDir = 'E',
        Owner = 'U',
        Committed = 'C',
        Appended = 'A',
    };
    // What stood at a Path before the transaction changed it.
    enum Kind : uint8_t {
        Missing = 0,
        File = 1,
        Directory = 2,
    };

    Type type = Start;
    std::u16string path;    // Start: the database's SHA-1 (hex); else the path
    Kind kind = Missing;    // Path only
    uint32_t mode = 0;      // Path: the mode of the file or directory (host st_mode bits)
    std::u16string backup;  // Path of a File or Directory: where it is moved aside to
    uint32_t user = 0;      // Owner: the account's user id (its name is in `path`)
    uint32_t group = 0;     // Owner: the account's group id
    uint64_t length = 0;    // Appended: the file's length before the append

    [[nodiscard]] bool operator==(const JournalRecord& other) const;
};

class TransactionJournal {
  public:
    static constexpr const char16_t* kFileName = u"vxqkrt.jnl";

    explicit TransactionJournal(const OperationLock& lock);
    // Closes the file; a journal not finished stays on disk for recovery.
    ~TransactionJournal();
    TransactionJournal(const TransactionJournal&) = delete;
    TransactionJournal& operator=(const TransactionJournal&) = delete;

    // Appends `records` and, with `sync`, syncs them, creating the file (with its Start
    // record) on first use. 0, or the host error number (the file may hold part of the
    // batch; the changes it describes must then not be made).
    [[nodiscard]] int Append(const std::vector<JournalRecord>& records, bool sync = true);
    // Syncs the file systems holding `places` and the journal: every change made so far,
    // and the journal's records, are on the disk. 0 or the first host error number.
    [[nodiscard]] int Flush(const std::vector<std::u16string>& places);
    // Flushes `places` as Flush does, then deletes the journal: the transaction is over.
    // 0 or the host error number of the flush or delete (the journal is deleted after a
    // failed flush too).
    [[nodiscard]] int Finish(const std::vector<std::u16string>& places);
    // Whether the file has been created.
    [[nodiscard]] bool started() const { return file_ != nullptr; }

    // The journal file's Windows path; 0 or the configuration's failure.
    [[nodiscard]] static int Path(std::u16string& path);
    // One record as it is stored.
    [[nodiscard]] static std::string Encode(const JournalRecord& record);
    // Decodes stored records in order up to the first that is cut short or damaged;
    // `intact` tells whether all of `data` was read.
    static std::vector<JournalRecord> Decode(std::string_view data, bool& intact);
    // The SHA-1 (hex) of the database file as it is on disk, "" when it does not exist;
    // 0 or the host error number.
    [[nodiscard]] static int DatabaseSum(std::u16string& sum);

  private:
    int start();
    int write(const std::string& bytes);

    std::u16string path_;
    std::unique_ptr<host::File> file_;
};

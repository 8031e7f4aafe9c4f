// Recovery: finishes the file transaction that a kill or a power cut interrupted, from
// its journal on disk (transaction_journal.h).
//
// The database decides the direction. When the database file is still the one the
// transaction found (its SHA-1 in the journal's Start record), its save had not completed
// and the transaction is rolled back: newest record first, what the transaction made where
// nothing stood is moved into its backup directory and deleted there, directories it made
// are removed when empty, and every file it moved aside is moved back from its backup
// (with its mode) while the backup is still there; removed directories are made again.
// When the database file differs, or the journal's Committed record says so, the save
// completed and the transaction is rolled forward: its backup directories are emptied and removed,
// and the directories the commit emptied are removed. Either way the database's temporary file goes
// and so does the journal; a new operation finds the files and the database as after a clean
// rollback or a clean commit.
//
// The journal is trusted up to its first damaged or cut-short record and never beyond.
// Deleting happens only inside the transaction's own backup directories (those of its
// BackupDir records whose names are backup directory names at a drive root or in the
// temporary directory), and a path is only ever restored from a backup there. Whatever the
// readable records do not account for stays where it is and is logged.
//
// Thread safety: none; runs under the operation lock.
#pragma once

#include "krtlib/operation_lock.h"

// When an operation deletes what its committed transaction set aside (the backups of the
// files it removed): before it answers, or later, left to recovery, which the next
// operation (or KRT::Recover) runs first.
enum class Cleanup { BeforeAnswer, Deferred };

// What a recovery found and did.
struct RecoveryOutcome {
    bool found = false;  // a journal was there
    bool rolledForward = false;
    bool committed = false;  // the journal said its commit was done: only deleting was left
    bool damaged = false;    // the journal was damaged or cut short
    int leftInPlace = 0;     // paths that could not be put right (logged)
};

// Finishes an interrupted transaction when a journal is there; without one nothing is
// done or logged. 0 (also when something had to be left in place: the outcome says so);
// KRT_ERR_IO when the journal exists but cannot be read (nothing is changed, and the
// journal stays). Logs what it does in the diagnostic log.
[[nodiscard]] int RecoverTransaction(const OperationLock& lock, RecoveryOutcome& outcome);

// The result codes of the package operations.
//
// Every operation and most internal steps answer one of these; 0 is success. The same
// numbers are the codes of result records, where 0, 14 and 32 also name what the
// selection decided for a package (new, upgrade, obsolete).
// Thread safety: constants only.
#pragma once

#include <cstdint>

enum : int32_t {
    KRT_ERR_OK = 0,                 // success; as a record: installed, listed or new
    KRT_ERR_MEMORY = 1,             // an allocation failed
    KRT_ERR_ARGUMENT = 2,           // a required argument is missing or a list is empty
    KRT_ERR_EOF = 3,                // end of data inside the archive reader
    KRT_ERR_IO = 4,                 // opening, reading, writing or positioning failed
    KRT_ERR_CORRUPT = 5,            // malformed data, or a file sum that differs
    KRT_ERR_UNSUPPORTED = 6,        // a kind of entry or platform that is not handled
    KRT_ERR_NOTFOUND = 7,           // a package, file or registry value does not exist
    KRT_ERR_FILECOLLISION = 8,      // a file name is claimed by two packages
    KRT_ERR_PERMISSIONS = 9,        // the file layer refused an operation
    KRT_ERR_NOUSER = 10,            // defined, raised by no operation
    KRT_ERR_NOGROUP = 11,           // defined, raised by no operation
    KRT_ERR_DEPENDENCY = 12,        // a dependency is missing or at another version
    KRT_ERR_ALREADYINSTALLED = 13,  // the version is installed and verifies clean
    KRT_ERR_UPGRADE = 14,           // record: an installed package is replaced by a newer one
    KRT_ERR_DOWNGRADE = 15,         // the version is older than the installed or selected one
    KRT_ERR_BUSY = 16,              // the operation lock was not obtained in time
    KRT_ERR_SCRIPTFAILED = 17,      // a maintenance script did not start or failed
    KRT_ERR_NODEVICE = 18,          // defined, raised by no operation
    KRT_ERR_NOLANGUAGE = 19,        // defined, raised by no operation
    KRT_ERR_NOSPACE = 20,           // the disk filled up while a file was written
    KRT_ERR_COMMITFAIL = 21,        // committing files or saving the database failed
    KRT_ERR_ROLLBACKFAIL = 22,      // rolling back files or reloading the database failed
    KRT_ERR_EXISTS = 23,            // a package name is already in a selection set
    KRT_ERR_PLATFORM = 24,          // the package is not made for this machine's platform
    KRT_ERR_CANCELLED = 25,         // the progress monitor asked the operation to stop
    KRT_ERR_BADSIG = 26,            // a package file failed its signature check
    KRT_ERR_WRONGTYPE = 27,         // an installed file is of another kind than recorded
    KRT_ERR_WRONGATTRIBUTES = 28,   // an installed file's mode differs from its record
    KRT_ERR_WRONGLINK = 29,         // defined, raised by no operation
    KRT_ERR_DOWNLOAD = 30,          // defined, raised by no operation
    KRT_ERR_INTERNAL = 31,          // an internal inconsistency
    KRT_ERR_OBSOLETE = 32,          // record: an installed package became obsolete
    KRT_ERR_CONFLICT = 33,          // a package is to be installed and is obsolete too
    KRT_ERR_REINSTALL = 34,         // a package to be replaced is marked not restartable
};

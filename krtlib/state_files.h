// The service's own state: the files it keeps in the Windows directory and its cache
// (database, index, journal, history, operation lock, log, private registry).
//
// They are read and written with the service's own identity (host::ServiceIdentity),
// whoever is logged on, and are trusted only while nobody else could have written them:
// a regular file (a directory for the directories that hold them), not a link, owned by
// the service's account and writable by nobody else. Anything else is refused, logged
// with the reason, and never followed or overwritten.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <string_view>

#include "host/file_system.h"

// Who besides the service's account may write a state file and keep it trusted.
enum class StateWriters {
    ServiceOnly,
    // The private registry: an administrator grants a group `setreg` by letting it write
    // the file.
    ServiceAndGroup,
};

// KRT_ERR_OK when nothing is at `path` or it is a trusted state file; else
// KRT_ERR_PERMISSIONS, logged with the path and the reason.
[[nodiscard]] int CheckStateFile(std::u16string_view path,
                                 StateWriters writers = StateWriters::ServiceOnly);
// The same for a state file already open (what it is now, whatever the path names).
[[nodiscard]] int CheckStateFile(const host::File& file, std::u16string_view path,
                                 StateWriters writers = StateWriters::ServiceOnly);
// Whether an open state file is trusted, without a log line: for the diagnostic log
// itself, whose refusal cannot be written to it.
[[nodiscard]] bool IsOwnStateFile(const host::File& file);
// The same for a directory that holds state files.
[[nodiscard]] int CheckStateDirectory(std::u16string_view path);
// The directories holding the state: the Windows directory and the cache directory.
[[nodiscard]] int CheckStateDirectories();

// Creates the file at `path`, empty and its owner's alone, for a writer that keeps the mode
// of the file it fills or replaces (the INI writer, the downloads): nothing it writes there
// can be read by anybody else. False when something is at `path` already or no file can be
// made.
[[nodiscard]] bool CreateOwnerOnlyFile(std::u16string_view path);

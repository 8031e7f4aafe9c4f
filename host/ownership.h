// Who owns a file and who may change it: what the service looks at before it trusts a
// file of its own state, and how it hands a directory to the account it works for.
//
// On POSIX the owner is the file's user id and the rights are its mode bits. On Windows
// a file counts as the process's own when its owner is the process's user, the system
// account or the administrators; its rights come from the descriptor the service gives
// its files (state_files in krtlib), so group and others are reported as not writing.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/account.h"
#include "host/file_system.h"

namespace host {

struct Ownership {
    bool link = false;         // the path is a symbolic link (or a reparse point)
    bool regular = false;      // a regular file
    bool directory = false;    // a directory
    bool ownedBySelf = false;  // the process's own account owns it
    bool groupMayWrite = false;
    bool othersMayWrite = false;
    uint32_t owner = 0;  // the owner's user id (0 where the host has none)
};

// The ownership of what `path` names itself (a link is not followed). 0, or an error
// number (ENOENT when nothing is there).
[[nodiscard]] int ownershipOf(std::u16string_view path, Ownership& ownership);
// The ownership of an open file.
[[nodiscard]] int ownershipOf(const File& file, Ownership& ownership);

// Makes `account` the owner of the directory or file `path` (not of a link in its place),
// with its group, so that the account's own rights can fill and empty it. 0, or an error
// number.
[[nodiscard]] int giveToAccount(std::u16string_view path, const Account& account);

// Gives `to` the owner and group of `from`, so that a file rewritten by replacement keeps
// who it belongs to. 0, or an error number; hosts without file owners answer 0.
[[nodiscard]] int copyOwner(std::u16string_view from, std::u16string_view to);

}  // namespace host

// Accounts of the host: checking a user's password with the operating system, and
// taking on an account's file rights on the calling thread (impersonation).
//
// On Windows, LogonUserW checks the password (network logon) and the calling thread
// impersonates the token it gives.
//
// On POSIX, passwords are checked through PAM with the service name "vxqkrtd" (the
// system's "other" policy applies when no such service is configured). Impersonation
// switches only the calling thread's file-system user and group and its supplementary
// groups, so the file operations of that thread get exactly the account's rights while
// the rest of the process keeps its own. A process that may not switch users (not root)
// can log on only its own account.
//
// Thread safety: logonUser may be called from any thread; impersonate and revertToSelf
// act on the calling thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

// The logon failed because this process may not log on other accounts.
inline constexpr int kPrivilegeNotHeld = 1314;
// The user is unknown or the password is wrong.
inline constexpr int kLogonFailure = 1326;

// What impersonating an account needs.
struct Account {
    std::string name;
    uint32_t user = 0;
    uint32_t group = 0;
    std::vector<uint32_t> groups;  // supplementary groups
    std::shared_ptr<void> token;   // the logon's token, on hosts that give one
};

// Checks `password` for `user` (the domain is ignored on this host). 0 with `account`
// filled; kPrivilegeNotHeld for another account than the process's own when the process
// may not switch users; kLogonFailure for an unknown user, a wrong password, an account
// without a password or one that may not log on now; another error number when the
// check itself failed.
[[nodiscard]] int logonUser(const std::string& user, const std::string& domain,
                            const std::string& password, Account& account);

// The calling thread takes on `account`'s file rights. 0; or an error number, the
// thread then having the process's own rights.
[[nodiscard]] int impersonate(const Account& account);
// The calling thread takes back the process's own file rights. 0 or an error number.
[[nodiscard]] int revertToSelf();

// The login name of the user who runs the process; empty when the account database has
// no entry for that user.
[[nodiscard]] std::string currentUserName();

}  // namespace host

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
// The service's own state (its database, journal, locks, log and registry) is never
// touched with a logged-on user's rights: ServiceIdentity takes the process's own rights
// back for a scope and the impersonation up again at its end.
//
// Thread safety: logonUser may be called from any thread; impersonate, revertToSelf,
// impersonatedAccount and the scopes act on the calling thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// The ids and groups of the account whose user id is `user`, as the account database
// has them now (for work that a user's command left unfinished). 0; kLogonFailure when
// there is no such account; another error number when it cannot be read. Hosts whose
// impersonation needs a logon's token answer ENOSYS.
[[nodiscard]] int describeUser(uint32_t user, Account& account);

// The calling thread takes on `account`'s file rights; the processes it starts run as
// that account (process.h). 0; or an error number, the thread then having the process's
// own rights.
[[nodiscard]] int impersonate(const Account& account);
// The calling thread takes back the process's own file rights. 0 or an error number.
[[nodiscard]] int revertToSelf();
// The account the calling thread impersonates, or null while it has the process's own
// rights. Valid until the thread's next impersonate or revertToSelf.
[[nodiscard]] const Account* impersonatedAccount();

// For its lifetime the calling thread has the process's own rights, also when it
// impersonates an account; the impersonation is taken up again at its end. Scopes nest.
// Should taking it up again fail, the process ends rather than go on with rights that
// are not the user's.
class ServiceIdentity {
  public:
    ServiceIdentity();
    ~ServiceIdentity();
    ServiceIdentity(const ServiceIdentity&) = delete;
    ServiceIdentity& operator=(const ServiceIdentity&) = delete;

  private:
    std::optional<Account> suspended_;
};

// For its lifetime the calling thread impersonates `account` (whatever it had before
// comes back at its end). ok() tells whether the impersonation took.
class Impersonation {
  public:
    explicit Impersonation(const Account& account);
    ~Impersonation();
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

  private:
    std::optional<Account> previous_;
    bool ok_ = false;
};

namespace detail {
// The platform's switch of the calling thread's rights, behind impersonate and
// revertToSelf, which also keep the record that impersonatedAccount answers.
[[nodiscard]] int impersonateThread(const Account& account);
[[nodiscard]] int revertThread();
}  // namespace detail

// The login name of the user who runs the process; empty when the account database has
// no entry for that user.
[[nodiscard]] std::string currentUserName();

}  // namespace host

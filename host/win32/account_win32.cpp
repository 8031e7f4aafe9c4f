// Accounts of Windows: LogonUserW checks the password and gives the account's token,
// which the calling thread then impersonates.
#include <windows.h>

#include <cerrno>

#include "host/account.h"
#include "host/win32/win32_text.h"

namespace host {
namespace {

// Folds the refusals that concern the account or its password into kLogonFailure, so the result
// does not tell a wrong password from a locked account. Other errors keep their Windows number,
// except 0, which would read as success.
int logonErrorOf(DWORD error) {
    switch (error) {
        case ERROR_PRIVILEGE_NOT_HELD:
            return kPrivilegeNotHeld;
        case ERROR_LOGON_FAILURE:
        case ERROR_ACCOUNT_RESTRICTION:
        case ERROR_INVALID_LOGON_HOURS:
        case ERROR_INVALID_WORKSTATION:
        case ERROR_PASSWORD_EXPIRED:
        case ERROR_ACCOUNT_DISABLED:
        case ERROR_LOGON_TYPE_NOT_GRANTED:
        case ERROR_ACCOUNT_LOCKED_OUT:
        case ERROR_NO_SUCH_USER:
            return kLogonFailure;
        default:
            return error == 0 ? kLogonFailure : static_cast<int>(error);
    }
}

}  // namespace

int logonUser(const std::string& user, const std::string& domain, const std::string& password,
              Account& account) {
    const std::wstring wideUser = win32::widen(user);
    const std::wstring wideDomain = win32::widen(domain.empty() ? "." : domain);
    std::wstring widePassword = win32::widen(password);
    HANDLE token = nullptr;
    const BOOL done = LogonUserW(wideUser.c_str(), wideDomain.c_str(), widePassword.c_str(),
                                 LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token);
    // Read before the password is wiped, because a later call may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    SecureZeroMemory(widePassword.data(), widePassword.size() * sizeof(wchar_t));
    if (!done)
        return logonErrorOf(error);
    account = Account{};
    account.name = user;
    // Copies of the Account share this one token; the handle closes when the last copy is gone, so
    // it stays valid for impersonate() until then.
    account.token = std::shared_ptr<void>(token, [](void* handle) { CloseHandle(handle); });
    return 0;
}

// A token cannot be had for an account without its password here.
int describeUser(uint32_t /*user*/, Account& /*account*/) {
    return ENOSYS;
}

namespace detail {

int impersonateThread(const Account& account) {
    if (!account.token)
        return ERROR_INVALID_HANDLE;
    if (!ImpersonateLoggedOnUser(account.token.get())) {
        const DWORD error = GetLastError();
        RevertToSelf();
        return error == 0 ? ERROR_CANNOT_IMPERSONATE : static_cast<int>(error);
    }
    return 0;
}

int revertThread() {
    return RevertToSelf() ? 0 : static_cast<int>(GetLastError());
}

}  // namespace detail

std::string currentUserName() {
    wchar_t name[257];
    DWORD size = sizeof(name) / sizeof(name[0]);
    if (!GetUserNameW(name, &size))
        return {};
    // On success `size` counts the terminating null: "user" gives 5, of which 4 characters are
    // kept.
    return win32::narrow(std::wstring_view(name, size > 0 ? size - 1 : 0));
}

}  // namespace host

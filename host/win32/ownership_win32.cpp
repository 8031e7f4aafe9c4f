// Ownership from the security descriptor's owner; handing over with an inherited ACE that
// gives the account full control.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "host/ownership.h"
#include "host/paths.h"
#include "host/win32/win32_text.h"

namespace host {
namespace {

using win32::errnoOf;
using win32::widen;

struct LocalFree_ {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFree_>;

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

bool isProcessUser(PSID sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                      EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    CloseHandle(token);
    return same;
}

// The system's own installer owns the Windows directory itself.
bool isTrustedInstaller(PSID sid) {
    PSID installer = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                &installer))
        return false;
    const bool same = EqualSid(sid, installer);
    LocalFree(installer);
    return same;
}

bool ownedBySelf(PSID owner) {
    return owner != nullptr &&
           (isProcessUser(owner) || isWellKnown(owner, WinLocalSystemSid) ||
            isWellKnown(owner, WinBuiltinAdministratorsSid) || isTrustedInstaller(owner));
}

void fillAttributes(DWORD attributes, Ownership& ownership) {
    ownership.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    ownership.directory = !ownership.link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    ownership.regular = !ownership.link && !ownership.directory;
}

// Fills in whether the owner that `lookUp` (a GetSecurityInfo-style call answering the
// owner and its descriptor) finds is the process's own.
template <class LookUp>
int fillOwner(LookUp lookUp, Ownership& ownership) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = lookUp(&owner, &descriptor);
    if (error != ERROR_SUCCESS)
        return errnoOf(error);
    const LocalMemory held(descriptor);
    ownership.ownedBySelf = ownedBySelf(owner);
    return 0;
}

}  // namespace

int ownershipOf(std::u16string_view path, Ownership& ownership) {
    std::string hostPath;
    if (!toHostPath(path, hostPath))
        return ENOENT;
    const std::wstring wide = widen(hostPath);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return win32::lastErrno();
    ownership = Ownership{};
    fillAttributes(attributes, ownership);
    return fillOwner(
        [&](PSID* owner, PSECURITY_DESCRIPTOR* descriptor) {
            return GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                         owner, nullptr, nullptr, nullptr, descriptor);
        },
        ownership);
}

int ownershipOf(const File& file, Ownership& ownership) {
    if (file.descriptor() < 0)
        return EBADF;
    // The descriptor of a file of this host is its handle.
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file.descriptor()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return EBADF;
    ownership = Ownership{};
    fillAttributes(info.dwFileAttributes, ownership);
    return fillOwner(
        [&](PSID* owner, PSECURITY_DESCRIPTOR* descriptor) {
            return GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                                   nullptr, nullptr, nullptr, descriptor);
        },
        ownership);
}

int giveToAccount(std::u16string_view path, const Account& account) {
    std::string hostPath;
    if (!toHostPath(path, hostPath) || !account.token)
        return ENOENT;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(account.token.get(), TokenUser, buffer, sizeof buffer, &size))
        return win32::lastErrno();
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName =
        reinterpret_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    std::wstring wide = widen(hostPath);
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &current, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return errnoOf(error);
    const LocalMemory heldDescriptor(descriptor);
    PACL granted = nullptr;
    error = SetEntriesInAclW(1, &access, current, &granted);
    if (error != ERROR_SUCCESS)
        return errnoOf(error);
    const LocalMemory heldAcl(granted);
    error = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, granted, nullptr);
    return error == ERROR_SUCCESS ? 0 : errnoOf(error);
}

// A file made by the service here gets its owner from the service's token and its rights
// from the descriptor it is made with.
int copyOwner(std::u16string_view /*from*/, std::u16string_view /*to*/) {
    return 0;
}

}  // namespace host

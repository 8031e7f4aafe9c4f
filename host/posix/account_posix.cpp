// Logon through PAM and per-thread impersonation through the file-system ids.
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "host/account.h"

namespace host {
namespace {

const char kPamService[] = "vxqkrtd";

// Only a process running as root may check other users' passwords and take on their
// rights.
bool maySwitchUsers() {
    return geteuid() == 0;
}

// The passwd entry of `name`, or of `user` when `name` is null. False when there is none.
bool findUser(const char* name, uid_t user, passwd& entry, std::vector<char>& buffer) {
    buffer.assign(4096, '\0');
    for (;;) {
        passwd* found = nullptr;
        const int error = name != nullptr
                              ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                              : getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
        if (error != ERANGE || buffer.size() >= (1u << 20)) {
            return error == 0 && found != nullptr;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool isOwnAccount(const std::string& user) {
    passwd entry{};
    std::vector<char> buffer;
    return findUser(nullptr, geteuid(), entry, buffer) && user == entry.pw_name;
}

struct PamAnswers {
    const std::string& user;
    const std::string& password;
};

void freeReplies(pam_response* replies, int count) {
    for (int i = 0; i < count; ++i) {
        if (replies[i].resp != nullptr) {
            explicit_bzero(replies[i].resp, strlen(replies[i].resp));
            std::free(replies[i].resp);
        }
    }
    std::free(replies);
}

// Answers PAM's questions: the password to a hidden prompt, the user name to a visible
// one; messages need no answer.
int answerPam(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) {
        return PAM_CONV_ERR;
    }
    const auto* answers = static_cast<const PamAnswers*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (replies == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) {
            continue;
        }
        const std::string* answer = style == PAM_PROMPT_ECHO_OFF  ? &answers->password
                                    : style == PAM_PROMPT_ECHO_ON ? &answers->user
                                                                  : nullptr;
        if (answer == nullptr) {
            freeReplies(replies, i);
            return PAM_CONV_ERR;
        }
        replies[i].resp = strndup(answer->data(), answer->size());
        if (replies[i].resp == nullptr) {
            freeReplies(replies, i);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// Checks the password and that the account may log on now. 0 with the account's name as
// PAM knows it in `name`; kLogonFailure when refused; EIO when PAM itself failed.
int checkPassword(const std::string& user, const std::string& password, std::string& name) {
    PamAnswers answers{user, password};
    const pam_conv conversation{answerPam, &answers};
    pam_handle_t* handle = nullptr;
    if (pam_start(kPamService, user.c_str(), &conversation, &handle) != PAM_SUCCESS) {
        return EIO;
    }
    // This check is reached from the network: an account without a password is refused
    // even where the local policy lets it log on.
    const int flags = PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK;
    int status = pam_authenticate(handle, flags);
    if (status == PAM_SUCCESS) {
        status = pam_acct_mgmt(handle, flags);
    }
    const void* item = nullptr;
    if (status == PAM_SUCCESS && pam_get_item(handle, PAM_USER, &item) == PAM_SUCCESS &&
        item != nullptr) {
        name = static_cast<const char*>(item);
    }
    pam_end(handle, status);
    switch (status) {
        case PAM_SUCCESS:
            return 0;
        case PAM_SYSTEM_ERR:
        case PAM_BUF_ERR:
        case PAM_ABORT:
            return EIO;
        default:
            return kLogonFailure;
    }
}

// The ids of `name`. 0; kLogonFailure when the account is unknown; EIO when its groups
// cannot be listed.
int describeAccount(const std::string& name, Account& account) {
    passwd entry{};
    std::vector<char> buffer;
    if (!findUser(name.c_str(), 0, entry, buffer)) {
        return kLogonFailure;
    }
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    while (getgrouplist(name.c_str(), entry.pw_gid, groups.data(), &count) < 0) {
        if (groups.size() >= 65536) {
            return EIO;
        }
        groups.resize(static_cast<size_t>(count) > groups.size() ? count : groups.size() * 2);
        count = static_cast<int>(groups.size());
    }
    account.name = name;
    account.user = entry.pw_uid;
    account.group = entry.pw_gid;
    account.groups.assign(groups.begin(), groups.begin() + count);
    return 0;
}

// The process's own supplementary groups, read once before any thread takes on another
// account's (each thread reads its own).
const std::vector<gid_t>& processGroups() {
    static const std::vector<gid_t> groups = [] {
        std::vector<gid_t> list(static_cast<size_t>(getgroups(0, nullptr) + 1));
        const int count = getgroups(static_cast<int>(list.size()), list.data());
        list.resize(count < 0 ? 0 : static_cast<size_t>(count));
        return list;
    }();
    return groups;
}

// setgroups through the system call itself: it changes the calling thread only, where
// the C library's wrapper changes every thread of the process.
int setThreadGroups(const std::vector<gid_t>& groups) {
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0 ? 0 : errno;
}

// setfsuid and setfsgid report no errors: asking with an invalid id answers the
// current one.
bool setFileSystemIds(uid_t user, gid_t group) {
    (void)setfsgid(group);
    (void)setfsuid(user);
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == user &&
           static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == group;
}

}  // namespace

int logonUser(const std::string& user, const std::string& /*domain*/, const std::string& password,
              Account& account) {
    if (!maySwitchUsers() && !isOwnAccount(user)) {
        return kPrivilegeNotHeld;
    }
    if (user.empty()) {
        return kLogonFailure;
    }
    std::string name = user;
    const int result = checkPassword(user, password, name);
    return result != 0 ? result : describeAccount(name, account);
}

int describeUser(uint32_t user, Account& account) {
    passwd entry{};
    std::vector<char> buffer;
    if (!findUser(nullptr, user, entry, buffer)) {
        return kLogonFailure;
    }
    return describeAccount(entry.pw_name, account);
}

namespace detail {

int impersonateThread(const Account& account) {
    if (!maySwitchUsers()) {
        // Such a process can only have logged on itself, and already has its rights.
        return account.user == geteuid() ? 0 : EPERM;
    }
    (void)processGroups();
    int result = setThreadGroups(std::vector<gid_t>(account.groups.begin(), account.groups.end()));
    if (result == 0 && !setFileSystemIds(account.user, account.group)) {
        result = EPERM;
    }
    if (result != 0) {
        (void)revertThread();
    }
    return result;
}

int revertThread() {
    if (!maySwitchUsers()) {
        return 0;
    }
    const int result = setThreadGroups(processGroups());
    if (!setFileSystemIds(geteuid(), getegid())) {
        return EPERM;
    }
    return result;
}

}  // namespace detail

std::string currentUserName() {
    passwd entry{};
    std::vector<char> buffer;
    return findUser(nullptr, getuid(), entry, buffer) ? entry.pw_name : "";
}

}  // namespace host

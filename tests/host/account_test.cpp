/*
 * Checks logging on to a local account and lending its identity to a single thread. The fixture
 * makes a throwaway account and three directories with different permissions, so that trying to
 * create a file shows whose rights a thread has at that moment. logonUser fills an Account with
 * ids and groups, impersonate applies them to the calling thread, and revertToSelf takes them
 * back. The fixture needs root and skips its tests otherwise; the test about a process without
 * root gives root up in a forked child, because the parent still has to clean up.
 */
#include "host/account.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/throwaway_account.h"

namespace {

namespace fs = std::filesystem;

// The owner of a file the calling thread creates at `path`; errno when it cannot.
struct Creation {
    // After a failed creation both ids keep the all-ones value, which is no valid owner, so
    // comparing them with a real id fails too.
    int error = 0;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

Creation create(const fs::path& path) {
    Creation result;
    // O_EXCL turns an existing file into an error, so the owner read back belongs to a file made
    // by this very call.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    struct stat status {};
    ::fstat(fd, &status);
    ::close(fd);
    result.owner = status.st_uid;
    result.group = status.st_gid;
    return result;
}

std::vector<gid_t> threadGroups() {
    // Asking with size 0 returns only the count; the second call fills the vector and the resize
    // cuts it to what was really delivered. The kernel keeps groups per thread, so two threads can
    // get different answers here. Sorting makes the results comparable.
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    return groups;
}

class AccountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test_support::ThrowawayAccount::canCreate()) {
            GTEST_SKIP() << "needs root to make a local account";
        }
        account_ = std::make_unique<test_support::ThrowawayAccount>();
        ASSERT_TRUE(account_->ready());
        // Three directories: anybody's (sticky), root's alone, and one of the account's
        // supplementary group.
        root_ = fs::temp_directory_path() / ("vxq_account_" + account_->name());
        // This also creates root_ itself. The modes are set separately afterwards because the
        // umask would take bits away from those given at creation.
        fs::create_directories(root_ / "anybody");
        fs::create_directories(root_ / "rootonly");
        fs::create_directories(root_ / "group");
        fs::permissions(root_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(root_ / "anybody", fs::perms::all | fs::perms::sticky_bit);
        fs::permissions(root_ / "rootonly", fs::perms::owner_all);
        fs::permissions(root_ / "group", fs::perms::owner_all | fs::perms::group_all);
        // Root stays the owner and others have no access, so the account can write here only
        // through its supplementary group.
        ASSERT_EQ(::chown((root_ / "group").c_str(), 0, account_->groupId()), 0);
    }
    void TearDown() override {
        // TearDown also runs after a skip or a failure in SetUp, and root_ is then still empty if
        // SetUp stopped before naming it.
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }

    host::Account logOn() const {
        host::Account account;
        // EXPECT, because ASSERT returns without a value and does not compile in a function that
        // returns one.
        EXPECT_EQ(host::logonUser(account_->name(), "", account_->password(), account), 0);
        return account;
    }

    // A pointer, so that the account is made only after canCreate has agreed.
    std::unique_ptr<test_support::ThrowawayAccount> account_;
    fs::path root_;
};

TEST_F(AccountTest, LogonGivesTheAccountsIds) {
    host::Account account;
    ASSERT_EQ(host::logonUser(account_->name(), "ANY", account_->password(), account), 0);
    EXPECT_EQ(account.name, account_->name());
    EXPECT_EQ(account.user, account_->id("-u"));
    EXPECT_EQ(account.group, account_->id("-g"));
    EXPECT_NE(std::find(account.groups.begin(), account.groups.end(), account_->groupId()),
              account.groups.end());
}

TEST_F(AccountTest, LogonIsRefusedWithoutTheRightPassword) {
    const std::string& name = account_->name();
    const std::string& password = account_->password();
    // Each row spoils one thing and keeps the rest right. All get the same error, so a caller
    // cannot learn from it whether the name exists.
    const struct {
        const char* what;
        std::string user;
        std::string password;
    } cases[] = {
        {"wrong password", name, password + "x"},
        {"empty password", name, ""},
        {"unknown user", name + "x", password},
    };
    for (const auto& c : cases) {
        host::Account account;
        EXPECT_EQ(host::logonUser(c.user, "", c.password, account), host::kLogonFailure) << c.what;
        EXPECT_TRUE(account.name.empty()) << c.what;
    }
}

TEST_F(AccountTest, AccountWithoutPasswordIsRefused) {
    // The local policy may let such an account log on at a console; never from here.
    account_->setPassword("");
    host::Account account;
    // The given password matches the account's empty one, so this refusal comes from the rule
    // against empty passwords and not from a mismatch.
    EXPECT_EQ(host::logonUser(account_->name(), "", "", account), host::kLogonFailure);
}

TEST_F(AccountTest, ImpersonationChangesTheCallingThreadOnly) {
    const host::Account account = logOn();
    // Two promises fix the order: the worker impersonates and creates its files, the main thread
    // then does its own checks, and only after that does the worker revert. Without them the main
    // thread might look before the switch or after it, which would prove nothing.
    std::promise<void> impersonating;
    std::promise<void> checked;
    std::future<void> checkedSeen = checked.get_future();
    Creation asUser;
    Creation rootOnly;
    Creation inGroup;
    Creation afterRevert;
    std::vector<gid_t> groupsAsUser;
    int impersonated = -1;
    int reverted = -1;
    std::thread worker([&] {
        impersonated = host::impersonate(account);
        asUser = create(root_ / "anybody" / "user");
        rootOnly = create(root_ / "rootonly" / "user");
        inGroup = create(root_ / "group" / "user");
        groupsAsUser = threadGroups();
        impersonating.set_value();
        checkedSeen.wait();
        reverted = host::revertToSelf();
        // Success in root's own directory shows that the rights are back, beyond what the return
        // code says.
        afterRevert = create(root_ / "rootonly" / "reverted");
    });
    impersonating.get_future().wait();
    // While the worker is the user, this thread keeps root's rights and groups.
    const Creation mainThread = create(root_ / "rootonly" / "main");
    const std::vector<gid_t> mainGroups = threadGroups();
    checked.set_value();
    worker.join();

    // Assertions that leave the test come only after the join, since destroying a joinable
    // std::thread ends the program.
    ASSERT_EQ(impersonated, 0);
    EXPECT_EQ(asUser.error, 0);
    EXPECT_EQ(asUser.owner, account.user);
    EXPECT_EQ(asUser.group, account.group);
    EXPECT_EQ(rootOnly.error, EACCES);
    EXPECT_EQ(inGroup.error, 0);
    std::vector<gid_t> expected(account.groups.begin(), account.groups.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(groupsAsUser, expected);

    EXPECT_EQ(mainThread.error, 0);
    EXPECT_EQ(mainThread.owner, 0u);
    EXPECT_EQ(std::count(mainGroups.begin(), mainGroups.end(), account_->groupId()), 0);

    EXPECT_EQ(reverted, 0);
    EXPECT_EQ(afterRevert.error, 0);
    EXPECT_EQ(afterRevert.owner, 0u);
    EXPECT_EQ(threadGroups(), mainGroups);
}

// A process that is not root: a child that becomes the account.
TEST_F(AccountTest, ProcessThatIsNotRootLogsOnOnlyItself) {
    const host::Account account = logOn();
    host::Account root;
    root.name = "root";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        host::Account result;
        int failed = 0;
        // Groups first, then the group id, then the user id: once setuid has given up root, the
        // other two calls would be refused.
        if (::setgroups(0, nullptr) != 0 || ::setgid(account.group) != 0 ||
            ::setuid(account.user) != 0) {
            failed = 1;
        } else if (host::logonUser("root", "", "whatever", result) != host::kPrivilegeNotHeld) {
            failed = 2;
        } else if (host::logonUser(account_->name(), "", account_->password(), result) != 0) {
            failed = 3;
        } else if (host::impersonate(result) != 0 || host::revertToSelf() != 0) {
            // The process already is this account, so switching to it and back needs no privilege
            // and succeeds.
            failed = 4;
        } else if (host::impersonate(root) == 0) {
            failed = 5;
        }
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace

// Logged-on accounts and the service's own state: an account's commands work with its own
// rights in a directory of its own and cannot reach what only root may touch, and its
// transaction that a kill cut off is taken back with those rights alone, whatever the
// account planted before the service came back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/e2e/service_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/shell.h"
#include "tests/support/test_root.h"
#include "tests/support/throwaway_account.h"
#include "tests/support/tree_state.h"
#include "tests/support/wait_for.h"
#include "tests/support/web_servers.h"

namespace {

namespace fs = std::filesystem;
using test_support::lines;
using test_support::readHostFile;
using test_support::statusValue;
using test_support::writeHostFile;

constexpr char kStarted[] = "Tarvo Package Manager started.\n";
constexpr int kPermissions = 9;  // KRT_ERR_PERMISSIONS
constexpr char kRolledBack[] =
    "\t0x40000264\tTarvo Package Manager rolled back an interrupted installation or removal";
constexpr char kCompleted[] =
    "\t0x40000265\tTarvo Package Manager completed an interrupted installation or removal";

// The result code of vxqcli's first line ("127.0.0.1:54253 (server 1.1.1438.2): 0 (ok)"),
// or -1 when it has none.
int replyCode(const std::string& out) {
    const std::string first = out.substr(0, out.find('\n'));
    const size_t start = first.rfind("): ");
    return start == std::string::npos ? -1 : std::atoi(first.c_str() + start + 3);
}

// Whether a record of vxqcli's table names `name` at `version`.
bool listsPackage(const std::string& out, const std::string& name, const std::string& version) {
    for (const std::string& line : lines(out)) {
        std::istringstream in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == name && words[i + 1] == version)
                return true;
        }
    }
    return false;
}

struct stat statOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The group ids of a line of `id -G`, sorted.
std::vector<unsigned> groupSet(const std::string& line) {
    std::istringstream in(line);
    std::vector<unsigned> groups{std::istream_iterator<unsigned>(in), {}};
    std::sort(groups.begin(), groups.end());
    return groups;
}

// A machine as installed: the Windows directory and everything above an account's own
// directory belong to root, open to be traversed; a throwaway account logs on to the
// service through vxqcli and owns C:\Users\<name> alone. Packages are signed with a
// throwaway key the service trusts.
class MultiUserServiceTest : public test_support::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (!test_support::ThrowawayAccount::canCreate())
            GTEST_SKIP() << "making a local account needs root";
        account_ = std::make_unique<test_support::ThrowawayAccount>();
        ASSERT_TRUE(account_->ready());
        environment_.set("VXQCLI_PASSWORD", account_->password());

        const std::string keys = hostPath("keys");
        fs::create_directories(keys);
        ASSERT_EQ(
            runProgram(builtProgram("tools/vxqpkg"), {"keygen", "--id", "KRTA", "--private",
                                                      keys + "/k.pem", "--public", keys + "/k.pub"})
                .exitCode,
            0);
        environment_.set("VXQKRT_KEYS", keys + "/k.pub");
        for (const std::string& directory : {root_, root_ + "/drive_c", keys}) {
            fs::permissions(directory, fs::perms(0755));
        }
        ::chmod((keys + "/k.pub").c_str(), 0644);

        home_ = "Users/" + account_->name();
        fs::create_directories(onDriveC(home_));
        fs::permissions(onDriveC("Users"), fs::perms(0755));
        ASSERT_EQ(::chown(onDriveC(home_).c_str(), uid(), account_->id("-g")), 0);
    }

    // The account goes before the fixture looks for processes of the machine: the shell
    // that deletes it runs with the machine's environment.
    void TearDown() override {
        account_.reset();
        ServiceTest::TearDown();
    }

    unsigned uid() const { return account_->id("-u"); }
    // The account's own directory as Windows names it, with `rest` ("\app") appended.
    std::string windowsHome(const std::string& rest = "") const {
        return "C:\\Users\\" + account_->name() + rest;
    }
    // A host path in the account's own directory.
    std::string inHome(const std::string& path) const { return onDriveC(home_ + "/" + path); }

    // vxqcli as the account.
    ProgramRun asAccount(const std::vector<std::string>& command) {
        std::vector<std::string> arguments = {"-u", account_->name()};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return runProgram(builtProgram("tools/vxqcli"), arguments);
    }
    int codeAsAccount(const std::vector<std::string>& command) {
        const ProgramRun run = asAccount(command);
        const int code = replyCode(run.out);
        EXPECT_NE(code, -1) << run.out << run.err;
        return code;
    }

    // Builds and signs a package of `files` (relative path -> content; "#!" makes it
    // executable) for `root`; answers the package file's path, readable by everybody.
    std::string package(const std::string& name, const std::string& version,
                        const std::string& root, const std::map<std::string, std::string>& files,
                        const std::string& extra = "") {
        const std::string base = hostPath("pkgs/" + name + "-" + version);
        fs::remove_all(base);
        fs::create_directories(base);
        fs::permissions(hostPath("pkgs"), fs::perms(0755));
        for (const auto& [path, content] : files) {
            fs::create_directories(fs::path(base + "/" + path).parent_path());
            writeHostFile(base + "/" + path, content);
            EXPECT_EQ(
                ::chmod((base + "/" + path).c_str(), content.rfind("#!", 0) == 0 ? 0755 : 0644), 0);
        }
        writeHostFile(base + ".xml", "<KRTHeader><Name>" + name + "</Name><Version>" + version +
                                         "</Version><Description>" + name +
                                         " package</Description><InstallRoot>" + root +
                                         "</InstallRoot>" + extra + "</KRTHeader>\n");
        const std::string vxqpkg = builtProgram("tools/vxqpkg");
        const std::string keys = hostPath("keys");
        EXPECT_EQ(runProgram(vxqpkg, {"build", "--header", base + ".xml", "--root", base, "-o",
                                      base + ".pkg"})
                      .exitCode,
                  0);
        EXPECT_EQ(
            runProgram(vxqpkg, {"sign", "--key", keys + "/k.pem", "--id", "KRTA", base + ".pkg"})
                .exitCode,
            0);
        ::chmod((base + ".pkg").c_str(), 0644);
        return base + ".pkg";
    }

    // The service's own files are root's, and the private ones are root's alone.
    void expectStateIsRoots() {
        struct Case {
            const char* path;
            bool mustExist;
            bool ownerOnly;
        };
        static const Case cases[] = {
            {"drive_c/WINDOWS/vxqkrt.db", true, false},
            {"drive_c/WINDOWS/vxqkrt._ck", false, false},
            {"drive_c/WINDOWS/vxqkrt.log", false, true},
            {"drive_c/WINDOWS/vxqkrtreg.ini", false, true},
            {"cache/vxqkrt.idx", false, false},
        };
        for (const Case& state : cases) {
            const std::string path = hostPath(state.path);
            if (!state.mustExist && !fs::exists(fs::symlink_status(path)))
                continue;
            const struct stat status = statOf(path);
            EXPECT_TRUE(S_ISREG(status.st_mode)) << state.path;
            EXPECT_EQ(status.st_uid, 0u) << state.path;
            EXPECT_EQ(status.st_mode & 022, 0u) << state.path;
            if (state.ownerOnly) {
                EXPECT_EQ(status.st_mode & 07777, 0600u) << state.path;
            }
        }
    }

    std::string events() { return readHostFile(configFile("SysEvent.log")); }

    // Starts the account's upgrade to `package`, waits (at most half a minute) until the
    // transaction has moved twenty files aside, then waits `delay` and kills the service.
    // False when the service could not be found.
    bool killUpgradeAfter(const std::string& package, std::chrono::milliseconds delay) {
        test_support::Child client;
        if (!client.start(
                {builtProgram("tools/vxqcli"), "-u", account_->name(), "install", package}))
            return false;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (backupEntries().size() < 20 && ::waitpid(client.pid(), nullptr, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(delay);
        const long pid =
            statusValue(readHostFile(configFile("services/TarvoPkgMngr.status")), "pid");
        const bool killed = pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
        (void)client.wait();
        return killed;
    }

    // Every entry of the backup directories at the root of drive C:.
    std::vector<std::string> backupEntries() {
        std::vector<std::string> entries;
        std::error_code error;
        for (const auto& top : fs::directory_iterator(onDriveC(""), error)) {
            if (top.path().filename().string().rfind(".vxqkrt-transfs-", 0) != 0)
                continue;
            for (const auto& entry : fs::directory_iterator(top.path(), error))
                entries.push_back(entry.path());
        }
        return entries;
    }
    // The backups of the first version's data files, by the file number their content
    // names, as the account that owns them can tell.
    std::map<int, std::string> firstVersionBackups() {
        std::map<int, std::string> found;
        const std::string mark = "app 1.0 file ";
        for (const std::string& entry : backupEntries()) {
            const std::string content = readHostFile(entry);
            if (fs::is_regular_file(fs::symlink_status(entry)) && content.rfind(mark, 0) == 0)
                found[std::atoi(content.c_str() + mark.size())] = entry;
        }
        return found;
    }

    // After a kill that left no transaction half-way: the first version again.
    void backToFirstVersion(const std::string& v1) {
        if (vxqkrtd({"query"}).err.find("\n0,app,2.0,") == std::string::npos)
            return;
        EXPECT_EQ(codeAsAccount({"remove", "app"}), 0);
        EXPECT_EQ(codeAsAccount({"install", v1}), 0);
    }

    // A symbolic link at `path` to `target`, the account's own as if it had made it.
    void plantLink(const std::string& target, const std::string& path) {
        fs::create_symlink(target, path);
        EXPECT_EQ(::lchown(path.c_str(), uid(), account_->id("-g")), 0) << path;
    }

    std::unique_ptr<test_support::ThrowawayAccount> account_;
    std::string home_;  // the account's directory below C:, with slashes
};

// A PostInstall script that notes who runs it in ids-<version>.txt of the account's
// directory (two up from its own).
std::string idScript(const std::string& version) {
    return "#!/bin/sh\n{ id -u; id -g; id -G; } > ../../ids-" + version + ".txt\n";
}

TEST_F(MultiUserServiceTest, AccountInstallsUpgradesAndRemovesInItsOwnDirectory) {
    const std::string root = windowsHome("\\app");
    const std::string script = "<PostInstall>" + root + "\\bin\\ids.sh</PostInstall>";
    const std::string first = package(
        "app", "1.0", root,
        {{"bin/ids.sh", idScript("1.0")}, {"data/a.txt", "a 1.0\n"}, {"data/sub/b.txt", "b 1.0\n"}},
        script);
    const std::string second = package(
        "app", "2.0", root,
        {{"bin/ids.sh", idScript("2.0")}, {"data/a.txt", "a 2.0\n"}, {"data/sub/b.txt", "b 2.0\n"}},
        script);
    // A directory only root may enter, which a package of the account's names as its root.
    const std::string locked = onDriveC("Locked");
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms(0700));
    writeHostFile(locked + "/keep.txt", "root's own\n");
    const std::string intruder =
        package("intruder", "1.0", "C:\\Locked", {{"keep.txt", "the account's\n"}});
    // The registry as installed: root's own file.
    ASSERT_EQ(vxqkrtd({"setreg", "Console;yes"}).err, "0\n");
    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");

    const ProgramRun install = asAccount({"install", first});
    ASSERT_EQ(replyCode(install.out), 0) << install.out << install.err;
    EXPECT_NE(vxqkrtd({"query"}).err.find("\n0,app,1.0,"), std::string::npos);
    const ProgramRun query = asAccount({"query"});
    EXPECT_EQ(replyCode(query.out), 0) << query.out;
    EXPECT_TRUE(listsPackage(query.out, "app", "1.0")) << query.out;
    const ProgramRun verify = asAccount({"verify", "app"});
    EXPECT_EQ(replyCode(verify.out), 0) << verify.out;
    for (const char* file : {"app/bin/ids.sh", "app/data/a.txt", "app/data/sub/b.txt"}) {
        EXPECT_EQ(statOf(inHome(file)).st_uid, uid()) << file;
    }

    const ProgramRun upgrade = asAccount({"install", second});
    ASSERT_EQ(replyCode(upgrade.out), 0) << upgrade.out << upgrade.err;
    EXPECT_NE(vxqkrtd({"query"}).err.find("\n0,app,2.0,"), std::string::npos);
    EXPECT_EQ(readHostFile(inHome("app/data/sub/b.txt")), "b 2.0\n");
    for (const char* file : {"app/bin/ids.sh", "app/data/a.txt", "app/data/sub/b.txt"}) {
        EXPECT_EQ(statOf(inHome(file)).st_uid, uid()) << file;
    }

    // Both scripts ran as the account in full: its user, its group and all its groups.
    const std::vector<unsigned> groups = groupSet(test_support::shell("id -G " + account_->name()));
    EXPECT_NE(std::find(groups.begin(), groups.end(), account_->groupId()), groups.end());
    for (const char* version : {"1.0", "2.0"}) {
        const std::vector<std::string> ids =
            lines(readHostFile(inHome(std::string("ids-") + version + ".txt")));
        ASSERT_EQ(ids.size(), 3u) << version;
        EXPECT_EQ(ids[0], std::to_string(uid())) << version;
        EXPECT_EQ(ids[1], std::to_string(account_->id("-g"))) << version;
        EXPECT_EQ(groupSet(ids[2]), groups) << version;
    }

    const ProgramRun remove = asAccount({"remove", "app"});
    EXPECT_EQ(replyCode(remove.out), 0) << remove.out << remove.err;
    // The service deletes the backups after its reply, on a thread of its own.
    EXPECT_TRUE(test_support::waitFor(
        [this] { return backupEntries().empty() && !fs::exists(onDriveC("WINDOWS/vxqkrt.jnl")); }));
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n");
    EXPECT_FALSE(fs::exists(inHome("app/data/a.txt")));
    EXPECT_FALSE(fs::exists(inHome("app/bin/ids.sh")));

    // What only root may write stays as it is, and nothing is recorded for it.
    const ProgramRun refused = asAccount({"install", intruder});
    EXPECT_NE(replyCode(refused.out), 0) << refused.out;
    EXPECT_NE(replyCode(refused.out), -1) << refused.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(locked))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(readHostFile(locked + "/keep.txt"), "root's own\n");
    EXPECT_EQ(statOf(locked + "/keep.txt").st_uid, 0u);
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n");

    // The registry file is root's alone, so the account may neither write nor read it.
    EXPECT_EQ(codeAsAccount({"setreg", "Tool", "on"}), kPermissions);
    EXPECT_EQ(codeAsAccount({"getreg", "Console"}), kPermissions);
    EXPECT_EQ(vxqkrtd({"getreg", "Tool"}).err, vxqkrtd({"getreg", "NeverSet"}).err);
    EXPECT_EQ(vxqkrtd({"getreg", "Console"}).err, "0 yes\n");

    ASSERT_EQ(vxqkrtd({"-stop"}).out, "Tarvo Package Manager stopped.\n");
    expectStateIsRoots();
}

constexpr int kFiles = 300;
constexpr int kDirectories = 10;

std::string dataFile(int i) {
    return "data/d" + std::to_string(i % kDirectories) + "/f" + std::to_string(i);
}
std::string noteFile(int d) {
    return "app/data/d" + std::to_string(d) + "/note.txt";
}
std::string dataContent(const std::string& version, int i) {
    return "app " + version + " file " + std::to_string(i) + "\n";
}

// An account installs by name from a feed on two hosts at once (two addresses of this
// machine's one service), with JSON output, and upgrades; changing the list of feeds is
// the service's own right.
TEST_F(MultiUserServiceTest, AccountGetsAndUpgradesFromAFeedOnTwoHostsAtOnce) {
    if (!test_support::Nginx::available())
        GTEST_SKIP() << "no nginx (scripts/deps.sh installs it)";
    test_support::Nginx nginx({});
    ASSERT_TRUE(nginx.running());
    const std::string root = windowsHome("\\app");
    const auto publish = [&](const std::string& version) {
        const std::string file =
            package("app", version, root, {{"app.txt", "app " + version + "\n"}});
        fs::copy_file(file, nginx.root() + "/main/app-" + version + ".pkg",
                      fs::copy_options::overwrite_existing);
        EXPECT_EQ(runProgram(builtProgram("tools/vxqpkg"), {"feed", nginx.root() + "/main", "--key",
                                                            hostPath("keys/k.pem"), "--id", "KRTA"})
                      .exitCode,
                  0);
    };
    fs::create_directories(nginx.root() + "/main");
    publish("1.0");
    ASSERT_EQ(vxqkrtd({"addfeed", "main", nginx.httpUrl("/main/")}).err.substr(0, 2), "0\n");
    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");

    const std::vector<std::string> twoHosts = {"-H", "127.0.0.1", "-H", "127.0.0.2", "--json"};
    std::vector<std::string> get = twoHosts;
    get.insert(get.end(), {"get", "app"});
    const ProgramRun got = asAccount(get);
    EXPECT_EQ(got.exitCode, 0) << got.out << got.err;
    // One object per host, each answered 0; the one whose install came first installed
    // the package, the other found it installed.
    for (const char* host : {"\"host\": \"127.0.0.1\"", "\"host\": \"127.0.0.2\""})
        EXPECT_NE(got.out.find(host), std::string::npos) << host << got.out;
    const std::string installed = "{\"code\": 0, \"code_text\": \"ok\", \"name\": \"app\"";
    size_t records = 0;
    for (size_t at = got.out.find(installed); at != std::string::npos;
         at = got.out.find(installed, at + 1))
        ++records;
    EXPECT_EQ(records, 1u) << got.out;
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 4) << got.out;
    EXPECT_EQ(readHostFile(inHome("app/app.txt")), "app 1.0\n");
    EXPECT_EQ(statOf(inHome("app/app.txt")).st_uid, uid());

    publish("2.0");
    std::vector<std::string> upgrade = twoHosts;
    upgrade.push_back("upgrade");
    const ProgramRun upgraded = asAccount(upgrade);
    EXPECT_EQ(upgraded.exitCode, 0) << upgraded.out << upgraded.err;
    EXPECT_EQ(readHostFile(inHome("app/app.txt")), "app 2.0\n");
    EXPECT_NE(vxqkrtd({"query"}).err.find("\n0,app,2.0,"), std::string::npos);
    // The history names the account that made each change.
    const ProgramRun history = asAccount({"history", "1"});
    EXPECT_EQ(replyCode(history.out), 0) << history.out;
    EXPECT_NE(history.out.find("upgraded from 1.0"), std::string::npos) << history.out;
    EXPECT_NE(history.out.find(" " + account_->name() + " upgrade"), std::string::npos)
        << history.out;

    // A local feed is read with the service's rights: never for an account.
    const std::string local = onDriveC("feeds/local");
    fs::create_directories(local);
    fs::copy_file(package("loc", "1.0", root, {{"loc.txt", "local\n"}}), local + "/loc-1.0.pkg");
    ASSERT_EQ(runProgram(builtProgram("tools/vxqpkg"),
                         {"feed", local, "--key", hostPath("keys/k.pem"), "--id", "KRTA"})
                  .exitCode,
              0);
    ASSERT_EQ(vxqkrtd({"addfeed", "local", "file://C:\\feeds\\local\\"}).err.substr(0, 2), "0\n");
    ASSERT_EQ(vxqkrtd({"refresh", "local"}).err.substr(0, 2), "0\n");
    const ProgramRun refused = asAccount({"get", "loc"});
    EXPECT_EQ(replyCode(refused.out), 7) << refused.out;
    EXPECT_FALSE(fs::exists(inHome("app/loc.txt")));

    EXPECT_EQ(codeAsAccount({"delfeed", "main"}), kPermissions);
    EXPECT_EQ(codeAsAccount({"addfeed", "other", nginx.httpUrl("/other/")}), kPermissions);
    EXPECT_NE(vxqkrtd({"feeds"}).err.find("0,main,2,"), std::string::npos);
}

TEST_F(MultiUserServiceTest, KilledUserTransactionIsTakenBackWithTheUsersRightsOnly) {
    const std::string root = windowsHome("\\app");
    std::map<std::string, std::string> first;
    std::map<std::string, std::string> second;
    for (int i = 0; i < kFiles; ++i) {
        first[dataFile(i)] = dataContent("1.0", i);
        second[dataFile(i)] = dataContent("2.0", i);
    }
    const std::string v1 = package("app", "1.0", root, first);
    const std::string v2 = package("app", "2.0", root, second);
    ASSERT_EQ(vxqkrtd({"-start"}).out,
              "Tarvo Package Manager installed.\nTarvo Package Manager started.\n");
    ASSERT_EQ(codeAsAccount({"install", v1}), 0);
    // The account's own note in each directory keeps the directories from going whole.
    for (int d = 0; d < kDirectories; ++d) {
        const std::string note = inHome(noteFile(d));
        writeHostFile(note, "the account's note\n");
        ASSERT_EQ(::chown(note.c_str(), uid(), account_->id("-g")), 0);
    }

    // The upgrade is killed ever later once its first backups are made, until a kill
    // leaves the journal and backups from two directories behind (a bounded search).
    const std::string journal = onDriveC("WINDOWS/vxqkrt.jnl");
    std::map<int, std::string> backups;  // file number -> its backup
    const auto searchEnd = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int delay = 0; delay < 30 && std::chrono::steady_clock::now() < searchEnd; ++delay) {
        if (killUpgradeAfter(v2, std::chrono::milliseconds(delay)) && fs::exists(journal)) {
            backups = firstVersionBackups();
            std::set<int> directories;
            for (const auto& [i, path] : backups)
                directories.insert(i % kDirectories);
            if (directories.size() >= 2)
                break;
        }
        backups.clear();
        ASSERT_EQ(vxqkrtd({"-start"}).out, kStarted);
        backToFirstVersion(v1);
    }
    ASSERT_FALSE(backups.empty()) << "no kill left the upgrade half-way";

    // What the account plants before the service comes back: one of its directories and
    // one of its backups become links to what only root may touch, a directory whose files
    // have the names of the package's and a file of root's own.
    const std::string secret = hostPath("secret");
    const int linked = backups.begin()->first % kDirectories;
    fs::create_directories(secret + "/d" + std::to_string(linked));
    for (int i = linked; i < kFiles; i += kDirectories)
        writeHostFile(secret + "/" + dataFile(i).substr(5),
                      "root's own " + std::to_string(i) + "\n");
    writeHostFile(secret + "/secret.txt", "root's own secret\n");
    ASSERT_EQ(std::system(("chmod -R go-rwx " + secret).c_str()), 0);
    const std::string linkedDirectory = inHome("app/data/d" + std::to_string(linked));
    fs::remove_all(linkedDirectory);
    plantLink(secret + "/d" + std::to_string(linked), linkedDirectory);
    const auto planted = std::find_if(backups.begin(), backups.end(), [linked](const auto& backup) {
        return backup.first % kDirectories != linked;
    });
    ASSERT_NE(planted, backups.end());
    fs::remove(planted->second);
    plantLink(secret + "/secret.txt", planted->second);
    const std::map<std::string, std::string> secretBefore =
        test_support::treeState(root_, {"secret"}, {});

    const size_t eventsBefore = events().size();
    ASSERT_EQ(vxqkrtd({"-start"}).out, kStarted);
    ASSERT_EQ(vxqkrtd({"-stop"}).out, "Tarvo Package Manager stopped.\n");

    EXPECT_FALSE(fs::exists(journal));
    // Root's directory and files are as they were.
    EXPECT_EQ(test_support::treeState(root_, {"secret"}, {}), secretBefore);
    EXPECT_EQ(statOf(secret).st_mode & 07777, 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(secret))
        EXPECT_EQ(statOf(entry.path()).st_uid, 0u) << entry.path();

    // Recovery took the upgrade back, or finished it, and says which.
    const std::string said = events().substr(eventsBefore);
    const bool rolledBack = said.find(kRolledBack) != std::string::npos;
    const bool completed = said.find(kCompleted) != std::string::npos;
    ASSERT_NE(rolledBack, completed) << said;
    const std::string version = completed ? "2.0" : "1.0";
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n0,app," + version + ",,0\n");
    // Where nothing was planted, every file is of that version and the account's own, the
    // ones the rollback brought back from its backups too.
    for (int i = 0; i < kFiles; ++i) {
        if (i % kDirectories == linked || i == planted->first)
            continue;
        const std::string file = inHome("app/" + dataFile(i));
        EXPECT_EQ(readHostFile(file), dataContent(version, i)) << file;
        EXPECT_EQ(statOf(file).st_uid, uid()) << file;
    }
    for (int d = 0; d < kDirectories; ++d) {
        if (d == linked)
            continue;
        EXPECT_EQ(readHostFile(inHome(noteFile(d))), "the account's note\n") << d;
        const struct stat directory = statOf(inHome("app/data/d" + std::to_string(d)));
        EXPECT_TRUE(S_ISDIR(directory.st_mode)) << d;
        EXPECT_EQ(directory.st_uid, uid()) << d;
    }
    expectStateIsRoots();
}

}  // namespace

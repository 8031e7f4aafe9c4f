// Root's file operations follow a symbolic link below a drive root only when root owns
// it. Runs as root only: the links are handed to the nobody id with lchown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/account.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "tests/support/test_root.h"

namespace host {
namespace {

// A bare number is enough for lchown and for switching identity, so the tests look up no account.
constexpr uid_t kNobody = 65534;

OpenMode mode(const char* text) {
    OpenMode parsed;
    // A bad string is recorded here but does not end the calling test.
    EXPECT_TRUE(OpenMode::parse(text, parsed)) << text;
    return parsed;
}

// Only the error matters to the callers. The handle dies on return, which releases the file and
// its lock before the next operation touches the same path.
int openWith(FileSystem& fs, const std::string& path, const OpenMode& how) {
    std::unique_ptr<File> file;
    return fs.open(path, how, Share::DenyNone, file);
}

int openWith(FileSystem& fs, const std::string& path, const char* text) {
    return openWith(fs, path, mode(text));
}

// Every entry below `top`: its name, type and mode, owner, size, modification time and,
// for a file, its contents.
std::string describeTree(const std::string& top) {
    std::vector<std::string> lines;
    // With an error code, a directory that cannot be read ends the walk instead of throwing, and
    // an unreadable top gives an empty description. Links to directories are listed but not
    // entered.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(top, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        const std::string path = it->path().string();
        // lstat describes a link itself and not its target. An entry may also vanish between the
        // listing and this call, and then gets a line of its own.
        if (::lstat(path.c_str(), &info) != 0) {
            lines.push_back(path + " gone");
            continue;
        }
        char line[160];
        // The modification time goes down to nanoseconds, so rewriting a file with the same
        // contents still shows. The access time is left out because reading the contents below may
        // change it.
        std::snprintf(line, sizeof line, " %o uid %u size %lld mtime %lld.%09ld ",
                      static_cast<unsigned>(info.st_mode), static_cast<unsigned>(info.st_uid),
                      static_cast<long long>(info.st_size),
                      static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
        std::string text = path.substr(top.size()) + line;
        if (S_ISREG(info.st_mode)) {
            text += test_support::readHostFile(path);
        }
        lines.push_back(text);
    }
    // Directory order is unspecified; without sorting, two descriptions of an unchanged tree could
    // differ.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) {
        joined += line + "\n";
    }
    return joined;
}

// A drive C: with an install root that the nobody id owns (C:\Apps\mine), holding links
// of that id; outside the drive a directory that only root may enter (the victim) and
// one that nobody owns.
//
//   mine/L -> ../../../victim      (relative, to a directory)
//   mine/F -> <root>/victim/secret (absolute, to a file)
//   mine/D -> <root>/victim/empty  (absolute, to a directory)
//   mine/U -> <root>/userland      (to where nobody may write)
class GuardedPathTest : public test_support::TestRoot {
  protected:
    void SetUp() override {
        TestRoot::SetUp();
        // Giving a link to another owner needs root. A skip inside SetUp also keeps the test body
        // from running on a half-built fixture.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "root only: links of another owner";
        }
        // Lets other ids pass through the root directory. Otherwise the impersonating test would
        // be refused here, before it reached a link at all.
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        std::filesystem::create_directories(mine(""));
        // Only the install root changes hands; its parent directories stay with root. The owner of
        // a directory can rename and replace entries in it, which is the situation the guard
        // exists for.
        ASSERT_EQ(::chown(mine("").c_str(), kNobody, kNobody), 0);
        std::filesystem::create_directories(hostPath("userland"));
        ASSERT_EQ(::chown(hostPath("userland").c_str(), kNobody, kNobody), 0);
        makeVictim();
        // A relative target counts from the directory that holds the link: three steps up from
        // mine pass Apps and drive_c and arrive at the root directory, where victim lies.
        makeLink("../../../victim", "L");
        makeLink(hostPath("victim/secret"), "F");
        makeLink(hostPath("victim/empty"), "D");
        makeLink(hostPath("userland"), "U");
    }

    // The victim afresh, and the install root without what earlier operations left.
    void makeVictim() {
        std::filesystem::remove_all(hostPath("victim"));
        ASSERT_EQ(::mkdir(hostPath("victim").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(hostPath("victim/empty").c_str(), 0700), 0);
        // Make-writable adds owner read and write, so 0500 becomes 0700. On a directory that was
        // already 0700 the operation would leave no trace for the comparison.
        ASSERT_EQ(::chmod(hostPath("victim/empty").c_str(), 0500), 0);  // "make writable" shows
        test_support::writeHostFile(hostPath("victim/secret"), "root only");
        ASSERT_EQ(::chmod(hostPath("victim/secret").c_str(), 0600), 0);
        for (const char* left : {"stolen", "renamed"}) {
            std::filesystem::remove(mine(left));
        }
        // Written anew each time because the "rename into" operation moves it away when its link
        // is followed.
        test_support::writeHostFile(mine("planted"), "planted");
    }

    void makeLink(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), mine(name).c_str()), 0) << name;
        // lchown changes the owner of the link. Plain chown would follow it and hand the target to
        // the other id instead.
        ASSERT_EQ(::lchown(mine(name).c_str(), kNobody, kNobody), 0) << name;
    }

    // Switches all four fixture links at once, so that the same operation tables can be run with
    // links of either owner.
    void giveLinksTo(uid_t owner) {
        for (const char* name : {"L", "F", "D", "U"}) {
            ASSERT_EQ(::lchown(mine(name).c_str(), owner, owner), 0) << name;
        }
    }

    // An empty name gives the install root itself with a trailing slash.
    std::string mine(const std::string& name) const { return onDriveC("Apps/mine/") + name; }
    std::string victimState() const { return describeTree(hostPath("victim")); }

    FileSystem& fs = defaultFileSystem();
};

// One operation on a path through the links of the fixture; `in` maps a name in the
// install root to its host path. `changes`: when the link is followed, the victim changes.
using In = std::function<std::string(const char*)>;

struct Operation {
    const char* name;
    // Read only by the test with root's links; with foreign links nothing may change whatever
    // stands here. Opening with "r+" or "a" counts as no change because no byte is written.
    bool changes;
    // Makes one call and returns its errno value, 0 on success.
    std::function<int(FileSystem& fs, const In& in)> run;
};

// Exclusive creation refuses a link only as the last component. A link in the middle of the path
// is still resolved, so this mode gives no protection there and needs the guard like the others.
OpenMode exclusiveCreate() {
    OpenMode create = mode("w");
    create.exclusive = true;
    return create;
}

// Through L, a link in a middle component.
const std::vector<Operation>& throughMiddleLink() {
    // Built once and shared by the tests that loop over it. The order of entries does not matter,
    // because the victim is rebuilt before each one; an entry may delete or rename what the next
    // one needs.
    static const std::vector<Operation> operations = {
        {"open r+", false,
         [](FileSystem& fs, const In& in) { return openWith(fs, in("L/secret"), "r+"); }},
        {"open w (truncates)", true,
         [](FileSystem& fs, const In& in) { return openWith(fs, in("L/secret"), "w"); }},
        {"open a", false,
         [](FileSystem& fs, const In& in) { return openWith(fs, in("L/secret"), "a"); }},
        {"create", true,
         [](FileSystem& fs, const In& in) { return openWith(fs, in("L/new"), "w"); }},
        {"exclusive create", true,
         [](FileSystem& fs, const In& in) { return openWith(fs, in("L/new"), exclusiveCreate()); }},
        {"stat", false,
         [](FileSystem& fs, const In& in) {
             // The answer is thrown away. Even a call that changes nothing has to be refused,
             // since it would report on a file in a directory that the link's owner may not enter.
             FileStatus s;
             return fs.stat(in("L/secret"), s);
         }},
        {"linkStatus", false,
         [](FileSystem& fs, const In& in) {
             // linkStatus does not follow a final link, but L is a middle component here and has
             // to be resolved on the way to the file.
             FileStatus s;
             return fs.linkStatus(in("L/secret"), s);
         }},
        {"changeMode", true,
         [](FileSystem& fs, const In& in) { return fs.changeMode(in("L/secret"), 0666); }},
        {"changeMode make writable", true,
         [](FileSystem& fs, const In& in) { return fs.changeMode(in("L/empty"), 0200); }},
        {"setTimes", true,
         [](FileSystem& fs, const In& in) { return fs.setTimes(in("L/secret"), 0, 0); }},
        {"removeFile", true,
         [](FileSystem& fs, const In& in) { return fs.removeFile(in("L/secret")); }},
        {"rename out of", true,
         [](FileSystem& fs, const In& in) { return fs.rename(in("L/secret"), in("stolen")); }},
        {"rename into", true,
         [](FileSystem& fs, const In& in) { return fs.rename(in("planted"), in("L/secret")); }},
        {"rename within", true,
         [](FileSystem& fs, const In& in) { return fs.rename(in("L/secret"), in("L/renamed")); }},
        {"makeDirectory", true,
         [](FileSystem& fs, const In& in) { return fs.makeDirectory(in("L/made")); }},
        {"removeDirectory", true,
         [](FileSystem& fs, const In& in) { return fs.removeDirectory(in("L/empty")); }},
        {"listDirectory", false,
         [](FileSystem& fs, const In& in) {
             std::vector<std::string> n;
             return fs.listDirectory(in("L/empty"), n);
         }},
        {"syncDirectory", false,
         [](FileSystem& fs, const In& in) { return fs.syncDirectory(in("L/empty")); }},
        {"syncFileSystem", false,
         [](FileSystem& fs, const In& in) { return fs.syncFileSystem(in("L/secret")); }},
        {"freeSpace", false,
         [](FileSystem& fs, const In& in) {
             uint64_t b = 0;
             return fs.freeSpace(in("L/secret"), b);
         }},
    };
    return operations;
}

// Through F and D, links as the final component of operations that follow it.
const std::vector<Operation>& throughFinalLink() {
    // F leads to a file and D to a directory, so each operation gets the kind it works on. Calls
    // that act on the name itself, such as removeFile, rename or exclusive create, do not belong
    // here; they are expected to succeed or fail on the link alone.
    static const std::vector<Operation> operations = {
        {"open r", false, [](FileSystem& fs, const In& in) { return openWith(fs, in("F"), "r"); }},
        {"open w (truncates)", true,
         [](FileSystem& fs, const In& in) { return openWith(fs, in("F"), "w"); }},
        {"open r+", false,
         [](FileSystem& fs, const In& in) { return openWith(fs, in("F"), "r+"); }},
        {"stat", false,
         [](FileSystem& fs, const In& in) {
             FileStatus s;
             return fs.stat(in("F"), s);
         }},
        {"linkStatus with a trailing slash", false,
         [](FileSystem& fs, const In& in) {
             // The trailing slash asks for the directory behind the name. That makes linkStatus
             // follow D, although without the slash it would describe the link.
             FileStatus s;
             return fs.linkStatus(in("D/"), s);
         }},
        {"changeMode", true,
         [](FileSystem& fs, const In& in) { return fs.changeMode(in("F"), 0666); }},
        {"changeMode make writable", true,
         [](FileSystem& fs, const In& in) { return fs.changeMode(in("D"), 0200); }},
        {"setTimes", true, [](FileSystem& fs, const In& in) { return fs.setTimes(in("F"), 0, 0); }},
        {"listDirectory", false,
         [](FileSystem& fs, const In& in) {
             std::vector<std::string> n;
             return fs.listDirectory(in("D"), n);
         }},
        {"listDirectory with a trailing slash", false,
         [](FileSystem& fs, const In& in) {
             std::vector<std::string> n;
             return fs.listDirectory(in("D/"), n);
         }},
        {"syncDirectory", false,
         [](FileSystem& fs, const In& in) { return fs.syncDirectory(in("D")); }},
        {"syncFileSystem", false,
         [](FileSystem& fs, const In& in) { return fs.syncFileSystem(in("F")); }},
        {"freeSpace", false,
         [](FileSystem& fs, const In& in) {
             uint64_t b = 0;
             return fs.freeSpace(in("D"), b);
         }},
    };
    return operations;
}

// The error code alone would not do: an operation could take effect and then report EACCES. Each
// one is therefore also checked against a description of the victim taken just before it.
TEST_F(GuardedPathTest, ForeignLinksAreRefusedAndTheVictimStaysAsItWas) {
    const In in = [this](const char* name) { return mine(name); };
    for (const auto* table : {&throughMiddleLink(), &throughFinalLink()}) {
        for (const Operation& operation : *table) {
            SCOPED_TRACE(operation.name);
            makeVictim();
            // Taken after the rebuild, whose new files have new modification times.
            const std::string before = victimState();
            EXPECT_EQ(operation.run(fs, in), EACCES);
            EXPECT_EQ(victimState(), before);
            // A refused rename must leave its source in place too, even though the source path
            // contains no link.
            EXPECT_EQ(test_support::readHostFile(mine("planted")), "planted");
        }
    }
}

// The counterpart of the test above, with the same paths and targets and only the owner of the
// links changed. It shows that ownership is what decides, and that the refusals do not come from a
// broken fixture.
TEST_F(GuardedPathTest, RootsOwnLinksAreFollowed) {
    giveLinksTo(0);
    const In in = [this](const char* name) { return mine(name); };
    for (const auto* table : {&throughMiddleLink(), &throughFinalLink()}) {
        for (const Operation& operation : *table) {
            SCOPED_TRACE(operation.name);
            makeVictim();
            const std::string before = victimState();
            EXPECT_EQ(operation.run(fs, in), 0);
            // Works in both directions: an operation marked as changing has to leave a trace, and
            // the others must leave none. The trace of setTimes is the modification time, that of
            // changeMode the mode.
            EXPECT_EQ(victimState() != before, operation.changes);
        }
    }
}

TEST_F(GuardedPathTest, WindowsPathsGoThroughTheGuard) {
    std::unique_ptr<File> file;
    EXPECT_EQ(openFile(u"C:\\Apps\\mine\\L\\secret", mode("w"), Share::DenyNone, file), EACCES);
    EXPECT_EQ(removeFile(u"C:\\Apps\\mine\\L\\secret"), EACCES);
    // The source is a plain file and the foreign link is in the target, so a rename has to check
    // both of its paths.
    EXPECT_EQ(renameFile(u"C:\\Apps\\mine\\planted", u"C:\\Apps\\mine\\D\\planted"), EACCES);
    EXPECT_EQ(test_support::readHostFile(hostPath("victim/secret")), "root only");
    // Plain files of the install root are no business of the guard.
    ASSERT_EQ(openFile(u"C:\\Apps\\mine\\fresh", mode("w"), Share::DenyNone, file), 0);
    file.reset();
    EXPECT_EQ(renameFile(u"C:\\Apps\\mine\\fresh", u"C:\\Apps\\mine\\moved"), 0);
    EXPECT_EQ(test_support::readHostFile(mine("planted")), "planted");
}

// Operations that leave the final component alone act on a foreign link itself.
TEST_F(GuardedPathTest, AFinalLinkIsTouchedItselfByOperationsThatDoNotFollowIt) {
    const std::string before = victimState();
    FileStatus status;
    ASSERT_EQ(fs.linkStatus(mine("F"), status), 0);
    EXPECT_TRUE(status.isSymlink());
    // The name is taken, whatever it leads to. EEXIST and not EACCES shows that the link was never
    // followed, so the guard had nothing to refuse.
    EXPECT_EQ(fs.makeDirectory(mine("D")), EEXIST);
    // Behind D is an empty directory that root could remove; ENOTDIR means that the call looked at
    // the link itself.
    EXPECT_EQ(fs.removeDirectory(mine("D")), ENOTDIR);
    EXPECT_EQ(openWith(fs, mine("F"), exclusiveCreate()), EEXIST);
    // Renaming and removing need only the directory that holds the link. Both succeed although the
    // owner is foreign, and the victim stays as it was.
    ASSERT_EQ(fs.rename(mine("F"), mine("F2")), 0);
    ASSERT_EQ(fs.linkStatus(mine("F2"), status), 0);
    EXPECT_TRUE(status.isSymlink());
    ASSERT_EQ(fs.removeFile(mine("F2")), 0);
    EXPECT_EQ(fs.linkStatus(mine("F2"), status), ENOENT);
    EXPECT_EQ(victimState(), before);
}

// A link of root's leads on; what its target passes through is checked in turn.
TEST_F(GuardedPathTest, TargetsOfRootsLinksAreCheckedToo) {
    // These links belong to root, as the test creates them without handing them over. viaForeign
    // still passes through the foreign L, while viaRoot and toMissing pass only through R, which
    // is root's.
    ASSERT_EQ(::symlink("L/secret", mine("viaForeign").c_str()), 0);
    ASSERT_EQ(::symlink(hostPath("victim").c_str(), mine("R").c_str()), 0);
    ASSERT_EQ(::symlink("R/secret", mine("viaRoot").c_str()), 0);
    ASSERT_EQ(::symlink("R/dangling", mine("toMissing").c_str()), 0);
    FileStatus status;
    EXPECT_EQ(fs.stat(mine("viaForeign"), status), EACCES);
    EXPECT_EQ(openWith(fs, mine("viaForeign"), "w"), EACCES);
    EXPECT_EQ(test_support::readHostFile(hostPath("victim/secret")), "root only");
    ASSERT_EQ(fs.stat(mine("viaRoot"), status), 0);
    // The 9 bytes of "root only", so both links were followed to the end.
    EXPECT_EQ(status.size, 9u);
    // A root link to nothing yet creates its target, as the kernel's open does.
    ASSERT_EQ(openWith(fs, mine("toMissing"), "w"), 0);
    EXPECT_EQ(fs.stat(hostPath("victim/dangling"), status), 0);
    // The caller's own refusal to follow a final link stands.
    OpenMode noFollow = mode("r");
    noFollow.noFollow = true;
    // viaRoot would be acceptable to the guard, so the error is ELOOP, the kernel's answer to a
    // final link under O_NOFOLLOW, and not EACCES.
    EXPECT_EQ(openWith(fs, mine("viaRoot"), noFollow), ELOOP);
}

// Linux gives up a path lookup after 40 links. Code that walks links itself has to count the same
// way, or a path would work in one place and fail in another; so 40 links succeed and 41 give
// ELOOP.
TEST_F(GuardedPathTest, ChainsOfRootsLinksEndAtTheKernelsLimit) {
    static const struct {
        int links;
        int expected;
    } cases[] = {{1, 0}, {40, 0}, {41, ELOOP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.links);
        makeVictim();
        std::filesystem::remove_all(mine("chain"));
        ASSERT_TRUE(std::filesystem::create_directory(mine("chain")));
        // chain/0 -> chain/1 -> ... -> the victim's directory; a file below the last.
        for (int i = 0; i < c.links; ++i) {
            // With 40 links, 0 leads to 1 and so on up to 39, which leads to the victim's empty
            // directory; resolving chain/0 follows exactly 40. The bare numbers are relative
            // targets within the chain directory.
            const std::string target =
                i + 1 < c.links ? std::to_string(i + 1) : hostPath("victim/empty");
            ASSERT_EQ(::symlink(target.c_str(), (mine("chain/") + std::to_string(i)).c_str()), 0);
        }
        FileStatus status;
        EXPECT_EQ(fs.stat(mine("chain/0"), status), c.expected);
        // Here the chain is a middle component, so the limit must hold there too. The new
        // directory lands in victim/empty, which is rebuilt in each round.
        EXPECT_EQ(fs.makeDirectory(mine("chain/0/made")), c.expected);
    }
    ASSERT_EQ(::symlink("loopB", mine("loopA").c_str()), 0);
    ASSERT_EQ(::symlink("loopA", mine("loopB").c_str()), 0);
    FileStatus status;
    EXPECT_EQ(fs.stat(mine("loopA"), status), ELOOP);
    // removeFile leaves a final link alone, but loopA stands in the middle and must be resolved,
    // which never ends without the limit.
    EXPECT_EQ(fs.removeFile(mine("loopA/x")), ELOOP);
}

// The kernel resolves the path up to and including the drive directory; a host path on
// no drive is checked from "/".
TEST_F(GuardedPathTest, LinksUpToTheDriveDirectoryAreTheKernels) {
    std::filesystem::create_directories(hostPath("machine/drive_c"));
    std::filesystem::create_directories(hostPath("elsewhere"));
    ASSERT_EQ(::symlink(hostPath("machine").c_str(), hostPath("alias").c_str()), 0);
    ASSERT_EQ(::lchown(hostPath("alias").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::symlink(hostPath("elsewhere").c_str(), hostPath("machine/drive_d").c_str()), 0);
    ASSERT_EQ(::lchown(hostPath("machine/drive_d").c_str(), kNobody, kNobody), 0);
    // The drives now lie below alias, a foreign link to the real machine directory. drive_d in
    // there is a second foreign link, so both kinds of link up to the boundary are covered.
    environment_.set("VXQKRT_ROOT", hostPath("alias"));

    // alias stands before the drive directory on this path and is followed, though a link of the
    // same owner below the drive would be refused.
    ASSERT_EQ(openWith(fs, hostPath("alias/drive_c/f"), "w"), 0);
    ASSERT_EQ(fs.makeDirectory(hostPath("alias/drive_c/d")), 0);
    ASSERT_EQ(fs.rename(hostPath("alias/drive_c/f"), hostPath("alias/drive_c/d/f")), 0);
    FileStatus status;
    ASSERT_EQ(fs.stat(hostPath("alias/drive_c/d/f"), status), 0);
    ASSERT_EQ(fs.setTimes(hostPath("alias/drive_c/d/f"), 0, 7), 0);
    // Looks through the real directory, which shows that the calls on alias reached the same file.
    ASSERT_EQ(fs.stat(hostPath("machine/drive_c/d/f"), status), 0);
    EXPECT_EQ(status.modifiedNanos, 7);
    std::unique_ptr<File> file;
    // The drive directory is itself a foreign link and still works, because the boundary includes
    // it. The file turns up in elsewhere.
    ASSERT_EQ(openFile(u"D:\\g", mode("w"), Share::DenyNone, file), 0);
    file.reset();
    EXPECT_EQ(fs.stat(hostPath("elsewhere/g"), status), 0);
    ASSERT_EQ(makeDirectory(u"C:\\Windows"), 0);
    ASSERT_EQ(removeDirectory(u"C:\\Windows"), 0);

    // The same link on a path of no drive is below the boundary "/"; drive_z is none.
    std::filesystem::create_directories(hostPath("machine/drive_z"));
    // This path is on no drive, so checking starts at "/" and now meets alias as an ordinary
    // foreign link.
    EXPECT_EQ(openWith(fs, hostPath("alias/other"), "w"), EACCES);
    // The name alone does not make a drive: the directory exists and is called drive_z, yet the
    // path is checked from "/".
    EXPECT_EQ(fs.stat(hostPath("alias/drive_z"), status), EACCES);
    EXPECT_EQ(
        openFile(ansiToWide("Z:" + hostPath("alias/other")), mode("w"), Share::DenyNone, file),
        EACCES);
    // Neither refused open left a file behind the link.
    EXPECT_EQ(fs.stat(hostPath("machine/other"), status), ENOENT);
}

TEST_F(GuardedPathTest, RelativePathsAreCheckedFromTheWorkingDirectory) {
    char saved[4096];
    // The working directory belongs to the whole process. All results are collected first and
    // judged after it has been restored, so a failed check cannot leave later tests in the wrong
    // place.
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(mine("").c_str()), 0);
    FileStatus status;
    const int throughLink = openWith(fs, "L/secret", "w");
    // Going up and back down leads to the same link; ".." in the path must not carry it past the
    // check.
    const int backThroughLink = fs.removeFile("../mine/L/secret");
    const int plain = fs.stat("planted", status);
    const int finalLink = fs.stat("F", status);
    ASSERT_EQ(::chdir(saved), 0);
    EXPECT_EQ(throughLink, EACCES);
    EXPECT_EQ(backThroughLink, EACCES);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(finalLink, EACCES);
    EXPECT_EQ(test_support::readHostFile(hostPath("victim/secret")), "root only");
}

// A thread that impersonates a user follows links with that user's rights: the kernel
// decides, as for the user's own programs.
TEST_F(GuardedPathTest, AnImpersonatingThreadHasTheKernelsRules) {
    Account nobody;
    nobody.name = "nobody";
    nobody.user = kNobody;
    nobody.group = kNobody;
    const std::string before = victimState();
    // No call returns -1, so a result that was never assigned fails its check below.
    int intoOwnPlace = -1;
    int intoVictim = -1;
    int statVictim = -1;
    int asService = -1;
    {
        // Holds until the end of the block. The checks wait until after it, because describing the
        // victim needs root's rights again.
        Impersonation as(nobody);
        ASSERT_TRUE(as.ok());
        // U is a foreign link and would be refused to root, but this thread has only the user's
        // rights, with which the user could reach the place anyway.
        intoOwnPlace = openWith(fs, mine("U/mine"), "w");
        intoVictim = openWith(fs, mine("L/secret"), "w");
        FileStatus status;
        statVictim = fs.stat(mine("F"), status);
        {
            // Takes the thread back to the service's own identity for the inner block, and the
            // guard applies again although an impersonation surrounds it.
            ServiceIdentity self;
            asService = openWith(fs, mine("U/service"), "w");
        }
    }
    EXPECT_EQ(intoOwnPlace, 0);
    EXPECT_EQ(intoVictim, EACCES);  // the victim's mode refuses the user
    EXPECT_EQ(statVictim, EACCES);
    EXPECT_EQ(asService, EACCES);  // the guard again
    EXPECT_EQ(victimState(), before);
    struct stat info {};
    ASSERT_EQ(::stat(hostPath("userland/mine").c_str(), &info), 0);
    // The new file belongs to the user, so the open really ran with the user's identity.
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_NE(::stat(hostPath("userland/service").c_str(), &info), 0);
    // With the impersonation over, the very link that the user just went through is refused to
    // root.
    EXPECT_EQ(openWith(fs, mine("U/root"), "w"), EACCES);
}

// A user swapping a directory and a link to the victim while root works on a file below
// them never gets root to touch the victim.
TEST_F(GuardedPathTest, SwappingALinkInDuringTheOperationsDoesNotWin) {
    // Checking a path and then using it by name leaves a gap in which a directory can become a
    // link. One attempt would rarely hit that gap, so many rounds run against a thread that keeps
    // swapping.
    std::filesystem::create_directories(mine("X"));
    test_support::writeHostFile(mine("X/secret"), "mine");
    ASSERT_EQ(::symlink(hostPath("victim").c_str(), mine("swap").c_str()), 0);
    ASSERT_EQ(::lchown(mine("swap").c_str(), kNobody, kNobody), 0);
    const std::string before = victimState();
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread user([&] {
        while (!done.load()) {
            // RENAME_EXCHANGE swaps the two names in one step, so X exists at each moment, as a
            // directory or as the link. With two ordinary renames root would often find no X at
            // all. The thread runs with root's rights, as the swap itself is not what is tested.
            if (::renameat2(AT_FDCWD, mine("X").c_str(), AT_FDCWD, mine("swap").c_str(),
                            RENAME_EXCHANGE) == 0) {
                ++swaps;
            }
        }
    });
    // Refused, gone, or (an open whose path keeps changing under its lock) shared.
    std::vector<int> unexpected;
    for (int round = 0; round < 3000; ++round) {
        // A braced list is evaluated from left to right, so each round opens or creates the file,
        // changes it, renames it onto itself and removes it; the next round's open creates it
        // again. If that open is refused, the calls after it may find no file, hence ENOENT.
        const int results[] = {
            openWith(fs, mine("X/secret"), "w"), fs.changeMode(mine("X/secret"), 0666),
            fs.setTimes(mine("X/secret"), 0, 0), fs.rename(mine("X/secret"), mine("X/secret")),
            fs.removeFile(mine("X/secret")),
        };
        for (const int result : results) {
            if (result != 0 && result != EACCES && result != ENOENT &&
                result != kSharingViolation) {
                unexpected.push_back(result);
            }
        }
    }
    done = true;
    // Joined before the first check, since destroying a thread object that is still joinable ends
    // the program.
    user.join();
    // Without a single successful swap the rounds would have met no link and proved nothing.
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(unexpected, std::vector<int>{});
    // The description covers modes, times and contents, so a single call that slipped through in
    // any round would show, including a truncation, a new mode or a removed file.
    EXPECT_EQ(victimState(), before);
}

}  // namespace
}  // namespace host

// KRTManager::Install in process: what a failure or a stop request at any point leaves
// behind, the progress it reports, and the file collision check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host/fault_injection.h"
#include "host/text_encoding.h"
#include "krtlib/krt_manager.h"
#include "krtlib/result_codes.h"
#include "tests/support/recording_monitor.h"
#include "tests/support/test_root.h"
#include "tests/support/tree_state.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

std::string narrow(const WideString& text) {
    return host::wideToAnsi(text.view());
}

// Each record as "code|name|version|file|description|size".
std::vector<std::string> records(const KRTResultList& results) {
    // Turning records into text lets a whole list be compared at once and printed on failure.
    // Empty fields keep their separators, so a record with only a code reads like "25|||||0".
    std::vector<std::string> lines;
    for (const KRTResult* r : results) {
        lines.push_back(std::to_string(r->code) + "|" + narrow(r->name) + "|" + narrow(r->version) +
                        "|" + narrow(r->file) + "|" + narrow(r->description) + "|" +
                        std::to_string(r->size));
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Success is recorded per package, so after an undone install no such record may be left, not even
// for a package that had been installed before the failure.
bool holdsSuccessRecord(const KRTResultList& results) {
    for (const KRTResult* r : results) {
        if (r->code == KRT_ERR_OK)
            return true;
    }
    return false;
}

using test_support::RecordingMonitor;

// One entry of a package's tar payload. The mode is set on the source file and so ends up in the
// archive; data is not used for directories.
struct Member {
    std::string name;  // a name ending in "/" is a directory
    std::string data;
    unsigned mode;
};

// An upgrade of "app" from 1.0 to 2.0 below C:\App: tool.exe and readme.txt change
// (readme.txt also loses its write bits), doc/old.txt is dropped and doc/new.txt added.
// Each tool.exe appends "<version> <argument>" to a marks file outside the drives, so
// the old version's PreRemove ("pre") and the new version's PostInstall ("post") show.
class InstallTransactionTest : public test_support::MachineTest {
  protected:
    // The base class runs first because the lines below build on root_ and environment_. A failed
    // ASSERT_EQ in SetUp skips the test body, but TearDown still runs, which is why the result of
    // the release there is ignored.
    void SetUp() override {
        MachineTest::SetUp();
        ::umask(022);
        // The database and log live on D:, so that drive C: holds only installed files.
        fs::create_directories(root_ + "/drive_d/WINDOWS");
        // makePackage writes its packages here and does not create the directory itself.
        fs::create_directories(root_ + "/drive_d/pkg");
        environment_.set("WINDIR", "D:\\WINDOWS");
        // Held for the whole test, as every KRTManager made by install works under this same lock.
        ASSERT_EQ(lock_.acquire(), KRT_ERR_OK);
        // Version 1.0 has only a PreRemove and 2.0 only a PostInstall. Installing 1.0 therefore
        // leaves no mark, and a full upgrade leaves "1.0 pre" and then "2.0 post".
        app1_ = makePackage("app-1.0.pkg", "app", "1.0", "C:\\App",
                            {{"bin/", "", 0755},
                             {"bin/tool.exe", tool("1.0"), 0755},
                             {"readme.txt", "version one\n", 0644},
                             {"doc/", "", 0755},
                             {"doc/old.txt", "old notes\n", 0644}},
                            "<PreRemove>C:\\App\\bin\\tool.exe pre</PreRemove>\n");
        app2_ = makePackage("app-2.0.pkg", "app", "2.0", "C:\\App",
                            {{"bin/", "", 0755},
                             {"bin/tool.exe", tool("2.0"), 0755},
                             {"readme.txt", "version two\n", 0444},
                             {"doc/", "", 0755},
                             {"doc/new.txt", "new notes\n", 0644}},
                            "<PostInstall>C:\\App\\bin\\tool.exe post</PostInstall>\n");
    }
    void TearDown() override {
        (void)lock_.release();
        MachineTest::TearDown();
    }

    // A shell script that the host can run directly. Because it appends, the order of the lines in
    // the marks file is the order in which the scripts ran. snapshot does not cover that file, so
    // a script that ran before an undo does not make the states differ.
    std::string tool(const std::string& version) const {
        return "#!/bin/sh\necho \"" + version + " $1\" >> " + marksFile() + "\n";
    }
    std::string marksFile() const { return hostPath("marks"); }
    std::string marks() const { return readHostFile(marksFile()); }

    // Writes a package file on D:\pkg: the header of `name` `version` installing below
    // `root`, whose Files list names `files` (the member names when empty), then a gzip'd
    // GNU tar of the members, made by the tools. Answers its Windows path.
    std::string makePackage(const std::string& file, const std::string& name,
                            const std::string& version, const std::string& root,
                            const std::vector<Member>& members, const std::string& extra = "",
                            std::vector<std::string> files = {}) {
        // Sources and payload are kept under the package's file name, so each package in a test
        // needs its own. Member names must not be empty, and they reach the shell in single
        // quotes, so they must not contain one.
        const std::string src = hostPath("src/" + file);
        std::string list;
        for (const Member& member : members) {
            const std::string path = src + "/" + member.name;
            if (member.name.back() == '/') {
                fs::create_directories(path);
            } else {
                // Needed for members such as doc/a.txt whose directory is not listed as a member.
                fs::create_directories(fs::path(path).parent_path());
                writeHostFile(path, member.data);
            }
            // Set after the contents are written, since a mode such as 0444 would get in the way
            // of writing.
            fs::permissions(path, static_cast<fs::perms>(member.mode));
            list += " '" + member.name + "'";
        }
        // A caller passes its own list when the header should differ from the payload, as for the
        // package that names one file in two ways.
        if (files.empty()) {
            for (const Member& member : members)
                files.push_back(member.name);
        }
        const std::string payload = hostPath("src/" + file + ".tgz");
        // Running tar inside the source directory keeps the names relative. Directories are listed
        // next to their files, so without --no-recursion the files below them would be packed
        // twice.
        const std::string command =
            "cd " + src + " && tar --format=gnu --no-recursion -czf " + payload + list;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::string header = "<KRTHeader>\n<Name>" + name + "</Name>\n<Version>" + version +
                             "</Version>\n<Description>The " + name +
                             " package</Description>\n<InstallRoot>" + root +
                             "</InstallRoot>\n<Files>\n";
        for (const std::string& entry : files)
            header += "<File><Name>" + entry + "</Name></File>\n";
        header += "</Files>\n" + extra + "</KRTHeader>\n";
        // The compressed payload begins right after the header's last newline.
        writeHostFile(root_ + "/drive_d/pkg/" + file, header + readHostFile(payload));
        return "D:\\pkg\\" + file;
    }

    // Each call uses a new KRTManager, so what one install leaves for the next is on disk and not
    // in a manager. The monitor is optional.
    int install(const std::vector<std::string>& packages, KRTResultList& results,
                ProgressMonitor* monitor = nullptr) {
        WideStringList files;
        for (const std::string& package : packages)
            EXPECT_EQ(files.append(host::ansiToWide(package).c_str()), StatusCode::Ok);
        KRTManager manager(lock_);
        return manager.Install(files, results, monitor);
    }

    // Drive C: emptied, no database, nothing in $TMP; then app 1.0 installed.
    void installFirstVersion() {
        // Lets one test start over many times within a single fixture. Package files and the log
        // are kept, so the log grows from run to run.
        fs::remove_all(root_ + "/drive_c");
        fs::create_directories(root_ + "/drive_c");
        fs::remove_all(root_ + "/tmp");
        fs::create_directories(root_ + "/tmp");
        for (const auto& entry : fs::directory_iterator(root_ + "/drive_d/WINDOWS")) {
            // A prefix test, so files whose names only begin with the database's name are removed
            // as well.
            if (entry.path().filename().string().rfind("vxqkrt.db", 0) == 0)
                fs::remove(entry.path());
        }
        fs::remove(marksFile());
        KRTResultList results;
        // A failure here leaves only this helper. Tests that depend on the starting state compare
        // snapshots themselves.
        ASSERT_EQ(install({app1_}, results), KRT_ERR_OK) << joined(records(results));
    }

    // Every entry of drive C:, $TMP and the Windows directory but the log.
    std::map<std::string, std::string> snapshot() const {
        // The log is left out because it gains lines even when an install is undone.
        return test_support::treeState(root_, {"drive_c", "tmp", "drive_d/WINDOWS"},
                                       {"drive_d/WINDOWS/vxqkrt.log"});
    }

    // The state without the backup directory, and the backups in it, that the file
    // transaction keeps until its commit.
    static std::map<std::string, std::string> withoutBackups(
        std::map<std::string, std::string> state) {
        // The whole path must match, so this covers the backup directory itself and whatever lies
        // below it, and leaves installed files such as drive_c/App/readme.txt alone.
        static const std::regex backup("drive_c/\\.vxqkrt-transfs-[0-9]+-[0-9]+(/.*)?");
        for (auto it = state.begin(); it != state.end();) {
            if (std::regex_match(it->first, backup))
                it = state.erase(it);
            else
                ++it;
        }
        return state;
    }

    std::string database() const { return readHostFile(root_ + "/drive_d/WINDOWS/vxqkrt.db"); }
    std::string logText() const { return readHostFile(root_ + "/drive_d/WINDOWS/vxqkrt.log"); }

    OperationLock lock_;
    std::string app1_;
    std::string app2_;
};

// One undisturbed upgrade counts the file operations, then the upgrade is repeated once per
// operation with just that one failing. If the count were 200, there would be 200 upgrades,
// failing at call 1, 2 and so on to 200. Each must end either fully upgraded or exactly as before.
TEST_F(InstallTransactionTest, FaultAtEachFileOperationOfAnUpgradeIsUndoneOrHarmless) {
    host::FaultInjectingFileSystem faults(host::defaultFileSystem());
    installFirstVersion();
    const auto before = snapshot();
    ASSERT_EQ(readHostFile(root_ + "/drive_c/App/doc/old.txt"), "old notes\n");
    // The first row fails operations of any kind with an I/O error. The second counts and fails
    // only writes, as on a full disk.
    static const struct {
        host::FileOperation operation;
        int error;
    } cases[] = {
        {host::FileOperation::Any, EIO},
        {host::FileOperation::Write, ENOSPC},
    };
    for (const auto& c : cases) {
        const std::string label = "error " + std::to_string(c.error) + " at call ";
        installFirstVersion();
        uint64_t calls = 0;
        {
            // The faulty file system is in place only during the install, so resetting and taking
            // snapshots are neither counted nor made to fail.
            test_support::ScopedFileSystem scoped(faults);
            faults.clear();
            KRTResultList results;
            ASSERT_EQ(install({app2_}, results), KRT_ERR_OK) << joined(records(results));
            calls = faults.calls(c.operation);
        }
        const auto after = snapshot();
        // Kept to tell later whether a failed commit had already saved the new database.
        const std::string savedDatabase = database();
        // Makes sure the undisturbed run did upgrade; otherwise the comparisons with its state
        // would prove nothing.
        ASSERT_EQ(readHostFile(root_ + "/drive_c/App/readme.txt"), "version two\n");
        ASSERT_FALSE(fs::exists(root_ + "/drive_c/App/doc/old.txt"));
        ASSERT_GT(calls, 0u);

        int undone = 0;
        for (uint64_t nth = 1; nth <= calls; ++nth) {
            installFirstVersion();
            // Every round must begin from the same state, or a leftover of the last round could
            // pass for a fault of this one.
            ASSERT_EQ(snapshot(), before) << label << nth;
            KRTResultList results;
            int code = 0;
            {
                test_support::ScopedFileSystem scoped(faults);
                faults.failAt(c.operation, nth, c.error);
                code = install({app2_}, results);
                // Up to the chosen call the run repeats the undisturbed one, so that call must be
                // reached. Without this check a fault that did not happen would count as harmless.
                ASSERT_TRUE(faults.fired()) << label << nth;
            }
            const auto state = snapshot();
            const std::string where = label + std::to_string(nth) + " code " +
                                      std::to_string(code) + "\n" + joined(records(results));
            if (code == KRT_ERR_OK) {
                // A call whose failure does not matter: a log entry, a script's start.
                EXPECT_EQ(state, after) << where;
            } else if (code == KRT_ERR_COMMITFAIL && database() == savedDatabase) {
                // The database was saved; only deleting backups failed.
                EXPECT_EQ(withoutBackups(state), after) << where;
            } else {
                ++undone;
                EXPECT_EQ(state, before) << where;
                EXPECT_FALSE(holdsSuccessRecord(results)) << where;
                // A failing disk is reported as such, not as a clash between packages.
                EXPECT_NE(code, KRT_ERR_FILECOLLISION) << where;
            }
        }
        // Guards against a run in which no fault led to an undo, where the checks in the last
        // branch would not have been made at all.
        EXPECT_GT(undone, 0) << label;
    }
}

// The monitor's answers are counted over step and next calls together, while begin and steps are
// not counted. Bundles give answers 1 and 2, selection 3 and 4, PreRemove 5 and 6, removal 7 and
// 8, opening 9 and 10, installing 11 and 12, the commit 13 to 15, and PostInstall 16.
TEST_F(InstallTransactionTest, ReportsEightPhasesAndStopsUndoUpToTheCommit) {
    // Worked out by hand from the phases: one step each for bundles and selection, then
    // per phase the steps of one replaced package, one path and one opened package, two
    // for the commit.
    static const std::vector<std::string> expectedCalls = {"begin 2,50,5,10,10,50,5,5",
                                                           "steps 1",
                                                           "step 1",
                                                           "next",  // bundles
                                                           "steps 1",
                                                           "step 1",
                                                           "next",  // selection
                                                           "steps 1",
                                                           "step 1",
                                                           "next",  // PreRemove
                                                           "steps 1",
                                                           "step 1",
                                                           "next",  // removal
                                                           "steps 1",
                                                           "step 1",
                                                           "next",  // opening
                                                           "steps 1",
                                                           "step 1",
                                                           "next",  // installing
                                                           "steps 2",
                                                           "step 1",
                                                           "step 1",
                                                           "next",  // commit
                                                           "steps 1",
                                                           "step 1"};  // PostInstall
    const std::string installed = "0|app|2.0|D:\\pkg\\app-2.0.pkg|The app package|0";
    // A stop is recorded with its code alone and names no package.
    const std::string cancelled = "25|||||0";
    // The monitor refuses the nth answer of step or nextPhase (0: none). The commit's
    // and PostInstall's steps only report: refusing them changes nothing.
    static const struct {
        // Refusing answer 5 stops before the old PreRemove has run, so there are no marks; from 6
        // on it has run, and undoing the files cannot take that back. Answer 12 is the last that
        // undoes the upgrade. Answer 15 comes after the commit: the upgrade and its success record
        // stay, but PostInstall is not run and the result is still KRT_ERR_CANCELLED.
        int firstRefused;
        int lastRefused;
        int code;
        bool upgraded;
        bool successRecord;
        const char* marks;
    } cases[] = {
        {0, 0, KRT_ERR_OK, true, true, "1.0 pre\n2.0 post\n"},
        {1, 5, KRT_ERR_CANCELLED, false, false, ""},
        {6, 12, KRT_ERR_CANCELLED, false, false, "1.0 pre\n"},
        {13, 14, KRT_ERR_OK, true, true, "1.0 pre\n2.0 post\n"},
        {15, 15, KRT_ERR_CANCELLED, true, true, "1.0 pre\n"},
        {16, 16, KRT_ERR_OK, true, true, "1.0 pre\n2.0 post\n"},
    };
    installFirstVersion();
    const auto before = snapshot();
    std::map<std::string, std::string> after;
    for (const auto& c : cases) {
        for (int refuse = c.firstRefused; refuse <= c.lastRefused; ++refuse) {
            installFirstVersion();
            RecordingMonitor monitor(refuse, RecordingMonitor::Counting::StepsAndPhases);
            KRTResultList results;
            EXPECT_EQ(install({app2_}, results, &monitor), c.code) << "refused " << refuse;
            // The row without a refusal has to come first, because it fills in the state that
            // later rows with a finished upgrade are compared with.
            if (refuse == 0) {
                EXPECT_EQ(monitor.calls, expectedCalls);
                after = snapshot();
                ASSERT_NE(after, before);
            }
            std::vector<std::string> expected;
            // The order matters in the comparison: where both records appear, the success comes
            // before the stop.
            if (c.successRecord)
                expected.push_back(installed);
            if (c.code == KRT_ERR_CANCELLED)
                expected.push_back(cancelled);
            EXPECT_EQ(records(results), expected) << "refused " << refuse;
            EXPECT_EQ(snapshot(), c.upgraded ? after : before) << "refused " << refuse;
            EXPECT_EQ(marks(), c.marks) << "refused " << refuse;
        }
    }
}

TEST_F(InstallTransactionTest, FailureInTheSecondPackageTakesTheFirstBackToo) {
    installFirstVersion();
    // A directory with contents stands where the second package's file goes.
    fs::create_directories(root_ + "/drive_c/Second/b.txt");
    // The file inside keeps the directory from being empty, so it cannot simply give way to the
    // package's b.txt.
    writeHostFile(root_ + "/drive_c/Second/b.txt/inside", "keep\n");
    const std::string second = makePackage("second-1.0.pkg", "second", "1.0", "C:\\Second",
                                           {{"a.txt", "a\n", 0644}, {"b.txt", "b\n", 0644}});
    // Taken after the obstacle is in place, so the comparison at the end also shows that the
    // directory and its contents survived.
    const auto before = snapshot();
    KRTResultList results;
    const int code = install({app2_, second}, results);
    EXPECT_NE(code, KRT_ERR_OK);
    // The upgrade of app was installed before the second package failed.
    const std::string log = logText();
    // Searching for the second package's line only from the first one's position proves the order.
    // Without it, a failure before app was touched would leave the same state and the test would
    // show nothing about undoing.
    const size_t first = log.find("Install files for package app 2.0");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Install files for package second 1.0", first), std::string::npos) << log;

    EXPECT_EQ(snapshot(), before);
    // The old version's PreRemove ran before the failure and its mark stays, whereas the new
    // version's PostInstall was not reached.
    EXPECT_EQ(marks(), "1.0 pre\n");
    EXPECT_FALSE(holdsSuccessRecord(results)) << joined(records(results));
    // Other records may be present, but at least one must carry the returned code together with
    // the path that was in the way.
    bool named = false;
    for (const KRTResult* r : results)
        named = named || (r->code == code && narrow(r->file) == "C:\\Second\\b.txt");
    EXPECT_TRUE(named) << joined(records(results));
}

// Covers a clash with an installed file, between two new packages, and within a single package,
// plus a name that differs only in its spelling. A refused install must change nothing on disk.
// The last row needs a host file system that tells upper from lower case, since both readme files
// are to exist side by side.
TEST_F(InstallTransactionTest, FileClaimedTwiceRefusesTheInstall) {
    installFirstVersion();
    const std::string other =
        makePackage("other.pkg", "other", "1.0", "C:\\App", {{"readme.txt", "mine\n", 0644}});
    const std::string left =
        makePackage("left.pkg", "left", "1.0", "C:\\Shared", {{"x.txt", "left\n", 0644}});
    const std::string right =
        makePackage("right.pkg", "right", "1.0", "C:\\Shared", {{"x.txt", "right\n", 0644}});
    // Both Names map to C:\Dup\doc\a.txt.
    const std::string twice =
        makePackage("twice.pkg", "twice", "1.0", "C:\\Dup", {{"doc/a.txt", "a\n", 0644}}, "",
                    {"doc/a.txt", "doc\\a.txt"});
    // The host resolves "./readme.txt" to the readme.txt of app.
    const std::string dotted =
        makePackage("dotted.pkg", "dotted", "1.0", "C:\\App", {{"./readme.txt", "dotted\n", 0644}});
    // Names are compared exactly: README.txt is another file than readme.txt.
    const std::string cased =
        makePackage("cased.pkg", "cased", "1.0", "C:\\App", {{"README.txt", "upper\n", 0644}});
    // For the two new packages either one may be reported, so both are listed as claimants. The
    // reported path has its slashes turned into backslashes but keeps a "." part, hence
    // C:\App\.\readme.txt, although the clash is with C:\App\readme.txt.
    static const struct {
        const char* what;
        std::vector<std::string> packages;
        int code;
        // The names that may carry the collision record (the package added second).
        std::vector<std::string> claimants;
        const char* file;
    } cases[] = {
        {"a file of an installed package",
         {other},
         KRT_ERR_FILECOLLISION,
         {"other"},
         "C:\\App\\readme.txt"},
        {"two new packages",
         {left, right},
         KRT_ERR_FILECOLLISION,
         {"left", "right"},
         "C:\\Shared\\x.txt"},
        {"one package twice", {twice}, KRT_ERR_FILECOLLISION, {"twice"}, "C:\\Dup\\doc\\a.txt"},
        {"a member named ./readme.txt",
         {dotted},
         KRT_ERR_FILECOLLISION,
         {"dotted"},
         "C:\\App\\.\\readme.txt"},
        {"another case", {cased}, KRT_ERR_OK, {}, ""},
    };
    for (const auto& c : cases) {
        // Each row starts from app 1.0 alone, so the package accepted or refused in one row has no
        // effect on the next.
        installFirstVersion();
        const auto before = snapshot();
        KRTResultList results;
        EXPECT_EQ(install(c.packages, results), c.code) << c.what;
        if (c.code == KRT_ERR_OK) {
            // Both files must hold their own contents: the new one was written and the one
            // belonging to app was not overwritten.
            EXPECT_EQ(readHostFile(root_ + "/drive_c/App/README.txt"), "upper\n") << c.what;
            EXPECT_EQ(readHostFile(root_ + "/drive_c/App/readme.txt"), "version one\n") << c.what;
            continue;
        }
        EXPECT_EQ(snapshot(), before) << c.what;
        // One clash gives one record, even where two packages or two Names are involved.
        ASSERT_EQ(results.count(), 1) << c.what << "\n" << joined(records(results));
        const KRTResult& r = *results.get(0);
        EXPECT_EQ(r.code, KRT_ERR_FILECOLLISION) << c.what;
        EXPECT_EQ(narrow(r.file), c.file) << c.what;
        // The description has to come from the same package as the name, so a record that mixes
        // the two claimants would fail here.
        EXPECT_EQ(narrow(r.description), "The " + narrow(r.name) + " package") << c.what;
        bool claimant = false;
        for (const std::string& name : c.claimants)
            claimant = claimant || narrow(r.name) == name;
        EXPECT_TRUE(claimant) << c.what << ": " << narrow(r.name);
    }
}

}  // namespace

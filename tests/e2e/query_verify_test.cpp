// Query and verify from the command line, against a database and files on the emulated
// C: drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

// One file of a package in the database: its Windows path, file sum and mode.
struct InstalledFile {
    std::string path;
    // Left empty, the sum is omitted from the database entry by header(), and so is an empty mode.
    std::string sum;
    // The mode is octal text that includes the file type: "100644" is a regular file with
    // permissions 0644.
    std::string mode;
};

// The header lines of one installed package, at depth 1 below KRTHeaderSet.
std::string header(const std::string& name, const std::string& version,
                   const std::vector<InstalledFile>& files, const std::string& postVerify = "") {
    // Each value stands on a line of its own, one tab deeper than its tag: the Name tag has two
    // tabs, its text three.
    std::string text = "\t<KRTHeader>\n\t\t<Name>\n\t\t\t" + name +
                       "\n\t\t</Name>\n\t\t<Version>\n\t\t\t" + version +
                       "\n\t\t</Version>\n\t\t<Description>\n\t\t\tThe " + name +
                       " package\n\t\t</Description>\n";
    if (!postVerify.empty()) {
        text += "\t\t<PostVerify>\n\t\t\t" + postVerify + "\n\t\t</PostVerify>\n";
    }
    text += "\t\t<Files>\n";
    for (const InstalledFile& file : files) {
        text += "\t\t\t<File>\n\t\t\t\t<Name>\n\t\t\t\t\t" + file.path + "\n\t\t\t\t</Name>\n";
        if (!file.sum.empty()) {
            text += "\t\t\t\t<SHASum>\n\t\t\t\t\t" + file.sum + "\n\t\t\t\t</SHASum>\n";
        }
        if (!file.mode.empty()) {
            text += "\t\t\t\t<Mode>\n\t\t\t\t\t" + file.mode + "\n\t\t\t\t</Mode>\n";
        }
        text += "\t\t\t</File>\n";
    }
    // With no files the entry still carries an empty Files element, which is all that the query
    // test needs.
    return text + "\t\t</Files>\n\t</KRTHeader>\n";
}

// SHA-1 of "hello\n" and of "world\n" (sha1sum).
const char kHelloSum[] = "f572d396fae9206628714fb2ce00f72e94f2258f";
const char kWorldSum[] = "9591818c07e900db7e1e0bc4b884c945e6a61b24";

class QueryVerifyTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(onDriveC("WINDOWS"));
        fs::create_directories(onDriveC("App/bin"));
        fs::create_directories(onDriveC("scripts"));
    }
    ProgramRun vxqkrtd(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("krtservice/vxqkrtd"), arguments);
    }
    void writeDatabase(const std::string& headers) {
        writeHostFile(onDriveC("WINDOWS/vxqkrt.db"),
                      "<KRTHeaderSet>\n" + headers + "</KRTHeaderSet>\n");
    }
    void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
        writeHostFile(onDriveC(path), content);
        // chmod sets the mode exactly, whatever the umask, and also resets it when an existing
        // file is rewritten. The verify tests depend on this, since a stray mode would be reported
        // as damage.
        ASSERT_EQ(::chmod(onDriveC(path).c_str(), mode), 0);
    }
    void writeScript(const std::string& path, const std::string& body) {
        writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    }
};

TEST_F(QueryVerifyTest, QueryListsPackagesInDatabaseOrder) {
    // zeta is stored before alpha so that a reply sorted by name would fail.
    writeDatabase(header("zeta", "2.0", {}) + header("alpha", "1.5", {}));
    ProgramRun all = vxqkrtd({"query"});
    EXPECT_EQ(all.err, "0\n0,zeta,2.0,,0\n0,alpha,1.5,,0\n");
    EXPECT_EQ(vxqkrtd({"query", "alpha"}).err, "0\n0,alpha,1.5,,0\n");
    // An unknown name still gets a line of its own, with the name filled in and the version blank,
    // and its code 7 is also the first line of the reply.
    EXPECT_EQ(vxqkrtd({"query", "missing"}).err, "7\n7,missing,,,0\n");
}

TEST_F(QueryVerifyTest, VerifyReportsEachKindOfDamage) {
    writeFile("App/bin/intact", "hello\n");
    writeFile("App/bin/nowdir", "hello\n");
    // The content is right and only the permissions differ, so the sum cannot be what reports this
    // file.
    writeFile("App/bin/mode", "hello\n", 0600);
    // The text has the same length as "hello\n", so comparing sizes would miss the change; only
    // the sum reveals it.
    writeFile("App/bin/changed", "hellO\n");
    // Neither "removed" nor "unchecked" is ever written to the drive. The first has a sum and a
    // mode and is reported with 7; the second has neither and gets no line although it is absent.
    writeDatabase(header("app", "1.0",
                         {{"C:\\App\\bin\\intact", kHelloSum, "100644"},
                          {"C:\\App\\bin\\nowdir", kHelloSum, "100644"},
                          {"C:\\App\\bin\\mode", kHelloSum, "100644"},
                          {"C:\\App\\bin\\changed", kHelloSum, "100644"},
                          {"C:\\App\\bin\\removed", kHelloSum, "100644"},
                          {"C:\\App\\bin\\unchecked", "", ""}}));
    // The path that was a regular file becomes a directory, which is reported as 27 and not as a
    // wrong sum or mode.
    fs::remove(onDriveC("App/bin/nowdir"));
    fs::create_directory(onDriveC("App/bin/nowdir"));

    ProgramRun run = vxqkrtd({"verify", "app"});
    // Damage is listed in the order of the database, and "intact" adds no line. The leading 7
    // equals the code of the last line, not the 27 of the first.
    EXPECT_EQ(run.err,
              "7\n"
              "27,app,1.0,C:\\App\\bin\\nowdir,0\n"
              "28,app,1.0,C:\\App\\bin\\mode,0\n"
              "5,app,1.0,C:\\App\\bin\\changed,0\n"
              "7,app,1.0,C:\\App\\bin\\removed,0\n");
    EXPECT_EQ(vxqkrtd({"verify", "nothere"}).err, "7\n7,nothere,,,0\n");
}

TEST_F(QueryVerifyTest, IntactPackagesRunTheirPostVerifyScript) {
    writeFile("App/bin/one", "hello\n");
    writeFile("App/bin/two", "world\n");
    // The output name is relative, so where verified.txt appears shows the directory the script
    // was started in.
    writeScript("scripts/good.sh", "echo checked > verified.txt");
    writeScript("scripts/bad.sh", "exit 3");
    writeDatabase(
        header("good", "1.0", {{"C:\\App\\bin\\one", kHelloSum, "100644"}},
               "C:\\scripts\\good.sh") +
        header("bad", "2.1", {{"C:\\App\\bin\\two", kWorldSum, "100644"}}, "C:/scripts/bad.sh"));

    ProgramRun run = vxqkrtd({"verify"});
    // The script's exit status 3 is reported as 17, and the status itself does not appear. The
    // script path is repeated as the database spells it, here with forward slashes. The package
    // good passes and adds no line.
    EXPECT_EQ(run.err, "17\n17,bad,2.1,C:/scripts/bad.sh,0\n");
    // The script ran in the directory of its program.
    EXPECT_EQ(readHostFile(onDriveC("scripts/verified.txt")), "checked\n");
    // A damaged package does not run its script.
    fs::remove(onDriveC("scripts/verified.txt"));
    writeFile("App/bin/one", "changed\n");
    // The new content no longer matches the stored sum. The marker file was deleted just before,
    // so finding it afterwards would prove that the script ran.
    EXPECT_EQ(vxqkrtd({"verify", "good"}).err, "5\n5,good,1.0,C:\\App\\bin\\one,0\n");
    EXPECT_FALSE(fs::exists(onDriveC("scripts/verified.txt")));
}

TEST_F(QueryVerifyTest, UnreadableDatabaseIsReported) {
    // The set and the header are opened but never closed, so the text breaks off in the middle of
    // a package.
    const std::string damaged = "<KRTHeaderSet>\n\t<KRTHeader>\n";
    writeHostFile(onDriveC("WINDOWS/vxqkrt.db"), damaged);
    // remove and smartremove are included because they would change the database, which makes the
    // final comparison of its content meaningful.
    static const std::vector<std::string> commands[] = {
        {"query"}, {"query", "x"}, {"verify"}, {"remove", "x"}, {"smartremove", "x"}};
    for (const auto& command : commands) {
        // The reply is the bare code even when a package is named, unlike the 7 with a line for a
        // name missing from a readable database.
        EXPECT_EQ(vxqkrtd(command).err, "31\n") << command[0];
    }
    EXPECT_EQ(readHostFile(onDriveC("WINDOWS/vxqkrt.db")), damaged);  // never saved over
}

}  // namespace

// Remove and smart remove from the command line, against a database and installed files
// on the emulated C: drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/support/test_root.h"
#include "tests/support/tree_state.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::writeHostFile;

// Puts the value on lines of its own between the tags, so element("Version", "1.0") gives three
// lines: opening tag, 1.0, closing tag. Calls nest, since the value may itself consist of finished
// elements. Nothing is escaped, so plain text passed as a value must not hold markup characters.
std::string element(const std::string& tag, const std::string& value) {
    return "<" + tag + ">\n" + value + "\n</" + tag + ">\n";
}

// One installed package at version 1.0.
struct Package {
    std::string name;
    std::vector<std::string> files{};         // Windows paths, in installation order
    std::vector<std::string> dependencies{};  // "name" or "name slave", each at version 1.0
    std::vector<std::string> languageOf{};    // the packages this one is a language pack of
    std::string preRemove{};
};

// Builds one package's database entry from the inside out: each optional list is first collected
// in a string of its own and wrapped only if something was added, so a package without
// dependencies or languages has no such section. The Files section is written even when empty, as
// for "tool" in the smart remove test.
std::string header(const Package& package) {
    std::string text = element("Name", package.name) + element("Version", "1.0") +
                       element("Description", "The " + package.name + " package");
    if (!package.preRemove.empty())
        text += element("PreRemove", package.preRemove);
    std::string dependencies;
    for (const std::string& dependency : package.dependencies) {
        // Without a space, find answers npos and substr(0, npos) takes the whole text, so "lib"
        // becomes Name lib. With "app slave" the space is at 3, giving Name app and a Slave
        // element; what follows the space is not looked at.
        const size_t space = dependency.find(' ');
        std::string entry =
            element("Name", dependency.substr(0, space)) + element("Version", "1.0");
        if (space != std::string::npos)
            entry += element("Slave", "1");
        dependencies += element("Dependency", entry);
    }
    if (!dependencies.empty())
        text += element("Dependencies", dependencies);
    std::string languages;
    for (const std::string& base : package.languageOf)
        languages += element("Language", element("LangTag", "de") + element("Name", base));
    if (!languages.empty())
        text += element("Languages", languages);
    std::string files;
    for (const std::string& file : package.files)
        files += element("File", element("Name", file));
    return element("KRTHeader", text + element("Files", files));
}

// The tests write a database by hand, run vxqkrtd against it and compare its reply, the database
// and the files. Database and files are set up separately, so a test that lists a further file in
// a package also has to create it for its checks to mean anything.
class RemoveTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        fs::create_directories(onDriveC("WINDOWS"));
        fs::create_directories(onDriveC("App/bin"));
        fs::create_directories(onDriveC("scripts"));
        writeHostFile(onDriveC("App/bin/tool.exe"), "tool\n");
        writeHostFile(onDriveC("App/readme.txt"), "read me\n");
        writeHostFile(onDriveC("App/data.txt"), "data\n");
    }
    ProgramRun vxqkrtd(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("krtservice/vxqkrtd"), arguments);
    }
    // Replaces the whole database. The order of the packages matters, because the query replies
    // expected below list them in this order.
    void writeDatabase(const std::vector<Package>& packages) {
        std::string headers;
        for (const Package& package : packages)
            headers += header(package);
        writeHostFile(onDriveC("WINDOWS/vxqkrt.db"), element("KRTHeaderSet", headers));
    }
    std::string database() const { return readHostFile(onDriveC("WINDOWS/vxqkrt.db")); }
    bool exists(const std::string& path) const { return fs::exists(onDriveC(path)); }

    // "app" owns C:\App\bin and two files; "data" shares C:\App with it.
    const Package app_{
        "app", {"C:\\App", "C:\\App\\bin", "C:\\App\\bin\\tool.exe", "C:\\App\\readme.txt"}};
    // Listing C:\App here as well as in app_ is what keeps that directory when only one of the two
    // is removed.
    const Package data_{"data", {"C:\\App", "C:\\App\\data.txt"}};
};

TEST_F(RemoveTest, RemovesFilesAndEntryButKeepsADirectoryStillInUse) {
    writeDatabase({app_, data_});
    EXPECT_EQ(vxqkrtd({"remove", "app"}).err, "0\n");
    EXPECT_FALSE(exists("App/bin"));
    EXPECT_FALSE(exists("App/readme.txt"));
    EXPECT_EQ(readHostFile(onDriveC("App/data.txt")), "data\n");
    // Nothing of the file transaction is left behind.
    std::vector<std::string> left;
    // Lists all that remains in C:\App, so a stray file under an unforeseen name fails the test
    // too, which checks by name would miss.
    for (const auto& entry : fs::directory_iterator(onDriveC("App")))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"data.txt"});
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n0,data,1.0,,0\n");

    // The last package of the directory takes it along.
    EXPECT_EQ(vxqkrtd({"remove", "data"}).err, "0\n");
    EXPECT_FALSE(exists("App"));
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n");
}

// Each console command that changes packages leaves its entry in the history, with the
// command as given; one that fails leaves none.
TEST_F(RemoveTest, ConsoleCommandsRecordTheirChangesInTheHistory) {
    writeDatabase({app_, data_});
    EXPECT_EQ(vxqkrtd({"remove", "nothing"}).err, "7\n7,nothing,,,0\n");
    // Has to come before the first successful command, which creates the history file.
    EXPECT_FALSE(exists("WINDOWS/vxqkrt.hst"));
    EXPECT_EQ(vxqkrtd({"remove", "app"}).err, "0\n");
    EXPECT_EQ(vxqkrtd({"smartremove", "data"}).err, "0\n");
    // The failed command took no number: the first success is entry 1. The space of the command
    // line appears as %20, and the times are left out because they differ from run to run.
    EXPECT_EQ(test_support::historyWithoutTimes(onDriveC("WINDOWS/vxqkrt.hst")),
              "1 console remove%20app removed app 1.0 - -\n"
              "2 console smartremove%20data removed data 1.0 - -\n");
}

// The console replies once the database is saved; a process of its own deletes the
// backups afterwards, with the journal that names them.
TEST_F(RemoveTest, BackupsAreDeletedAfterTheReplyWithoutAnotherCommand) {
    writeDatabase({app_, data_});
    EXPECT_EQ(vxqkrtd({"remove", "app"}).err, "0\n");
    EXPECT_FALSE(exists("App/bin"));
    // True once no entry at the root of the drive begins with the prefix and the journal is gone;
    // rfind with position 0 matches only at the start of the name.
    const auto cleanedUp = [this] {
        for (const auto& entry : fs::directory_iterator(onDriveC(""))) {
            if (entry.path().filename().string().rfind(".vxqkrt-transfs-", 0) == 0)
                return false;
        }
        return !exists("WINDOWS/vxqkrt.jnl");
    };
    EXPECT_TRUE(test_support::waitFor(cleanedUp));
    EXPECT_TRUE(test_support::waitFor([this] {
        return readHostFile(onDriveC("WINDOWS/vxqkrt.log"))
                   .find("Recovery: done, 0 paths left in place") != std::string::npos;
    }));
    EXPECT_NE(readHostFile(onDriveC("WINDOWS/vxqkrt.log"))
                  .find("Recovery: deleting what a committed transaction set aside"),
              std::string::npos);
}

// The cases share one installation, which works only because a refused command must leave it as it
// was; the checks after each case cover this.
TEST_F(RemoveTest, FailuresBeforeTheCommitChangeNothing) {
    static const struct {
        std::vector<std::string> arguments;
        const char* err;
    } cases[] = {
        // The second name is not installed: neither goes.
        {{"remove", "app", "missing"}, "7\n7,missing,,,0\n"},
        // lib is needed by app (record: the dependency as app states it).
        {{"remove", "lib"}, "12\n12,lib,1.0,,0\n"},
    };
    Package needsLib = app_;
    needsLib.dependencies = {"lib"};
    writeHostFile(onDriveC("App/lib.dll"), "lib\n");
    writeDatabase({needsLib, {"lib", {"C:\\App\\lib.dll"}}});
    const std::string before = database();
    for (const auto& c : cases) {
        EXPECT_EQ(vxqkrtd(c.arguments).err, c.err) << c.arguments[1];
        EXPECT_EQ(database(), before) << c.arguments[1];
        EXPECT_TRUE(exists("App/bin/tool.exe")) << c.arguments[1];
        EXPECT_TRUE(exists("App/readme.txt")) << c.arguments[1];
        EXPECT_TRUE(exists("App/lib.dll")) << c.arguments[1];
        EXPECT_EQ(fs::directory_iterator(onDriveC("App/bin"))->path().filename(), "tool.exe");
    }
}

TEST_F(RemoveTest, FailingPreRemoveScriptIsRecordedAndRemovalGoesOn) {
    // The script runs in its own directory, before the files go.
    writeHostFile(onDriveC("scripts/pre.sh"),
                  "#!/bin/sh\ntest -f ../App/bin/tool.exe && echo present > ran.txt\nexit 3\n");
    ASSERT_EQ(::chmod(onDriveC("scripts/pre.sh").c_str(), 0755), 0);
    Package scripted = app_;
    scripted.preRemove = "C:/scripts/pre.sh";
    writeDatabase({scripted, data_});
    // The script's exit code 3 does not show in the reply: the overall code stays 0, and a record
    // with 17 names the package and the script.
    EXPECT_EQ(vxqkrtd({"remove", "app"}).err, "0\n17,app,1.0,C:/scripts/pre.sh,0\n");
    // The script writes this file only if tool.exe is still there, and finds it by a path relative
    // to C:\scripts, so the content proves both the order and the working directory.
    EXPECT_EQ(readHostFile(onDriveC("scripts/ran.txt")), "present\n");
    EXPECT_FALSE(exists("App/bin"));
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n0,data,1.0,,0\n");
}

TEST_F(RemoveTest, SmartRemoveTakesWhatOnlyTheNamedPackageNeeds) {
    fs::create_directories(onDriveC("Lib"));
    fs::create_directories(onDriveC("Shared"));
    writeHostFile(onDriveC("Lib/lib.dll"), "lib\n");
    writeHostFile(onDriveC("Shared/shared.dll"), "shared\n");
    writeHostFile(onDriveC("App/de.txt"), "Hallo\n");
    writeHostFile(onDriveC("App/plugin.dll"), "plugin\n");
    Package main = app_;
    // app needs lib and shared, but tool needs shared as well. Removing app therefore leaves lib
    // unneeded and shared still in use; app-de goes as the language pack of app, and plugin as a
    // package tied to it by a slave dependency. data only shares the directory C:\App and stays.
    main.dependencies = {"lib", "shared"};
    writeDatabase({main,
                   {"lib", {"C:\\Lib", "C:\\Lib\\lib.dll"}},
                   {"shared", {"C:\\Shared", "C:\\Shared\\shared.dll"}},
                   {"tool", {}, {"shared"}},
                   {"app-de", {"C:\\App\\de.txt"}, {}, {"app"}},
                   {"plugin", {"C:\\App\\plugin.dll"}, {"app slave"}},
                   data_});
    const std::string before = database();

    // lib is still needed by app, the language pack by its base: nothing goes.
    EXPECT_EQ(vxqkrtd({"smartremove", "lib"}).err, "2\n");
    EXPECT_EQ(vxqkrtd({"smartremove", "app-de"}).err, "2\n");
    EXPECT_EQ(vxqkrtd({"smartremove", "missing"}).err, "7\n7,missing,,,0\n");
    // One comparison covers all three refused commands, since a change made by one of them would
    // still be there.
    EXPECT_EQ(database(), before);

    EXPECT_EQ(vxqkrtd({"smartremove", "app"}).err, "0\n");
    EXPECT_EQ(vxqkrtd({"query"}).err, "0\n0,shared,1.0,,0\n0,tool,1.0,,0\n0,data,1.0,,0\n");
    EXPECT_FALSE(exists("Lib"));
    EXPECT_FALSE(exists("App/bin"));
    // app does not list this file or plugin.dll, so their absence shows that the packages owning
    // them were removed as well.
    EXPECT_FALSE(exists("App/de.txt"));
    EXPECT_FALSE(exists("App/plugin.dll"));
    EXPECT_EQ(readHostFile(onDriveC("Shared/shared.dll")), "shared\n");
    EXPECT_EQ(readHostFile(onDriveC("App/data.txt")), "data\n");
}

}  // namespace

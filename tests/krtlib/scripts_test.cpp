/*
 * Runs package script commands against small shell scripts on an emulated drive C: and checks the
 * result code, the result list and the log. The succeeding script leaves its working directory and
 * arguments in record.txt, so a test learns from that file how the process was really started.
 * Tests of runScriptCommand go through run(), which fixes the package name, version and
 * description that come back in records and log lines; runCommand is called directly for raw exit
 * codes. record.txt outlives a command, so loops that read it delete it before each run.
 */
#include "krtlib/scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/text_encoding.h"
#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

using test_support::readHostFile;

std::string workingDirectory() {
    char buffer[PATH_MAX];
    // When getcwd fails it returns null, and the caller gets an empty string.
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Each record as "code,name,version,file,description,size".
std::vector<std::string> records(const KRTResultList& results) {
    std::vector<std::string> out;
    for (int i = 0; i < results.count(); ++i) {
        const KRTResult& r = *results.get(i);
        out.push_back(std::to_string(r.code) + "," + host::wideToAnsi(r.name.view()) + "," +
                      host::wideToAnsi(r.version.view()) + "," + host::wideToAnsi(r.file.view()) +
                      "," + host::wideToAnsi(r.description.view()) + "," + std::to_string(r.size));
    }
    return out;
}

class ScriptsTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        // log() reads from WINDOWS on drive C:, so an inherited WINDIR must not send the log
        // elsewhere.
        environment_.unset("WINDIR");
        registry_ = std::make_unique<RegistryStore>();
        writeScript("pkg/tools/record.sh", 0);
        writeScript("pkg/tools/fail.sh", 3);
    }

    // An executable at `path` on drive C: that records its working directory and its
    // arguments (one "[arg]" a line) in record.txt, then exits with `exitCode`.
    void writeScript(const std::string& path, int exitCode) {
        const std::string file = onDriveC(path);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        // The braces send pwd and the arguments through one redirection, which truncates the file,
        // so a new run replaces the earlier record. For the arguments hello and two, the file
        // holds the directory, then [hello], then [two].
        test_support::writeHostFile(file,
                                    "#!/bin/sh\n{ pwd; for a; do printf '[%s]\\n' \"$a\"; "
                                    "done; } > " +
                                        recordFile() + "\nexit " + std::to_string(exitCode) + "\n");
        // The shell script can only be started as a program with its execute bits set.
        ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
    }
    std::string recordFile() const { return hostPath("record.txt"); }
    std::string log() const { return readHostFile(onDriveC("WINDOWS/vxqkrt.log")); }

    int run(const char16_t* command, KRTResultList& results) {
        return runScriptCommand(*registry_, command, u"PostInstall", u"Demo", u"1.0",
                                u"A demo package", results);
    }

    std::unique_ptr<RegistryStore> registry_;  // made once the machine is in place
};

TEST_F(ScriptsTest, CommandRunsExpandedWithBackslashesInTheDirectoryItNames) {
    ASSERT_EQ(registry_->SetValue(u"DemoTools", u"C:/pkg/tools"), KRT_ERR_OK);
    ASSERT_EQ(registry_->SetValue(u"Greeting", u"hello"), KRT_ERR_OK);
    const std::string tools = onDriveC("pkg/tools");
    const std::string here = workingDirectory();
    static const struct {
        const char16_t* command;
        const char* logged;     // the converted line
        bool inToolsDirectory;  // else in the caller's directory
        const char* arguments;
    } cases[] = {
        {u"%DemoTools%/record.sh %Greeting% two", "C:\\pkg\\tools\\record.sh hello two", true,
         "[hello]\n[two]\n"},
        {u"c:\\pkg\\tools\\record.sh \"quoted words\"",
         "c:\\pkg\\tools\\record.sh \"quoted words\"", true, "[quoted words]\n"},
        // The whole line is split, so a switch's "\" ends the directory part: the
        // directory named then does not exist and the script runs where the caller is.
        {u"C:/pkg/tools/record.sh /s", "C:\\pkg\\tools\\record.sh \\s", false, "[\\s]\n"},
    };
    for (const auto& c : cases) {
        const std::string label = host::wideToAnsi(c.command);
        std::filesystem::remove(recordFile());
        KRTResultList results;
        EXPECT_EQ(run(c.command, results), KRT_ERR_OK) << label;
        // Success adds nothing to the list; the failure tests below find one record per failed
        // command.
        EXPECT_EQ(results.count(), 0) << label;
        EXPECT_EQ(readHostFile(recordFile()),
                  (c.inToolsDirectory ? tools : here) + "\n" + c.arguments)
            << label;
        // The change of directory must stay in the child and not move the test process.
        EXPECT_EQ(workingDirectory(), here) << label;
        // The search text keeps the log's exact wording, lone closing parenthesis included, and
        // the CR LF proves that the command ends there.
        EXPECT_NE(
            log().find(std::string("Execute Command: Demo,1.0,PostInstall): ") + c.logged + "\r\n"),
            std::string::npos)
            << label << "\n"
            << log();
    }
}

// A script that exits with 3 and a program that cannot be found give the same result, so the
// script's own exit code does not reach the caller.
TEST_F(ScriptsTest, FailingOrMissingProgramIsRecordedOnceWithTheExpandedCommand) {
    ASSERT_EQ(registry_->SetValue(u"DemoTools", u"C:/pkg/tools"), KRT_ERR_OK);
    static const struct {
        const char16_t* command;
        // References are expanded here, but slashes stay as written, unlike in the logged line.
        const char* recordedFile;
    } cases[] = {
        {u"C:/pkg/tools/fail.sh", "C:/pkg/tools/fail.sh"},
        {u"%DemoTools%/fail.sh /q", "C:/pkg/tools/fail.sh /q"},
        {u"C:\\pkg\\missing.exe", "C:\\pkg\\missing.exe"},
        {u"vxq-no-such-program-anywhere", "vxq-no-such-program-anywhere"},
    };
    for (const auto& c : cases) {
        const std::string label = host::wideToAnsi(c.command);
        KRTResultList results;
        EXPECT_EQ(run(c.command, results), KRT_ERR_SCRIPTFAILED) << label;
        // Comparing the whole vector also proves that there is exactly one record. 17 is the code
        // recorded for KRT_ERR_SCRIPTFAILED.
        EXPECT_EQ(records(results), std::vector<std::string>{std::string("17,Demo,1.0,") +
                                                             c.recordedFile + ",A demo package,0"})
            << label;
    }
}

TEST_F(ScriptsTest, UnresolvedReferenceIsRecordedAndNothingRuns) {
    environment_.unset("VXQ_SCRIPTS_TEST_UNSET");
    KRTResultList results;
    EXPECT_EQ(run(u"C:\\pkg\\tools\\record.sh %VXQ_SCRIPTS_TEST_UNSET%", results),
              KRT_ERR_NOTFOUND);
    // The command is recorded as given, with the reference still between its percent signs.
    EXPECT_EQ(
        records(results),
        std::vector<std::string>{
            "7,Demo,1.0,C:\\pkg\\tools\\record.sh %VXQ_SCRIPTS_TEST_UNSET%,A demo package,0"});
    // SetUp writes the scripts but runs none, so a record file could only come from this command.
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    EXPECT_EQ(log().find("Execute Command"), std::string::npos) << log();
}

TEST_F(ScriptsTest, NoCommandIsSuccessWithoutRecordOrLog) {
    // The cast gives both list elements one type, without which the loop's initializer list could
    // not be deduced.
    for (const char16_t* command : {static_cast<const char16_t*>(nullptr), u""}) {
        KRTResultList results;
        EXPECT_EQ(run(command, results), KRT_ERR_OK);
        EXPECT_EQ(results.count(), 0);
    }
    EXPECT_EQ(log(), "");
}

TEST_F(ScriptsTest, RunCommandGivesTheExitCodeOrMinusOne) {
    std::filesystem::create_directories(onDriveC("elsewhere"));
    // A program's own exit code is returned, while -1 covers a null line, a missing program and a
    // missing directory. A null or empty directory is accepted. Unlike here, runScriptCommand runs
    // its command in the caller's directory when the one it derives does not exist.
    static const struct {
        const char* line;
        const char16_t* directory;
        int result;
        const char* recordedDirectory;  // nullptr: nothing recorded
    } cases[] = {
        {"C:\\pkg\\tools\\record.sh", u"C:\\elsewhere", 0, "elsewhere"},
        {"C:\\pkg\\tools\\fail.sh", nullptr, 3, nullptr},
        {"sh -c \"exit 9\"", u"", 9, nullptr},
        {"C:\\pkg\\missing.exe", nullptr, -1, nullptr},
        {"C:\\pkg\\tools\\record.sh", u"C:\\no such directory", -1, nullptr},
        {nullptr, nullptr, -1, nullptr},
    };
    for (const auto& c : cases) {
        const std::string label = c.line ? c.line : "(null)";
        std::filesystem::remove(recordFile());
        EXPECT_EQ(runCommand(c.line, c.directory), c.result) << label;
        // Rows with nullptr are judged by their result alone.
        if (c.recordedDirectory) {
            EXPECT_EQ(readHostFile(recordFile()), onDriveC(c.recordedDirectory) + "\n") << label;
        }
    }
}

}  // namespace

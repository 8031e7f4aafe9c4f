// The package commands from the command line, run as a user would run them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/run_program.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using test_support::Child;
using test_support::readHostFile;
using test_support::utf16le;
using test_support::writeHostFile;

const char kScale[] = "0% |----|----|----|----|----|----|----|----|----|----| 100%\n   >";

class ConsoleCommandsTest : public test_support::TestRoot {
  protected:
    ProgramRun vxqkrtd(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("krtservice/vxqkrtd"), arguments);
    }
    std::string windowsFile(const std::string& name) const {
        return root_ + "/drive_c/WINDOWS/" + name;
    }
    std::string log() const { return readHostFile(windowsFile("vxqkrt.log")); }
};

TEST_F(ConsoleCommandsTest, RegistryValuesFromTheCommandLine) {
    ProgramRun set = vxqkrtd({"setreg", "Path", "C:\\Tools"});
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_EQ(set.err, "0\n");
    EXPECT_EQ(set.out, "");  // no progress bar for the registry

    ProgramRun get = vxqkrtd({"GETREG", "path"});
    EXPECT_EQ(get.exitCode, 0);
    EXPECT_EQ(get.err, "0 C:\\Tools\n");

    EXPECT_EQ(vxqkrtd({"getreg"}).err, "2 \n");
    EXPECT_EQ(vxqkrtd({"getreg", "never"}).err, "7 \n");

    EXPECT_EQ(vxqkrtd({"setreg", "Spaced", "  padded value \t"}).err, "0\n");
    EXPECT_EQ(vxqkrtd({"getreg", "SPACED"}).err, "0 padded value\n");

    EXPECT_EQ(vxqkrtd({"setreg", "Empty"}).err, "0\n");  // no value: an empty one
    EXPECT_EQ(vxqkrtd({"getreg", "empty"}).err, "0 \n");

    EXPECT_EQ(readHostFile(windowsFile("vxqkrtreg.ini")),
              "\xFF\xFE" + utf16le("[hkey_local_machine]\r\nEmpty=\r\nPath=C:\\Tools\r\n"
                                   "Spaced=padded value\r\n\r\n"));
}

TEST_F(ConsoleCommandsTest, PackageCommandsReplyOnStandardErrorWithProgressOnStandardOutput) {
    static const struct {
        std::vector<std::string> arguments;
        const char* err;
        bool progress;
    } cases[] = {
        {{"QUERY"}, "0\n", false},
        {{"query", "tool"}, "7\n7,tool,,,0\n", false},
        {{"install"}, "0\n", true},
        {{"smartremove"}, "2\n", true},
        {{"verify"}, "0\n", true},
        {{"remove", "a", "b"}, "7\n7,a,,,0\n7,b,,,0\n", true},
        // A download shows a bar of its own.
        {{"install", "HTTP://127.0.0.1:1/a.pkg"}, "7\n", true},
    };
    for (const auto& c : cases) {
        const std::string shown = c.arguments[0] + (c.arguments.size() > 1 ? " ..." : "");
        ProgramRun run = vxqkrtd(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << shown;
        EXPECT_EQ(run.err, c.err) << shown;
        if (c.progress) {
            EXPECT_EQ(run.out.substr(0, sizeof kScale - 1), kScale) << shown;
            ASSERT_FALSE(run.out.empty()) << shown;
            EXPECT_EQ(run.out.back(), '\n') << shown;
        } else {
            EXPECT_EQ(run.out, "") << shown;
        }
    }
}

TEST_F(ConsoleCommandsTest, ProgressBarBytes) {
    // An install without items runs nothing: the bar is drawn and ended at once.
    EXPECT_EQ(vxqkrtd({"install"}).out, std::string(kScale) + "\n");
    // Verifying an empty set finishes its one phase of no steps: the whole bar.
    std::string full = kScale;
    for (int i = 0; i < 50; ++i)
        full += "\b->";
    full += "\b=\n";
    EXPECT_EQ(vxqkrtd({"verify"}).out, full);
}

TEST_F(ConsoleCommandsTest, EntryPointsWriteStartAndCompletionLines) {
    ASSERT_EQ(vxqkrtd({"query"}).exitCode, 0);
    ASSERT_EQ(vxqkrtd({"remove", "a", "b"}).exitCode, 0);
    ASSERT_EQ(vxqkrtd({"setreg", "k", "s3cret-value"}).exitCode, 0);
    ASSERT_EQ(vxqkrtd({"getreg", "k"}).err, "0 s3cret-value\n");
    ASSERT_EQ(vxqkrtd({"smartremove"}).exitCode, 0);
    const std::string time = "[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    const std::string source = " \\(krt_api:[0-9]+\\) ";
    const char* const messages[] = {
        "KRT::Query\\(\\(null\\)\\)\\.\\.\\.", "KRT::Query\\(\\(null\\)\\) Done 0",
        "KRT::Remove\\(a\\) \\(1\\)\\.\\.\\.", "KRT::Remove\\(b\\) \\(2\\)\\.\\.\\.",
        "KRT::Remove\\(list\\) Done 7",        "KRT::SetRegistryValue\\(k\\)\\.\\.\\.",
        "KRT::SetRegistryValue\\(k\\) Done 0", "KRT::SmartRemove\\(\\(null\\)\\)\\.\\.\\.",
    };
    const std::string text = log();
    size_t previous = 0;
    for (const char* message : messages) {
        std::regex line("(^|\n)" + time + source + message + "\r\n");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, line)) << message << "\n" << text;
        const size_t position = static_cast<size_t>(found.position(0));
        EXPECT_GE(position, previous) << message << " is out of order";
        previous = position;
    }
    // A missing argument ends the call before the lock: no completion line.
    EXPECT_EQ(text.find("KRT::SmartRemove((null)) Done"), std::string::npos);
    // Registry values may be secrets: the log names them only, and neither file lets
    // anybody else read it.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    for (const char* file : {"WINDOWS/vxqkrt.log", "WINDOWS/vxqkrtreg.ini"}) {
        struct stat status {};
        ASSERT_EQ(::stat(onDriveC(file).c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(ConsoleCommandsTest, LogRotatesAtTheFirstEntryPastTheLimit) {
    // Big files are compared with EXPECT_TRUE so that a failure does not print them.
    std::filesystem::create_directories(windowsFile(""));
    writeHostFile(windowsFile("vxqkrt.log.old"), "older generation");
    const std::string big(1000001, 'x');
    writeHostFile(windowsFile("vxqkrt.log"), big);
    ASSERT_EQ(vxqkrtd({"query"}).exitCode, 0);
    EXPECT_TRUE(readHostFile(windowsFile("vxqkrt.log.old")) == big);
    std::string fresh = log();
    EXPECT_NE(fresh.find("KRT::Query((null))..."), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("KRT::Query((null)) Done 0"), std::string::npos) << fresh;
    EXPECT_LT(fresh.size(), 1000u);  // a fresh file

    // A log of exactly the limit takes one more entry, which carries it past the limit;
    // the next entry moves it away.
    const std::string limit(1000000, 'y');
    writeHostFile(windowsFile("vxqkrt.log"), limit);
    ASSERT_EQ(vxqkrtd({"query"}).exitCode, 0);
    const std::string old = readHostFile(windowsFile("vxqkrt.log.old"));
    EXPECT_TRUE(old.compare(0, limit.size(), limit) == 0);
    EXPECT_NE(old.find("KRT::Query((null))...", limit.size()), std::string::npos);
    fresh = log();
    EXPECT_NE(fresh.find("KRT::Query((null)) Done 0"), std::string::npos) << fresh;
    EXPECT_LT(fresh.size(), 1000u);
}

TEST_F(ConsoleCommandsTest, CommandWaitsForTheOperationLockHolder) {
    // Another process holds the lock; the command starts, meets the lock (its start
    // line is written before it asks), and runs once the holder lets go.
    std::filesystem::create_directories(windowsFile(""));
    Child holder;
    ASSERT_TRUE(holder.start(
        {builtProgram("tests/common/lock_holder"), "C:\\WINDOWS\\vxqkrt.lck", "stdin"}, true));
    ASSERT_EQ(holder.readLine(), "locked\n");
    Child command;
    ASSERT_TRUE(command.start({builtProgram("krtservice/vxqkrtd"), "query"}));
    while (log().find("KRT::Query((null))...") == std::string::npos) {
        ASSERT_EQ(::kill(command.pid(), 0), 0) << "the command ended before it waited";
        ::usleep(10000);
    }
    ::usleep(200000);  // well into the command's waiting
    EXPECT_EQ(log().find("Done"), std::string::npos);
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(command.wait(), 0);
    EXPECT_EQ(command.errors(), "0\n");
    EXPECT_NE(log().find("KRT::Query((null)) Done 0"), std::string::npos);
}

}  // namespace

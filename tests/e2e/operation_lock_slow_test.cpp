// A console command that cannot get the operation lock gives up after 30 seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/run_program.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using test_support::Child;
using test_support::readHostFile;

class OperationLockTest : public test_support::TestRoot {};

TEST_F(OperationLockTest, CommandAnswersBusyWhileAnotherProcessHoldsTheLock) {
    std::filesystem::create_directories(root_ + "/drive_c/WINDOWS");
    Child holder;
    ASSERT_TRUE(holder.start(
        {builtProgram("tests/common/lock_holder"), "C:\\WINDOWS\\vxqkrt.lck", "stdin"}, true));
    ASSERT_EQ(holder.readLine(), "locked\n");

    ProgramRun run = runProgram(builtProgram("krtservice/vxqkrtd"), {"setreg", "k", "v"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "16\n");
    const std::string log = readHostFile(root_ + "/drive_c/WINDOWS/vxqkrt.log");
    EXPECT_NE(log.find(") KRT_ERR_BUSY"), std::string::npos) << log;
    EXPECT_EQ(log.find("Done"), std::string::npos) << log;  // no completion line

    // Commands that end before the lock do not wait for it: an install without items
    // and a smart remove without a name answer at once.
    EXPECT_EQ(runProgram(builtProgram("krtservice/vxqkrtd"), {"install"}).err, "0\n");
    EXPECT_EQ(runProgram(builtProgram("krtservice/vxqkrtd"), {"smartremove"}).err, "2\n");

    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
}

}  // namespace

// The executable's command line, run as a user would run it.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/run_program.h"
#include "tests/support/test_root.h"

namespace {

// The usage test compares this with standard error byte for byte, so the tabs, the double space in
// "Remove  service" and the final newline all count.
const char kUsage[] =
    "usage: vxqkrtd [ -install | -start | -remove | -stop | -help | -version ]\n"
    "\t-install:        Install service into NT Service Control Manager\n"
    "\t-start:          Start service on NT\n"
    "\t-stop:           Stop service on NT\n"
    "\t-remove:         Remove  service from NT Service Control Manager\n"
    "\t-version:        Print version information\n"
    "\t-help:           Print this message\n";

class VxqkrtdTest : public test_support::TestRoot {
  protected:
    ProgramRun vxqkrtd(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("krtservice/vxqkrtd"), arguments);
    }
};

TEST_F(VxqkrtdTest, VersionOptionInAnySpelling) {
    // Letter case does not matter, one dash, two dashes or a slash may introduce the option, and a
    // blank in front of it is tolerated.
    for (const char* option : {"-version", "/VERSION", "--Version", " -version"}) {
        ProgramRun run = vxqkrtd({option});
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_EQ(run.out, "\n\tTarvo Package Manager: 1.01.1438\n\n") << option;
        EXPECT_EQ(run.err, "") << option;
    }
}

TEST_F(VxqkrtdTest, HelpAndUnknownArgumentsPrintUsageOnStandardError) {
    for (const char* argument : {"-help", "/HELP", "frobnicate", "-frobnicate"}) {
        // The first argument alone decides; the second must change nothing. An unknown word exits
        // with 0 just as -help does, so the exit code does not tell the two apart.
        ProgramRun run = vxqkrtd({argument, "ignored"});
        EXPECT_EQ(run.exitCode, 0) << argument;
        EXPECT_EQ(run.out, "") << argument;
        EXPECT_EQ(run.err, kUsage) << argument;
    }
}

TEST_F(VxqkrtdTest, RunWithoutServiceManagerEndsSilently) {
    // Started by hand, or by the manager as another service.
    for (const char* service : {"", "OtherService"}) {
        test_support::ScopedEnvironment environment;
        // The empty string stands for an absent variable, not for an empty value: the first round
        // unsets it, the second sets it to "OtherService".
        if (*service != '\0') {
            environment.set("VXQKRT_SCM_SERVICE", service);
        } else {
            environment.unset("VXQKRT_SCM_SERVICE");
        }
        ProgramRun run = vxqkrtd({});
        EXPECT_EQ(run.exitCode, 0) << service;
        EXPECT_EQ(run.out, "") << service;
        EXPECT_EQ(run.err, "") << service;
    }
}

}  // namespace

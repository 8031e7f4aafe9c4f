// The built program killed from outside (SIGKILL) at random moments of an upgrade of a
// package of a few hundred files with PreRemove and PostInstall scripts, and of its
// removal: the next command finishes what was cut off, and drive C:, the temporary
// directory and the database are exactly as before the command or as after a clean run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/package_test_fixture.h"
#include "tests/support/tree_state.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using test_support::readHostFile;
using test_support::Sample;
using State = std::map<std::string, std::string>;

constexpr int kFiles = 300;
constexpr int kKills = 8;

class KilledProgramTest : public test_support::PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        app1_ = package(app("1.0", "<PreRemove>C:\\Pkgs\\app\\bin\\tool.exe pre</PreRemove>"));
        app2_ = package(app("2.0", "<PostInstall>C:\\Pkgs\\app\\bin\\tool.exe post</PostInstall>"));
        ASSERT_EQ(install({app1_}).substr(0, 2), "0\n");
        saved_ = hostPath("saved");
        fs::create_directories(saved_);
        fs::copy(root_ + "/drive_c", saved_ + "/drive_c", fs::copy_options::recursive);
        before_ = snapshot();
    }

    // app at `version`: a tool that notes its argument, and kFiles data files in ten
    // directories whose content names the version.
    Sample app(const std::string& version, const std::string& script) {
        Sample sample{"app", version};
        sample.files["bin/tool.exe"] =
            "#!/bin/sh\necho \"" + version + " $1\" >> " + hostPath("marks") + "\n";
        for (int i = 0; i < kFiles; ++i) {
            sample.files["data/d" + std::to_string(i % 10) + "/f" + std::to_string(i)] =
                "app " + version + " file " + std::to_string(i) + "\n";
        }
        sample.extra = script;
        return sample;
    }

    // Back to the machine as SetUp left it.
    void restore() {
        // A killed remove may have handed its clean-up to a process that still runs.
        EXPECT_TRUE(test_support::waitForCleanupProcesses(root_));
        fs::remove_all(root_ + "/drive_c");
        fs::remove_all(root_ + "/tmp");
        fs::create_directories(root_ + "/tmp");
        fs::copy(saved_ + "/drive_c", root_ + "/drive_c", fs::copy_options::recursive);
    }

    // Drive C: and $TMP but the log and the lock file, and the history without the
    // times of its entries.
    State snapshot() const {
        State state =
            test_support::treeState(root_, {"drive_c", "tmp"},
                                    {"drive_c/WINDOWS/vxqkrt.log", "drive_c/WINDOWS/vxqkrt._ck",
                                     "drive_c/WINDOWS/vxqkrt.hst"});
        state["history"] = test_support::historyWithoutTimes(root_ + "/drive_c/WINDOWS/vxqkrt.hst");
        return state;
    }

    // Kills `arguments` at kKills random moments spread over a clean run's time; after
    // each kill a query must find the machine as before or as after a clean run.
    void killAtRandom(const std::vector<std::string>& arguments, const std::string& label) {
        const auto start = std::chrono::steady_clock::now();
        ProgramRun clean = vxqkrtd(arguments);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        ASSERT_EQ(clean.err.substr(0, 2), "0\n") << label << clean.err;
        // What a command leaves to delete after its reply is gone once the next command
        // has the lock, as after each kill below.
        ASSERT_EQ(vxqkrtd({"query"}).exitCode, 0);
        const State after = snapshot();
        ASSERT_NE(after, before_);
        std::mt19937 random(2026);
        std::uniform_int_distribution<long> moment(0, took.count());
        int rolledBack = 0;
        int completed = 0;
        for (int i = 0; i < kKills; ++i) {
            restore();
            (void)runProgramKilledAfter(program_, arguments,
                                        std::chrono::microseconds(moment(random)));
            const ProgramRun next = vxqkrtd({"query"});
            EXPECT_EQ(next.exitCode, 0) << label << " kill " << i;
            const State state = snapshot();
            rolledBack += state == before_;
            completed += state == after;
            EXPECT_TRUE(state == before_ || state == after) << label << " kill " << i;
        }
        RecordProperty(label + "_rolled_back", rolledBack);
        RecordProperty(label + "_completed", completed);
    }

    std::string app1_;
    std::string app2_;
    std::string saved_;
    State before_;
};

TEST_F(KilledProgramTest, UpgradeKilledAnywhereIsRolledBackOrCompleted) {
    killAtRandom({"install", app2_}, "upgrade");
}

TEST_F(KilledProgramTest, RemoveKilledAnywhereIsRolledBackOrCompleted) {
    killAtRandom({"remove", "app"}, "remove");
}

}  // namespace

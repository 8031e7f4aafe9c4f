#include "krtlib/krt_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "krtlib/result_codes.h"
#include "tests/support/test_root.h"

namespace {

// A monitor that records its calls and answers false to the step it is told to refuse.
class RecordingMonitor : public ProgressMonitor {
  public:
    explicit RecordingMonitor(int refuseStep) : refuseStep_(refuseStep) {}
    bool beginPhases(const int32_t* weights, int count) override {
        calls.push_back("begin " + std::to_string(count) + ":" + std::to_string(weights[0]));
        return true;
    }
    bool setAllPhaseSteps(const int32_t*, int) override { return true; }
    bool setPhaseSteps(int32_t n) override {
        calls.push_back("steps " + std::to_string(n));
        return true;
    }
    bool step(int32_t n) override {
        calls.push_back("step " + std::to_string(n));
        return ++steps_ != refuseStep_;
    }
    bool nextPhase() override { return true; }
    void reset() override {}

    std::vector<std::string> calls;

  private:
    int refuseStep_;
    int steps_ = 0;
};

class KRTManagerTest : public test_support::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::filesystem::create_directories(onDriveC("WINDOWS"));
        std::string headers;
        for (const char* name : {"one", "two", "three"}) {
            headers += std::string("\t<KRTHeader>\n\t\t<Name>\n\t\t\t") + name +
                       "\n\t\t</Name>\n\t\t<Files>\n\t\t</Files>\n\t</KRTHeader>\n";
        }
        test_support::writeHostFile(onDriveC("WINDOWS/vxqkrt.db"),
                                    "<KRTHeaderSet>\n" + headers + "</KRTHeaderSet>\n");
        ASSERT_EQ(lock_.acquire(), KRT_ERR_OK);
    }
    void TearDown() override {
        (void)lock_.release();
        MachineTest::TearDown();
    }
    OperationLock lock_;
};

TEST_F(KRTManagerTest, VerifyAllStepsOncePerPackageAndStopsWhenAsked) {
    RecordingMonitor goOn(0);
    KRTResultList results;
    EXPECT_EQ(KRTManager(lock_).Verify(nullptr, results, &goOn, true), KRT_ERR_OK);
    EXPECT_EQ(goOn.calls,
              (std::vector<std::string>{"begin 1:10", "steps 3", "step 1", "step 1", "step 1"}));
    EXPECT_EQ(results.count(), 0);

    RecordingMonitor refuse(2);
    EXPECT_EQ(KRTManager(lock_).Verify(nullptr, results, &refuse, true), KRT_ERR_CANCELLED);
    EXPECT_EQ(refuse.calls,
              (std::vector<std::string>{"begin 1:10", "steps 3", "step 1", "step 1"}));
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(results.get(0)->code, KRT_ERR_CANCELLED);
    EXPECT_EQ(results.get(0)->name.length(), 0);
}

}  // namespace

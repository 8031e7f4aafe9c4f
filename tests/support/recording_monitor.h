// Test support: a progress monitor that records every call and can ask to stop.
// Thread safety: for test bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "krtlib/progress_monitor.h"

namespace test_support {

// Records its calls as "begin 10,5", "steps 3", "step 1" and "next", and answers false to
// the nth call that can stop an operation (0: never). Which calls count: step only, or,
// with Counting::StepsAndPhases, step and nextPhase alike.
class RecordingMonitor : public ProgressMonitor {
  public:
    enum class Counting { Steps, StepsAndPhases };

    explicit RecordingMonitor(int refuse, Counting counting = Counting::Steps)
        : refuse_(refuse), counting_(counting) {}
    bool beginPhases(const int32_t* weights, int count) override {
        std::string call = "begin";
        for (int i = 0; i < count; ++i)
            call += (i == 0 ? " " : ",") + std::to_string(weights[i]);
        calls.push_back(call);
        return true;
    }
    bool setAllPhaseSteps(const int32_t*, int) override { return true; }
    bool setPhaseSteps(int32_t n) override {
        calls.push_back("steps " + std::to_string(n));
        return true;
    }
    bool step(int32_t n) override {
        calls.push_back("step " + std::to_string(n));
        return ++answers_ != refuse_;
    }
    bool nextPhase() override {
        calls.push_back("next");
        return counting_ == Counting::Steps || ++answers_ != refuse_;
    }
    void reset() override {}

    std::vector<std::string> calls;

  private:
    int refuse_;
    Counting counting_;
    int answers_ = 0;
};

}  // namespace test_support

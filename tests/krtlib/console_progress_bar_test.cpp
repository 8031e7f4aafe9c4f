#include "krtlib/console_progress_bar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

std::string show(const std::vector<int32_t>& values) {
    std::string out;
    for (int32_t value : values) {
        out += (out.empty() ? "" : ",") + std::to_string(value);
    }
    return "{" + out + "}";
}

TEST(NormaliseWeights, Table) {
    static const struct {
        std::vector<int32_t> weights;
        std::vector<int32_t> expected;
    } cases[] = {
        // The phase weights of install, remove and smart remove.
        {{2, 50, 5, 10, 10, 50, 5, 5}, {1, 37, 4, 7, 7, 37, 4, 4}},
        {{10, 5, 50, 5}, {14, 7, 72, 7}},
        {{2, 20, 20, 2, 10, 5, 50, 5}, {2, 18, 18, 2, 9, 4, 44, 4}},
        // Already summing to 100: untouched, even where scaling would move nothing.
        {{30, 70}, {30, 70}},
        {{100}, {100}},
        {{0, 100, 0}, {0, 100, 0}},
        {{3}, {100}},
        {{1, 2}, {33, 67}},
        // Two thirds of rounding error add up to a carried point.
        {{1, 1, 1}, {33, 34, 33}},
        // Exact halves round upward; the negative remainders they leave are never carried.
        {{1, 1, 1, 1, 1, 1, 1, 1}, {13, 13, 13, 13, 13, 13, 13, 13}},
        // Nothing to scale by.
        {{0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normaliseWeights(c.weights.data(), static_cast<int>(c.weights.size())),
                  c.expected)
            << show(c.weights);
    }
}

TEST(NormaliseWeights, NoWeightsGiveNothing) {
    const int32_t one = 5;
    EXPECT_TRUE(normaliseWeights(nullptr, 3).empty());
    EXPECT_TRUE(normaliseWeights(&one, 0).empty());
}

// A file for a bar to draw into, read back through a handle of its own so that only
// what the bar has flushed is seen.
class BarOutput {
  public:
    BarOutput() {
        static int serial = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("vxqkrt_bar_" + std::to_string(std::random_device{}()) + "_" +
                 std::to_string(++serial) + ".txt");
        file_ = std::fopen(path_.string().c_str(), "wb");
    }
    ~BarOutput() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    BarOutput(const BarOutput&) = delete;
    BarOutput& operator=(const BarOutput&) = delete;

    std::FILE* file() const { return file_; }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

const std::string kScale = "0% |----|----|----|----|----|----|----|----|----|----| 100%\n   >";
const std::string kArrow = "\b->";

int countOf(const std::string& text, const std::string& piece) {
    int count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

TEST(ConsoleProgressBar, ScaleOnConstructionAndLineEndOnDestruction) {
    BarOutput output;
    ASSERT_NE(output.file(), nullptr);
    {
        ConsoleProgressBar bar(output.file());
        EXPECT_EQ(output.text(), kScale);
    }
    EXPECT_EQ(output.text(), kScale + "\n");
}

// The expected bytes come from a separate model of the bar in Python (exact fractions,
// normalised weights 1,37,4,7,7,37,4,4), checked by hand against the percentages noted
// beside each call: the cursor moves 2 percent per "\b->" while the target is more than
// 1 ahead, and "\b=" follows every drawing once it stands at 100. Each call's bytes must
// be on the file (flushed) when the call returns.
TEST(ConsoleProgressBar, InstallRunBytes) {
    enum Call { kNextPhase, kSetPhaseSteps, kStep };
    static const struct {
        Call call;
        int32_t n;
        const char* bytes;  // what the call draws
    } script[] = {
        {kNextPhase, 0, ""},                         // phase 1 starts at 1%
        {kSetPhaseSteps, 3, ""},                     // 1%
        {kStep, 1, "\b->\b->\b->\b->\b->\b->"},      // 1 + 37/3 = 13.3 -> 13: cursor at 12
        {kStep, 1, "\b->\b->\b->\b->\b->\b->\b->"},  // 25.7 -> 26
        {kStep, 1, "\b->\b->\b->\b->\b->\b->"},      // 38
        {kNextPhase, 0, ""},                         // phase 2 at 38%, one step
        {kSetPhaseSteps, 0, "\b->\b->"},             // no steps: its whole weight, 42
        {kNextPhase, 0, ""},                         // phase 3 at 42%
        {kSetPhaseSteps, 2, ""},                     // 42
        {kStep, 1, "\b->\b->"},                      // 42 + 3.5 -> 46, half upward
        {kNextPhase, 0, "\b->"},                     // phase 4 at 49: cursor at 48
        {kNextPhase, 0, "\b->\b->\b->\b->"},         // phase 5 at 56
        {kSetPhaseSteps, 4, ""},                     // 56
        {kStep, 9,                                   // 56 + 9/4 * 37 = 139: stops at 100
         "\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->\b->"
         "\b="},
        {kNextPhase, 0, "\b="},  // phase 6 at 93, already drawn past: "=" again
        {kNextPhase, 0, "\b="},  // phase 7
        {kNextPhase, 0, "\b="},  // the last phase ends: 100
        {kNextPhase, 0, "\b="},  // and beyond it
    };
    const int32_t weights[] = {2, 50, 5, 10, 10, 50, 5, 5};
    BarOutput output;
    ASSERT_NE(output.file(), nullptr);
    std::string expected = kScale;
    {
        ConsoleProgressBar bar(output.file());
        ASSERT_TRUE(bar.beginPhases(weights, 8));
        ASSERT_EQ(output.text(), expected);
        for (std::size_t i = 0; i < std::size(script); ++i) {
            const auto& s = script[i];
            const bool goOn = s.call == kNextPhase       ? bar.nextPhase()
                              : s.call == kSetPhaseSteps ? bar.setPhaseSteps(s.n)
                                                         : bar.step(s.n);
            EXPECT_TRUE(goOn) << "call " << i;
            expected += s.bytes;
            ASSERT_EQ(output.text(), expected) << "call " << i;
        }
    }
    EXPECT_EQ(output.text(), expected + "\n");
}

TEST(ConsoleProgressBar, NeverDrawsPastTheEnd) {
    static const struct {
        const char* name;
        std::vector<int32_t> weights;  // empty: beginPhases is not called
        int32_t steps;                 // passed to setPhaseSteps in every phase
        int32_t perStep;               // passed to step once in every phase
    } cases[] = {
        {"install weights, overshooting steps", {2, 50, 5, 10, 10, 50, 5, 5}, 2, 50},
        {"one phase, huge step", {1}, 1, 2147483647},
        {"negative steps", {50, 50}, 3, -7},
        {"no phases declared", {}, 4, 3},
        {"weights summing to zero", {0, 0}, 1, 1},
    };
    for (const auto& c : cases) {
        BarOutput output;
        ASSERT_NE(output.file(), nullptr);
        {
            ConsoleProgressBar bar(output.file());
            if (!c.weights.empty()) {
                EXPECT_TRUE(bar.beginPhases(c.weights.data(), static_cast<int>(c.weights.size())));
            }
            for (std::size_t phase = 0; phase < c.weights.size() + 2; ++phase) {
                EXPECT_TRUE(bar.setPhaseSteps(c.steps));
                EXPECT_TRUE(bar.step(c.perStep));
                EXPECT_TRUE(bar.step(c.perStep));
                EXPECT_TRUE(bar.nextPhase());
            }
        }
        const std::string text = output.text();
        EXPECT_EQ(countOf(text, kArrow), 50) << c.name;
        ASSERT_GE(text.size(), 3u) << c.name;
        EXPECT_EQ(text.substr(text.size() - 3), "\b=\n") << c.name;
        // Once at the end the cursor is only ever redrawn as "=".
        const std::size_t firstEnd = text.find("\b=");
        EXPECT_EQ(text.find(kArrow, firstEnd), std::string::npos) << c.name;
    }
}

TEST(ConsoleProgressBar, WithoutPhasesOnlyTheEndIsDrawn) {
    BarOutput output;
    ASSERT_NE(output.file(), nullptr);
    {
        ConsoleProgressBar bar(output.file());
        EXPECT_TRUE(bar.setPhaseSteps(4));
        EXPECT_TRUE(bar.step(3));
        EXPECT_EQ(output.text(), kScale);
        EXPECT_TRUE(bar.nextPhase());
    }
    std::string expected = kScale;
    for (int i = 0; i < 50; ++i) {
        expected += kArrow;
    }
    EXPECT_EQ(output.text(), expected + "\b=\n");
}

TEST(ConsoleProgressBar, StepCountsAloneBecomeTheWeights) {
    const int32_t steps[] = {1, 3};  // weights 25 and 75
    BarOutput output;
    ASSERT_NE(output.file(), nullptr);
    ConsoleProgressBar bar(output.file());
    EXPECT_TRUE(bar.setAllPhaseSteps(steps, 2));
    EXPECT_TRUE(bar.step(1));  // 25%: cursor to 24
    EXPECT_EQ(countOf(output.text(), kArrow), 12);
    EXPECT_TRUE(bar.nextPhase());
    EXPECT_TRUE(bar.step(2));  // 25 + 2/3 * 75 = 75
    EXPECT_EQ(countOf(output.text(), kArrow), 37);
}

TEST(ConsoleProgressBar, StepCountsKeepGivenWeights) {
    const int32_t weights[] = {50, 50};
    const int32_t steps[] = {4, 4};
    BarOutput output;
    ASSERT_NE(output.file(), nullptr);
    ConsoleProgressBar bar(output.file());
    EXPECT_TRUE(bar.beginPhases(weights, 2));
    EXPECT_TRUE(bar.setAllPhaseSteps(steps, 2));
    EXPECT_TRUE(bar.step(1));  // 1/4 of 50: 12.5 -> 13, cursor to 12
    EXPECT_EQ(countOf(output.text(), kArrow), 6);
}

TEST(ConsoleProgressBar, RefusesMissingArrays) {
    const int32_t values[] = {10, 20};
    BarOutput output;
    ASSERT_NE(output.file(), nullptr);
    ConsoleProgressBar bar(output.file());
    EXPECT_FALSE(bar.beginPhases(nullptr, 2));
    EXPECT_FALSE(bar.beginPhases(values, 0));
    EXPECT_FALSE(bar.setAllPhaseSteps(nullptr, 2));
    EXPECT_FALSE(bar.setAllPhaseSteps(values, -1));
    // Nothing was taken: with no phases a step still draws nothing.
    EXPECT_TRUE(bar.step(1));
    EXPECT_EQ(output.text(), kScale);
}

TEST(ConsoleProgressBar, ResetStartsTheCursorAgain) {
    const int32_t weights[] = {100};
    BarOutput output;
    ASSERT_NE(output.file(), nullptr);
    ConsoleProgressBar bar(output.file());
    EXPECT_TRUE(bar.beginPhases(weights, 1));
    EXPECT_TRUE(bar.nextPhase());
    bar.reset();
    EXPECT_TRUE(bar.beginPhases(weights, 1));
    EXPECT_TRUE(bar.setPhaseSteps(2));
    EXPECT_TRUE(bar.step(1));  // 50% drawn afresh after the first 100
    EXPECT_EQ(countOf(output.text(), kArrow), 75);
}

}  // namespace

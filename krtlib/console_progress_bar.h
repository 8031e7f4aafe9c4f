// ConsoleProgressBar: the progress monitor of console runs, drawn as a text bar.
//
// Construction writes a scale line from 0% to 100% and a cursor line below it; progress
// moves the cursor along in steps of 2 percent, and the bar closes with "=" at 100%.
// Destruction ends the line. The bar never asks an operation to stop. Phase weights are
// normalised to a sum of 100 so that the bar reaches its end when the last phase does.
// Thread safety: none; the bar serves one operation at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "krtlib/progress_monitor.h"

// Scales `count` weights to sum to `target` (normally 100). Weights that already sum to
// `target` come back unchanged. Otherwise each weight becomes the nearest integer to its
// exact share (halves upward) and the rounding errors run on: whenever their rounded
// total is positive it is added to the current weight and the count starts afresh, so
// the result may exceed `target` by a little but never loses a phase to rounding.
// Success: the scaled weights. A null array or a count below 1: an empty vector. Weights
// whose sum is not positive cannot be scaled and come back unchanged.
std::vector<int32_t> normaliseWeights(const int32_t* weights, int count, int32_t target = 100);

class ConsoleProgressBar : public ProgressMonitor {
  public:
    // Draws the scale and the cursor on `out` (not owned; null draws nothing) and
    // flushes it.
    explicit ConsoleProgressBar(std::FILE* out = stdout);
    // Ends the cursor line.
    ~ConsoleProgressBar() override;

    // Copies and normalises the weights and gives every phase one step. True; false with
    // nothing changed when `weights` is null or `count` is below 1.
    bool beginPhases(const int32_t* weights, int count) override;
    // Copies the step counts; while no weights are set, the normalised step counts
    // become the weights too. True; false with nothing changed for a null array or a
    // count below 1.
    bool setAllPhaseSteps(const int32_t* steps, int count) override;
    // Sets the step count of the current phase (ignored past the last phase) and
    // redraws. Always true.
    bool setPhaseSteps(int32_t n) override;
    // Adds `n` done steps and draws the cursor to the overall percentage: the weights of
    // the earlier phases plus the done share of the current one (its whole weight when it
    // has no steps). Always true.
    bool step(int32_t n) override;
    // Ends the current phase: on the last phase draws the bar to 100%, otherwise moves to
    // the next phase and redraws. Always true.
    bool nextPhase() override;
    // Forgets weights, steps, the phase and the drawn position; writes nothing.
    void reset() override;

  private:
    int phaseCount() const { return static_cast<int>(weights_.size()); }
    int64_t percentDone() const;
    void drawTo(int64_t percent);
    void write(const char* bytes);

    std::FILE* out_;
    std::vector<int32_t> weights_;
    std::vector<int32_t> steps_;  // step count per phase; may be shorter than weights_
    int phase_ = 0;
    int32_t done_ = 0;  // steps done in the current phase
    int drawn_ = 0;     // percent drawn so far, 0 to 100 in steps of 2
};

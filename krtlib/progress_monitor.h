// ProgressMonitor: how a long package operation reports its progress and learns that it
// should stop.
//
// The caller creates a monitor, passes it (or null) to an operation and destroys it
// afterwards. An operation declares its phases and their weights, then reports steps
// and phase ends; a false answer from step() or nextPhase() asks it to stop. A null
// monitor reports nothing and never asks to stop. Further hooks of earlier monitors are
// left out here: nothing in the system calls them.
// Thread safety: none; a monitor is used by one operation at a time.
#pragma once

#include <cstdint>

#include "common/object.h"

class ProgressMonitor : public Object {
  public:
    ProgressMonitor() = default;
    ProgressMonitor(const ProgressMonitor&) = delete;
    ProgressMonitor& operator=(const ProgressMonitor&) = delete;
    ~ProgressMonitor() override = default;

    // Declares `count` phases whose shares of the whole are `weights`. True when taken;
    // false, with nothing changed, when `weights` is null or `count` is below 1.
    virtual bool beginPhases(const int32_t* weights, int count) = 0;
    // Sets the step count of every phase at once. True when taken; false, with nothing
    // changed, when `steps` is null or `count` is below 1.
    virtual bool setAllPhaseSteps(const int32_t* steps, int count) = 0;
    // Sets the step count of the current phase. True to go on, false to ask to stop.
    virtual bool setPhaseSteps(int32_t n) = 0;
    // Records `n` more steps of the current phase as done. True to go on, false to ask
    // the operation to stop.
    virtual bool step(int32_t n) = 0;
    // Ends the current phase. True to go on, false to ask the operation to stop.
    virtual bool nextPhase() = 0;
    // Forgets all progress state.
    virtual void reset() = 0;
};

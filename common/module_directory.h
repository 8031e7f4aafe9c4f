// ModuleDirectory: the directory of the running executable in Windows form, ending
// with its backslash (the executable's full path cut after its last backslash).
//
// Thread safety: may be called from any thread.
#pragma once

#include "common/narrow_string.h"
#include "common/wide_string.h"

class ModuleDirectory {
  public:
    // The directory as wide text; empty when the path holds no backslash or memory runs
    // out.
    [[nodiscard]] static WideString wide();
    // The same converted to the ANSI code page.
    [[nodiscard]] static NarrowString narrow();
};

// checkStep and checkPhase: the stop checks that package operations run between pieces
// of work.
//
// Each reports progress to the monitor and, when the monitor asks to stop, raises the
// KRT_ERR_CANCELLED record so that the caller sees why the operation ended early.
// Thread safety: as the monitor and the list passed in.
#pragma once

#include "krtlib/krt_result.h"
#include "krtlib/progress_monitor.h"

// Reports one more step of the current phase. True to go on (also for a null monitor,
// which is not asked anything). False when the monitor asks to stop: one record
// (KRT_ERR_CANCELLED, -, -, -, -, 0) has then been appended to `results`.
[[nodiscard]] bool checkStep(ProgressMonitor* monitor, KRTResultList& results);
// Reports the end of the current phase; answers as checkStep.
[[nodiscard]] bool checkPhase(ProgressMonitor* monitor, KRTResultList& results);

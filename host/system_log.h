// The host's system log, which keeps a copy of every event the system reports.
// Thread safety: may be called from any thread.
#pragma once

#include <string_view>

namespace host {

enum class SystemLogLevel { Error, Warning, Information };

// Writes one line to the system log. Failures are silent: the copy is lost.
void writeSystemLog(SystemLogLevel level, std::string_view line);

}  // namespace host

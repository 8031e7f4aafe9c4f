// The system log through syslog(3), facility daemon.
#include <syslog.h>

#include "host/system_log.h"

namespace host {

void writeSystemLog(SystemLogLevel level, std::string_view line) {
    int priority = LOG_INFO;
    if (level == SystemLogLevel::Error) {
        priority = LOG_ERR;
    } else if (level == SystemLogLevel::Warning) {
        priority = LOG_WARNING;
    }
    ::syslog(LOG_DAEMON | priority, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace host

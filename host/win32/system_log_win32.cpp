// The system log of Windows is the Application event log; the copies are filed under
// the source "vxqkrtd".
#include <windows.h>

#include "host/system_log.h"
#include "host/win32/win32_text.h"

namespace host {

void writeSystemLog(SystemLogLevel level, std::string_view line) {
    static const HANDLE source = RegisterEventSourceW(nullptr, L"vxqkrtd");
    if (source == nullptr)
        return;
    WORD type = EVENTLOG_INFORMATION_TYPE;
    if (level == SystemLogLevel::Error)
        type = EVENTLOG_ERROR_TYPE;
    else if (level == SystemLogLevel::Warning)
        type = EVENTLOG_WARNING_TYPE;
    const std::wstring text = win32::widen(line);
    const wchar_t* strings[] = {text.c_str()};
    (void)ReportEventW(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
}

}  // namespace host

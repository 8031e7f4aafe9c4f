// Windows' own event log behind common/event_log.h: the source's registry values, and
// events that the event viewer renders from the source's message file.
#include <windows.h>

#include "common/event_log.h"
#include "common/lower_case.h"
#include "host/win32/win32_text.h"

namespace {

using host::win32::widen;

constexpr std::string_view kLogs[] = {"Application", "Security", "System"};

}  // namespace

bool registerEventSource(std::string_view log, std::string_view source,
                         std::string_view messageFile) {
    bool known = false;
    for (std::string_view name : kLogs)
        known = known || equalIgnoringCase(name, log);
    if (!known || source.empty())
        return false;
    const std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + widen(log) + L"\\" + widen(source);
    const DWORD types = 7;
    const std::wstring file = widen(messageFile);
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", REG_DWORD, &types,
                           sizeof(types)) == ERROR_SUCCESS &&
           RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", REG_EXPAND_SZ,
                           file.c_str(), static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t))) ==
               ERROR_SUCCESS;
}

// The text comes from the message file by the event's identifier; it is passed along
// too, for viewers that cannot read the file.
bool writeEvent(std::string_view /*log*/, std::string_view source, uint16_t type, uint32_t id,
                std::string_view text) {
    const HANDLE handle = RegisterEventSourceW(nullptr, widen(source).c_str());
    if (handle == nullptr)
        return false;
    const std::wstring wide = widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    const bool written = ReportEventW(handle, type, 0, id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(handle);
    return written;
}

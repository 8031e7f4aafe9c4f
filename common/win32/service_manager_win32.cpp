// The service records and controls of Windows' own service control manager, behind
// common/service_manager.h. The environment a service runs with is the registry value
// Environment of its key, which the manager gives the service's process.
#include <windows.h>

#include <memory>

#include "common/service_manager.h"
#include "host/system.h"
#include "host/win32/win32_text.h"

namespace {

using host::win32::narrow;
using host::win32::widen;

constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";

// The variables a service takes from its installer: the machine it belongs to and its
// language. Windows gives every service its own WINDIR, TMP and PATH.
bool inherited(const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    return (name.compare(0, 7, "VXQKRT_") == 0 && name != kServiceVariable) || name == "LANG" ||
           name == "LC_ALL" || name == "LC_MESSAGES";
}

struct HandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, HandleCloser>;

ServiceHandle openManager(DWORD access) {
    return ServiceHandle(OpenSCManagerW(nullptr, nullptr, access));
}

// Opens service `name`; `error` receives the manager's answer when it fails.
ServiceHandle openService(std::string_view name, DWORD access, int& error) {
    ServiceHandle manager = openManager(SC_MANAGER_CONNECT);
    if (!manager) {
        error = static_cast<int>(GetLastError());
        return nullptr;
    }
    ServiceHandle service(OpenServiceW(manager.get(), widen(name).c_str(), access));
    error = service ? 0 : static_cast<int>(GetLastError());
    return service;
}

// A list of texts as the manager and the registry keep it: each ends with a null, and
// one more null ends the list.
std::wstring multiText(const std::vector<std::string>& items) {
    std::wstring text;
    for (const std::string& item : items) {
        text += widen(item);
        text += L'\0';
    }
    text += L'\0';
    return text;
}

std::vector<std::string> splitMultiText(const wchar_t* text) {
    std::vector<std::string> items;
    for (; text != nullptr && *text != L'\0'; text += wcslen(text) + 1)
        items.push_back(narrow(text));
    return items;
}

bool writeEnvironment(std::string_view name, const std::vector<std::string>& environment) {
    const std::wstring key = kServicesKey + widen(name);
    const std::wstring value = multiText(environment);
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", REG_MULTI_SZ,
                           value.data(),
                           static_cast<DWORD>(value.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::vector<std::string> readEnvironment(std::string_view name) {
    const std::wstring key = kServicesKey + widen(name);
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr,
                     nullptr, &size) != ERROR_SUCCESS)
        return {};
    std::wstring value(size / sizeof(wchar_t) + 2, L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr,
                     value.data(), &size) != ERROR_SUCCESS)
        return {};
    return splitMultiText(value.c_str());
}

uint64_t creationTime(DWORD pid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    return known ? (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime
                 : 0;
}

}  // namespace

int ServiceManager::open() {
    return openManager(SC_MANAGER_CONNECT) ? 0 : kErrorAccessDenied;
}

int ServiceManager::create(std::string_view name, const ServiceConfig& config) const {
    if (!isValidServiceName(name))
        return kErrorInvalidName;
    ServiceHandle manager = openManager(SC_MANAGER_CREATE_SERVICE);
    if (!manager)
        return static_cast<int>(GetLastError());
    const std::wstring dependencies = multiText(config.dependencies);
    ServiceHandle service(CreateServiceW(
        manager.get(), widen(name).c_str(), widen(config.displayName).c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, config.startType, SERVICE_ERROR_NORMAL,
        widen(config.imagePath).c_str(), nullptr, nullptr, dependencies.c_str(), nullptr, nullptr));
    if (!service)
        return static_cast<int>(GetLastError());
    std::vector<std::string> environment;
    for (const std::string& entry : host::environmentBlock()) {
        if (inherited(entry))
            environment.push_back(entry);
    }
    if (!writeEnvironment(name, environment)) {
        DeleteService(service.get());
        return kErrorRegistryWrite;
    }
    return 0;
}

bool ServiceManager::exists(std::string_view name) const {
    int error = 0;
    return openService(name, SERVICE_QUERY_STATUS, error) != nullptr;
}

int ServiceManager::find(std::string_view name, ServiceRecord& record) const {
    int error = 0;
    ServiceHandle service = openService(name, SERVICE_QUERY_CONFIG, error);
    if (!service)
        return error;
    DWORD size = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::vector<char> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (size == 0 || !QueryServiceConfigW(service.get(), config, size, &size))
        return static_cast<int>(GetLastError());
    ServiceRecord found;
    found.name = std::string(name);
    found.config.displayName = narrow(config->lpDisplayName ? config->lpDisplayName : L"");
    found.config.imagePath = narrow(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
    found.config.startType = config->dwStartType;
    found.config.dependencies = splitMultiText(config->lpDependencies);
    found.environment = readEnvironment(name);
    record = std::move(found);
    return 0;
}

std::vector<std::string> ServiceManager::list() const {
    std::vector<std::string> names;
    ServiceHandle manager = openManager(SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager)
        return names;
    DWORD needed = 0;
    DWORD count = 0;
    DWORD resume = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const BOOL done = EnumServicesStatusExW(
            manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
            reinterpret_cast<BYTE*>(buffer.data()), static_cast<DWORD>(buffer.size()), &needed,
            &count, &resume, nullptr);
        const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i)
            names.push_back(narrow(entries[i].lpServiceName));
        if (done || GetLastError() != ERROR_MORE_DATA)
            return names;
        if (needed > buffer.size())
            buffer.resize(needed);
    }
}

int ServiceManager::status(std::string_view name, ServiceStatus& status) const {
    int error = 0;
    ServiceHandle service = openService(name, SERVICE_QUERY_STATUS, error);
    if (!service)
        return error;
    SERVICE_STATUS_PROCESS info{};
    DWORD size = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info),
                              sizeof(info), &size))
        return static_cast<int>(GetLastError());
    ServiceStatus found;
    found.state = info.dwCurrentState;
    found.controlsAccepted = info.dwControlsAccepted;
    found.exitCode = info.dwWin32ExitCode;
    found.serviceExitCode = info.dwServiceSpecificExitCode;
    found.checkpoint = info.dwCheckPoint;
    found.waitHint = info.dwWaitHint;
    if (info.dwProcessId != 0)
        found.process = {static_cast<int>(info.dwProcessId), creationTime(info.dwProcessId)};
    status = found;
    return 0;
}

int ServiceManager::start(std::string_view name) const {
    int error = 0;
    ServiceHandle service = openService(name, SERVICE_START, error);
    if (!service)
        return error;
    return StartServiceW(service.get(), 0, nullptr) ? 0 : static_cast<int>(GetLastError());
}

int ServiceManager::stop(std::string_view name) const {
    int error = 0;
    ServiceHandle service = openService(name, SERVICE_STOP, error);
    if (!service)
        return error;
    SERVICE_STATUS status{};
    return ControlService(service.get(), SERVICE_CONTROL_STOP, &status)
               ? 0
               : static_cast<int>(GetLastError());
}

// Windows would delete a running service once it stops; the record goes only when the
// service is stopped, as the caller stops it first.
int ServiceManager::remove(std::string_view name) const {
    ServiceStatus current;
    if (const int error = status(name, current); error != 0)
        return error;
    if (current.state != kServiceStopped)
        return kErrorServiceAlreadyRunning;
    int error = 0;
    ServiceHandle service = openService(name, DELETE, error);
    if (!service)
        return error;
    return DeleteService(service.get()) ? 0 : static_cast<int>(GetLastError());
}

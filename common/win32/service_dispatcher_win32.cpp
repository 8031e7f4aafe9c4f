// The service's side of Windows' service control manager, behind
// common/service_dispatcher.h: the control dispatcher, the control handler and the
// status reports.
#include <windows.h>

#include <mutex>
#include <string>

#include "common/lower_case.h"
#include "common/service_dispatcher.h"
#include "host/win32/win32_text.h"

namespace {

struct Dispatcher {
    std::mutex mutex;
    std::string name;
    const std::function<void()>* serviceMain = nullptr;
    bool running = false;  // inside the service main
    ControlHandler handler;
    SERVICE_STATUS_HANDLE status = nullptr;
};

Dispatcher& dispatcher() {
    static Dispatcher instance;
    return instance;
}

DWORD WINAPI handleControl(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
    if (control == SERVICE_CONTROL_INTERROGATE)
        return NO_ERROR;
    if (control != SERVICE_CONTROL_STOP)
        return ERROR_CALL_NOT_IMPLEMENTED;
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        handler = dispatcher().handler;
    }
    if (handler)
        handler(kControlStop);
    return NO_ERROR;
}

void WINAPI serviceMainEntry(DWORD /*argc*/, LPWSTR* /*argv*/) {
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        dispatcher().running = true;
    }
    (*dispatcher().serviceMain)();
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    dispatcher().running = false;
}

}  // namespace

int runServiceDispatcher(std::string_view serviceName, const std::function<void()>& serviceMain) {
    std::wstring name = host::win32::widen(serviceName);
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        dispatcher().name = std::string(serviceName);
        dispatcher().serviceMain = &serviceMain;
    }
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMainEntry}, {nullptr, nullptr}};
    // Fails at once when the manager did not start this process.
    const bool ran = StartServiceCtrlDispatcherW(table);
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    dispatcher().serviceMain = nullptr;
    dispatcher().handler = nullptr;
    dispatcher().status = nullptr;
    return ran ? 1 : 0;
}

int registerControlHandler(std::string_view serviceName, ControlHandler handler,
                           ServiceStatusHandle& handle) {
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    if (!dispatcher().running || !equalIgnoringCase(serviceName, dispatcher().name))
        return kErrorNotConnected;
    const std::wstring name = host::win32::widen(serviceName);
    SERVICE_STATUS_HANDLE status =
        RegisterServiceCtrlHandlerExW(name.c_str(), handleControl, nullptr);
    if (status == nullptr)
        return static_cast<int>(GetLastError());
    dispatcher().handler = std::move(handler);
    dispatcher().status = status;
    handle = ServiceStatusHandle(std::string(serviceName));
    return 0;
}

int reportServiceStatus(const ServiceStatusHandle& handle, ServiceStatus status) {
    SERVICE_STATUS_HANDLE target = nullptr;
    {
        std::lock_guard<std::mutex> lock(dispatcher().mutex);
        target = dispatcher().status;
    }
    if (handle.name().empty() || target == nullptr)
        return kErrorNotConnected;
    SERVICE_STATUS report{};
    report.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    report.dwCurrentState = status.state;
    report.dwControlsAccepted = status.controlsAccepted;
    report.dwWin32ExitCode = status.exitCode;
    report.dwServiceSpecificExitCode = status.serviceExitCode;
    report.dwCheckPoint = status.checkpoint;
    report.dwWaitHint = status.waitHint;
    return SetServiceStatus(target, &report) ? 0 : static_cast<int>(GetLastError());
}

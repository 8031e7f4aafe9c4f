// The service control manager of the emulated machine: the service records in the
// system registry, and starting, stopping and deleting services.
//
// A record is the registry section SYSTEM\CurrentControlSet\Services\<name> of
// system32\config\system.ini in the Windows directory, with the values
//   Name             the service's name as created (registry sections keep no case)
//   DisplayName      the name shown to people
//   ImagePath        the command line of the program, its path in double quotes
//   Start            the start type (2 automatic, 3 on demand, 4 disabled)
//   DependOnService  the services and groups ("+" in front) it depends on
//   Environment      "NAME=value" entries: the VXQKRT_* variables (VXQKRT_ROOT always,
//                    as the root in use), WINDIR, TMP, PATH, LANG, LC_ALL and
//                    LC_MESSAGES of the process that created the record
// Lists are written as items separated by ";", with "%", ";", blanks and control
// characters inside an item written as "%" and two hex digits.
//
// Starting a service runs ImagePath detached (host/process.h) with the recorded
// environment plus VXQKRT_SCM_SERVICE=<name>, so the service runs in the same emulated
// machine and in the same language as the installer; the service then reports its status
// itself (service_dispatcher.h, service_status.h). Service names compare ignoring case.
//
// Every function answers 0 or a system error code of service_status.h.
// Thread safety: a ServiceManager may be used from any thread once opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/service_status.h"

struct ServiceConfig {
    std::string displayName;
    std::string imagePath;
    uint32_t startType = kStartAutomatic;
    std::vector<std::string> dependencies;
};

struct ServiceRecord {
    std::string name;  // as created
    ServiceConfig config;
    std::vector<std::string> environment;
};

class ServiceManager {
  public:
    // Makes the manager's store ready: the directory of the status files exists
    // afterwards. 0, or kErrorAccessDenied when it cannot be made.
    [[nodiscard]] int open();

    // Records a new service with the environment of the calling process.
    // kErrorInvalidName, kErrorServiceExists, kErrorRegistryWrite (nothing recorded).
    [[nodiscard]] int create(std::string_view name, const ServiceConfig& config) const;
    // True when a record of `name` exists.
    [[nodiscard]] bool exists(std::string_view name) const;
    // The record of `name`; kErrorServiceMissing when there is none.
    [[nodiscard]] int find(std::string_view name, ServiceRecord& record) const;
    // The names of all recorded services, as created, in the order of the registry.
    [[nodiscard]] std::vector<std::string> list() const;

    // The current status (service_status.h: readServiceStatus). kErrorServiceMissing.
    [[nodiscard]] int status(std::string_view name, ServiceStatus& status) const;
    // Starts the service's program and records it as start pending; returns once the
    // program runs. kErrorServiceMissing, kErrorServiceDisabled,
    // kErrorServiceAlreadyRunning when it is not stopped, or for a program that cannot
    // be started kErrorFileNotFound, kErrorAccessDenied, kErrorBadProgramFormat,
    // kErrorNotEnoughMemory or kErrorProcessFailed.
    [[nodiscard]] int start(std::string_view name) const;
    // Sends the stop control. kErrorServiceMissing, kErrorServiceNotActive when it is
    // stopped, kErrorCannotAcceptControl when it does not accept stopping now.
    [[nodiscard]] int stop(std::string_view name) const;
    // Deletes the record and the status files of a stopped service.
    // kErrorServiceMissing, kErrorServiceAlreadyRunning while its process runs (stop it
    // first), kErrorRegistryWrite.
    [[nodiscard]] int remove(std::string_view name) const;

  private:
    std::string registry_;
};

/*
 * Keeps each service as a section of the registry INI file and starts, stops and queries its
 * process through the host layer. open() must come first, because it sets the registry path the
 * other methods use. Operations on an existing service resolve the name with find() and then use
 * the spelling in the record for the status and history. The running state is not in the registry:
 * it is read through readServiceStatus, which start() and the service itself feed.
 */
#include "common/service_manager.h"

#include <cerrno>

#include "common/file_utils.h"
#include "common/ini_file.h"
#include "common/lower_case.h"
#include "common/system_files.h"
#include "common/text_utils.h"
#include "host/file_system.h"
#include "host/paths.h"
#include "host/stop_control.h"
#include "host/system.h"

namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

// The variables a service inherits from its installer besides the VXQKRT_* ones.
constexpr std::string_view kInheritedVariables[] = {"WINDIR", "TMP",    "PATH",
                                                    "LANG",   "LC_ALL", "LC_MESSAGES"};

// The name "Backup" gives the section "SYSTEM\CurrentControlSet\Services\Backup"; list() strips
// the same prefix to get the name back.
std::string sectionOf(std::string_view name) {
    return std::string(kServicesKey) + std::string(name);
}

bool needsEscape(char c) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // pass the <= 0x20 test.
    const auto byte = static_cast<unsigned char>(c);
    return c == '%' || c == ';' || byte <= 0x20 || byte == 0x7F;
}

// Packs a list into one INI value with ";" between items. Escaping ";" and "%" inside items lets
// splitList undo it: "A=1 2" and "B=50%" become "A=1%202;B=50%25".
std::string joinList(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += ';';
        }
        for (char c : items[i]) {
            if (needsEscape(c)) {
                text += '%';
                text += hexEncode(std::string_view(&c, 1));
            } else {
                text += c;
            }
        }
    }
    return text;
}

// Cuts at ";" before decoding, so an escaped ";" stays inside its item. Empty text gives no items,
// and a ";" at the very end adds none.
std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        const size_t end = text.find(';');
        items.push_back(percentDecode(text.substr(0, end)));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return items;
}

// The environment a service created now will run with.
std::vector<std::string> installerEnvironment() {
    // The root in use, also when it is the default, so that the service finds the same
    // machine whatever its own home directory.
    std::vector<std::string> kept = {"VXQKRT_ROOT=" + host::rootDirectory()};
    for (const std::string& entry : host::environmentBlock()) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        // The root was put in above, and kServiceVariable belongs to a single run: an installer
        // that is itself a service must not pass on its own name, as start() adds the right one.
        if (name == "VXQKRT_ROOT" || name == kServiceVariable) {
            continue;
        }
        bool inherited = name.substr(0, 7) == "VXQKRT_";
        for (std::string_view variable : kInheritedVariables) {
            inherited = inherited || name == variable;
        }
        if (inherited) {
            kept.push_back(entry);
        }
    }
    return kept;
}

// Turns the errno value of a failed launch into a service error code; a value without a case of
// its own becomes kErrorProcessFailed.
int startError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case ENOEXEC:
            return kErrorBadProgramFormat;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        default:
            return kErrorProcessFailed;
    }
}

}  // namespace

int ServiceManager::open() {
    registry_ = systemRegistryPath();
    createDirectories(std::u16string_view(systemConfigPath(u"services\\")));
    host::FileStatus status;
    // This check decides the outcome, not the answer of createDirectories, so a directory that was
    // there before is as good as a new one.
    if (host::statFile(std::u16string_view(systemConfigPath(u"services")), status) != 0 ||
        !status.isDirectory()) {
        return kErrorAccessDenied;
    }
    return 0;
}

int ServiceManager::create(std::string_view name, const ServiceConfig& config) const {
    if (!isValidServiceName(name)) {
        return kErrorInvalidName;
    }
    if (exists(name)) {
        return kErrorServiceExists;
    }
    // The environment is captured now, at creation, and stored with the record; start() uses that
    // copy, not the environment of whoever starts the service.
    const std::string section = sectionOf(name);
    const struct {
        const char* key;
        std::string value;
    } values[] = {
        {"Name", std::string(name)},
        {"DisplayName", config.displayName},
        {"Start", std::to_string(config.startType)},
        {"DependOnService", joinList(config.dependencies)},
        {"Environment", joinList(installerEnvironment())},
        // Last: a record counts as existing once it has its program.
        {"ImagePath", config.imagePath},
    };
    for (const auto& value : values) {
        if (!IniWriteString(section.c_str(), value.key, value.value.c_str(), registry_.c_str())) {
            (void)IniWriteString(section.c_str(), nullptr, nullptr, registry_.c_str());
            return kErrorRegistryWrite;
        }
    }
    return 0;
}

bool ServiceManager::exists(std::string_view name) const {
    ServiceRecord record;
    return find(name, record) == 0;
}

// Builds the result in a local record and moves it out at the end, so a failed lookup leaves the
// caller's record untouched. An invalid name counts as a missing service here, while create()
// reports it as invalid.
int ServiceManager::find(std::string_view name, ServiceRecord& record) const {
    if (!isValidServiceName(name)) {
        return kErrorServiceMissing;
    }
    const std::string section = sectionOf(name);
    std::string imagePath;
    IniGetString(section.c_str(), "ImagePath", "", imagePath, registry_.c_str());
    // The program path alone decides whether a service exists, which is why create() writes it
    // last.
    if (imagePath.empty()) {
        return kErrorServiceMissing;
    }
    ServiceRecord found;
    IniGetString(section.c_str(), "Name", "", found.name, registry_.c_str());
    // The stored name supplies the spelling only when it matches apart from case: a record holding
    // "Backup" and asked for as "BACKUP" answers "Backup". With a missing or different stored
    // name, the caller's spelling is used.
    if (!equalIgnoringCase(found.name, name)) {
        found.name = std::string(name);
    }
    found.config.imagePath = imagePath;
    IniGetString(section.c_str(), "DisplayName", "", found.config.displayName, registry_.c_str());
    // A record without a Start value reads as started on demand.
    found.config.startType = static_cast<uint32_t>(
        IniGetInt(section.c_str(), "Start", static_cast<int>(kStartOnDemand), registry_.c_str()));
    std::string list;
    IniGetString(section.c_str(), "DependOnService", "", list, registry_.c_str());
    found.config.dependencies = splitList(list);
    IniGetString(section.c_str(), "Environment", "", list, registry_.c_str());
    found.environment = splitList(list);
    record = std::move(found);
    return 0;
}

std::vector<std::string> ServiceManager::list() const {
    std::vector<std::string> sections;
    IniGetList(nullptr, nullptr, "", sections, registry_.c_str());
    std::vector<std::string> names;
    for (const std::string& section : sections) {
        // The size test also skips a section that is the bare prefix, which would leave an empty
        // name.
        if (section.size() <= kServicesKey.size() ||
            !equalIgnoringCase(std::string_view(section).substr(0, kServicesKey.size()),
                               kServicesKey)) {
            continue;
        }
        ServiceRecord record;
        // Going through find() leaves out sections without a program and gives the stored spelling
        // of the name.
        if (find(std::string_view(section).substr(kServicesKey.size()), record) == 0) {
            names.push_back(record.name);
        }
    }
    return names;
}

int ServiceManager::status(std::string_view name, ServiceStatus& status) const {
    ServiceRecord record;
    if (const int rc = find(name, record); rc != 0) {
        return rc;
    }
    status = readServiceStatus(record.name);
    return 0;
}

int ServiceManager::start(std::string_view name) const {
    ServiceRecord record;
    if (const int rc = find(name, record); rc != 0) {
        return rc;
    }
    if (record.config.startType == kStartDisabled) {
        return kErrorServiceDisabled;
    }
    // Any state but stopped refuses, so a service that is still starting is not launched a second
    // time.
    if (readServiceStatus(record.name).state != kServiceStopped) {
        return kErrorServiceAlreadyRunning;
    }
    std::vector<std::string> environment = record.environment;
    // This variable is what runServiceDispatcher compares with its own service name; without it
    // the program would take itself to be started by hand.
    environment.push_back(std::string(kServiceVariable) + "=" + record.name);
    // Each run has a history of its own.
    (void)host::removeFile(std::u16string_view(serviceHistoryPath(record.name)));
    // Recorded before the program runs, so that its own first report comes after this
    // one. A program that then cannot run leaves a process that no longer runs, which
    // reads as stopped.
    const int rc = host::startDetachedProcess(
        record.config.imagePath, environment, [&record](const host::ProcessIdentity& process) {
            ServiceStatus pending;
            pending.state = kServiceStartPending;
            pending.process = process;
            (void)writeServiceStatus(record.name, pending, false);
        });
    // Zero means the program was launched, not that the service is up: the recorded state is start
    // pending until the service reports another.
    return rc == 0 ? 0 : startError(rc);
}

int ServiceManager::stop(std::string_view name) const {
    ServiceRecord record;
    if (const int rc = find(name, record); rc != 0) {
        return rc;
    }
    const ServiceStatus current = readServiceStatus(record.name);
    if (current.state == kServiceStopped) {
        return kErrorServiceNotActive;
    }
    // The service states in its own reports whether it takes stops, so one that has not yet
    // reported kAcceptStop is refused.
    if ((current.controlsAccepted & kAcceptStop) == 0) {
        return kErrorCannotAcceptControl;
    }
    // Only sends the request and does not wait for the service to end; callers follow the progress
    // through status().
    const int rc = host::sendStopControl(current.process);
    // The process can end between reading the status and sending the control; that counts as not
    // active rather than as a denied request.
    if (rc == ESRCH) {
        return kErrorServiceNotActive;
    }
    return rc == 0 ? 0 : kErrorAccessDenied;
}

int ServiceManager::remove(std::string_view name) const {
    ServiceRecord record;
    if (const int rc = find(name, record); rc != 0) {
        return rc;
    }
    // A service must be stopped first, since its process would otherwise go on reporting a status
    // for a record that is gone.
    if (readServiceStatus(record.name).state != kServiceStopped) {
        return kErrorServiceAlreadyRunning;
    }
    // The record goes first, and a failure here keeps the status and history files. Failures to
    // remove those files are ignored, as a service that never ran may have none.
    if (!IniWriteString(sectionOf(record.name).c_str(), nullptr, nullptr, registry_.c_str())) {
        return kErrorRegistryWrite;
    }
    (void)host::removeFile(std::u16string_view(serviceStatusPath(record.name)));
    (void)host::removeFile(std::u16string_view(serviceHistoryPath(record.name)));
    return 0;
}

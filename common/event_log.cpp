/*
 * Registers event sources in the emulated registry and appends events to a shared log file. An
 * event is first joined into one TAB-separated record; the host's system log gets that record as
 * it is, while the file gets it with a local time in front and a line feed behind. The file is
 * opened and closed for each event, so no handle or state is kept between calls.
 */
#include "common/event_log.h"

#include <cstdio>
#include <memory>

#include "common/file_stream.h"
#include "common/file_utils.h"
#include "common/ini_file.h"
#include "common/lower_case.h"
#include "common/system_files.h"
#include "host/system.h"
#include "host/system_log.h"

namespace {

constexpr std::string_view kLogs[] = {"Application", "Security", "System"};

std::string currentTime() {
    const host::LocalTime now = host::localTime();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                  now.hour, now.minute, now.second);
    return text;
}

// Strips the whole run of trailing CR and LF characters, so "text\r\n\n" becomes "text" and an
// empty text stays empty.
std::string_view withoutLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// A type other than error or warning, unknown values included, is reported as information.
host::SystemLogLevel levelOf(uint16_t type) {
    if (type == kEventError) {
        return host::SystemLogLevel::Error;
    }
    return type == kEventWarning ? host::SystemLogLevel::Warning
                                 : host::SystemLogLevel::Information;
}

}  // namespace

bool registerEventSource(std::string_view log, std::string_view source,
                         std::string_view messageFile) {
    bool known = false;
    for (std::string_view name : kLogs) {
        known = known || equalIgnoringCase(name, log);
    }
    if (!known || source.empty()) {
        return false;
    }
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + std::string(log) +
                            "\\" + std::string(source);
    const std::string registry = systemRegistryPath();
    // The second value is written only if the first succeeded, so a false result can leave
    // TypesSupported set without EventMessageFile.
    return IniWriteInt(key.c_str(), "TypesSupported", 7, registry.c_str()) &&
           IniWriteString(key.c_str(), "EventMessageFile", std::string(messageFile).c_str(),
                          registry.c_str());
}

bool writeEvent(std::string_view log, std::string_view source, uint16_t type, uint32_t id,
                std::string_view text) {
    char identifier[16];
    std::snprintf(identifier, sizeof identifier, "0x%08X", static_cast<unsigned>(id));
    std::string fields = std::string(log) + '\t' + std::string(source) + '\t' +
                         std::to_string(type) + '\t' + identifier + '\t';
    fields += withoutLineEnd(text);
    // The system log stamps its lines itself.
    host::writeSystemLog(levelOf(type), fields);
    const std::string line = currentTime() + '\t' + fields + '\n';
    std::unique_ptr<FileStream> file =
        openCreating(std::u16string_view(systemConfigPath(u"SysEvent.log")), "ab");
    if (!file) {
        return false;
    }
    const bool written = file->write(line.data(), line.size()) == line.size();
    // The write may only have filled the stream's buffer, so close() decides whether the line
    // reached the file. It stands left of && so that it also runs after a short write.
    return file->close() == 0 && written;
}

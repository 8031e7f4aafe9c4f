#include "common/service_status.h"

#include <cerrno>
#include <charconv>
#include <memory>

#include "common/file_stream.h"
#include "common/file_utils.h"
#include "common/system_files.h"
#include "host/file_replacement.h"
#include "host/file_system.h"
#include "host/text_encoding.h"

namespace {

constexpr size_t kMaxServiceName = 256;

struct Field {
    const char* key;
    uint32_t ServiceStatus::*member;
};

// The order here is the order in the written line; parsing looks keys up by name. A new uint32_t
// member of the status needs an entry here to be written and read.
const Field kFields[] = {
    {"state", &ServiceStatus::state},           {"controls", &ServiceStatus::controlsAccepted},
    {"exit", &ServiceStatus::exitCode},         {"service_exit", &ServiceStatus::serviceExitCode},
    {"checkpoint", &ServiceStatus::checkpoint}, {"wait_hint", &ServiceStatus::waitHint},
};

// Accepts a text only when all of it is one number that fits the type: "12" passes, while "",
// "12x" and, for an unsigned type, "-1" fail.
template <typename Number>
bool readNumber(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

std::u16string serviceFile(std::string_view name, std::u16string_view extension) {
    return systemConfigPath(u"services\\" + host::ansiToWide(name) + std::u16string(extension));
}

// Appends `data` to the file at `path` (created, with its directories, as needed). 0 or
// errno.
int appendToFile(const std::u16string& path, std::string_view data) {
    std::unique_ptr<FileStream> file = openCreating(std::u16string_view(path), "ab");
    if (!file) {
        return EIO;
    }
    const bool written = file->write(data.data(), data.size()) == data.size();
    const int closed = file->close();
    return closed != 0 ? closed : (written ? 0 : EIO);
}

}  // namespace

bool isValidServiceName(std::string_view name) {
    if (name.empty() || name.size() > kMaxServiceName || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        // Without the cast, a signed char from 0x80 up would be negative, count as below 0x20 and
        // rule out names with non-ASCII letters.
        if (c == '\\' || c == '/' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 ||
            c == 0x7F) {
            return false;
        }
    }
    return true;
}

std::string formatServiceStatus(const ServiceStatus& status) {
    std::string line;
    for (const Field& field : kFields) {
        line += field.key;
        line += '=';
        line += std::to_string(status.*field.member);
        line += ' ';
    }
    line += "pid=" + std::to_string(status.process.pid);
    line += " started=" + std::to_string(status.process.started);
    return line;
}

// Fills a local copy and assigns it at the end, so a refused line leaves the caller's status
// untouched. A repeated key takes its last value; an absent one other than state keeps its
// default.
bool parseServiceStatus(std::string_view line, ServiceStatus& status) {
    ServiceStatus parsed;
    bool hasState = false;
    while (!line.empty()) {
        const size_t end = line.find(' ');
        const std::string_view pair = line.substr(0, end);
        // For "state=4 pid=8" the blank is at 7, so 8 characters go and "pid=8" is left; the last
        // pair finds no blank and empties the line.
        line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        bool known = true;
        bool ok = true;
        if (key == "pid") {
            ok = readNumber(value, parsed.process.pid);
        } else if (key == "started") {
            ok = readNumber(value, parsed.process.started);
        } else {
            known = false;
            for (const Field& field : kFields) {
                if (key == field.key) {
                    known = true;
                    ok = readNumber(value, parsed.*field.member);
                }
            }
        }
        if (known && !ok) {
            return false;
        }
        hasState = hasState || key == "state";
    }
    if (!hasState) {
        return false;
    }
    status = parsed;
    return true;
}

std::u16string serviceStatusPath(std::string_view name) {
    return serviceFile(name, u".status");
}

std::u16string serviceHistoryPath(std::string_view name) {
    return serviceFile(name, u".history");
}

int writeServiceStatus(std::string_view name, const ServiceStatus& status, bool appendHistory) {
    const std::string line = formatServiceStatus(status) + "\n";
    const std::u16string path = serviceStatusPath(name);
    // No sync: a status only matters while its process lives, and a reader must never
    // see half of one, which the rename guarantees.
    host::FileReplacement replacement(host::Durability::None);
    int rc = replacement.begin(path, 0666);
    if (rc == ENOENT) {
        createDirectories(std::u16string_view(path));
        rc = replacement.begin(path, 0666);
    }
    if (rc != 0 || replacement.write(line) != 0) {
        return EIO;
    }
    if (rc = replacement.commit(); rc != 0) {
        return rc;
    }
    return appendHistory ? appendToFile(serviceHistoryPath(name), line) : 0;
}

ServiceStatus readServiceStatus(std::string_view name) {
    ServiceStatus status;
    std::unique_ptr<FileStream> file =
        openShared(serviceStatusPath(name), "rb", host::Share::DenyNone, 0);
    std::string line;
    // The line feed is cut off because it would stick to the last number and make it unreadable. A
    // failure at any of these steps answers a new default status, since the local one may already
    // hold a dead process's values.
    if (!file || !file->readLine(line) ||
        !parseServiceStatus(line.substr(0, line.find('\n')), status) ||
        !host::processRunning(status.process)) {
        return ServiceStatus{};
    }
    // A service that has reported stopped still writes its last reports until its
    // process ends; only then may it be removed or started again.
    if (status.state == kServiceStopped) {
        status.state = kServiceStopPending;
    }
    return status;
}

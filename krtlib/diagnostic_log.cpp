#include "krtlib/diagnostic_log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/file_utils.h"
#include "common/wide_string.h"
#include "host/file_system.h"
#include "host/system.h"
#include "host/text_encoding.h"
#include "krtlib/configuration.h"

namespace {

// The longest message an entry carries.
constexpr size_t kMaxMessage = 65536;

// The first 19 characters of the runtime's asctime: "Mon Mar 06 14:02:11".
std::string timeStamp(const host::LocalTime& now) {
    static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* weekday = now.weekday >= 0 && now.weekday < 7 ? kWeekdays[now.weekday] : "???";
    const char* month = now.month >= 1 && now.month <= 12 ? kMonths[now.month - 1] : "???";
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d", weekday, month, now.day, now.hour,
                  now.minute, now.second);
    return std::string(text).substr(0, 19);
}

// "C:\src\krtlib\krt_api.cpp" and "krtlib/krt_api.cpp" both name "krt_api".
std::string_view baseName(const char* sourceFile) {
    std::string_view name = sourceFile != nullptr ? sourceFile : "";
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos)
        name = name.substr(0, dot);
    return name;
}

// Cuts at kMaxMessage units without leaving half of a surrogate pair behind.
std::u16string_view cutMessage(std::u16string_view message) {
    if (message.size() <= kMaxMessage)
        return message;
    size_t length = kMaxMessage;
    if (message[length - 1] >= 0xD800 && message[length - 1] <= 0xDBFF)
        --length;
    return message.substr(0, length);
}

// What the runtime's text-mode stream writes for `entry`: every line feed as CR LF.
std::string textModeBytes(std::string_view entry) {
    std::string bytes;
    bytes.reserve(entry.size() + 16);
    for (char c : entry) {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    return bytes;
}

// The log file of the process, open between entries while a DiagnosticLogScope lives.
class OpenLog {
  public:
    void enterScope() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++scopes_;
    }
    void leaveScope() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--scopes_ == 0) {
            writeGathered();
            file_.reset();
        }
    }
    void beginBatch() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++batches_;
    }
    void endBatch() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--batches_ == 0)
            writeGathered();
    }

    // Appends `bytes` to the log at `path`; any failure loses them.
    void append(std::u16string_view path, std::string_view bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const bool due = file_ != nullptr && checkDue(bytes.size());
        if (file_ != nullptr && batches_ > 0 && !due) {
            gathered_ += bytes;
            opened_.size += bytes.size();
            return;
        }
        writeGathered();
        if (due && !stillCurrent(path))
            file_.reset();
        bool keep = true;
        if (file_ == nullptr) {
            file_ = openRotated(path, "a", kDiagnosticLogLimit);
            if (file_ == nullptr)
                return;
            // Only a file whose identity is known can be recognised at the next entry.
            keep = scopes_ > 0 && file_->file().status(opened_) == 0;
        }
        const bool written =
            file_->write(bytes.data(), bytes.size()) == bytes.size() && file_->flush() == 0;
        opened_.size += bytes.size();
        // A failed write loses the entry (the log has no one to tell); the next entry opens
        // the file again.
        if (!written || !keep)
            file_.reset();
    }

  private:
    // Appends what a batch gathered to the open file; a failure loses it.
    void writeGathered() {
        if (!gathered_.empty() && file_ != nullptr &&
            (file_->write(gathered_.data(), gathered_.size()) != gathered_.size() ||
             file_->flush() != 0))
            file_.reset();
        gathered_.clear();
    }

    // Whether to look at the path before appending `size` bytes: before every entry,
    // except in a batch, where only an entry that may take the file past the limit does.
    [[nodiscard]] bool checkDue(size_t size) const {
        return batches_ == 0 || opened_.size + size > kDiagnosticLogLimit;
    }

    // Whether `path` still names the open file and the file is not due for rotation;
    // notes its size as it is now.
    [[nodiscard]] bool stillCurrent(std::u16string_view path) {
        host::FileStatus status;
        if (host::statFile(path, status) != 0 || status.device != opened_.device ||
            status.inode != opened_.inode)
            return false;
        opened_.size = status.size;
        return status.size <= kDiagnosticLogLimit;
    }

    std::mutex mutex_;
    int scopes_ = 0;
    int batches_ = 0;
    std::string gathered_;  // entries of a batch not written yet
    std::unique_ptr<FileStream> file_;
    host::FileStatus opened_;  // of file_ when it was opened; its size as last known
};

OpenLog& processLog() {
    static OpenLog log;
    return log;
}

void writeEntry(const char* sourceFile, int line, const char16_t* format, va_list args) {
    WideString message;
    if (message.vformat(format, args) < 0)
        return;

    std::string entry = timeStamp(host::localTime());
    entry += " (";
    entry += baseName(sourceFile);
    entry += ':';
    entry += std::to_string(line);
    entry += ") ";
    // The message is appended as data; it is never read as a format again.
    entry += host::wideToAnsi(cutMessage(message.view()));

    WideString path;
    if (configPathUnlogged(u"vxqkrt.log", path) != 0)
        return;
    processLog().append(path.view(), textModeBytes(entry));
}

}  // namespace

void logDiagnostic(const char* sourceFile, int line, const char16_t* format, ...) {
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    try {
        writeEntry(sourceFile, line, format, args);
    } catch (...) {
        // Out of memory while building the entry: it is lost, the caller goes on.
    }
    va_end(args);
}

DiagnosticLogScope::DiagnosticLogScope() {
    processLog().enterScope();
}

DiagnosticLogScope::~DiagnosticLogScope() {
    processLog().leaveScope();
}

DiagnosticLogBatch::DiagnosticLogBatch() {
    processLog().beginBatch();
}

DiagnosticLogBatch::~DiagnosticLogBatch() {
    processLog().endBatch();
}

#include "krtlib/diagnostic_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/file_utils.h"
#include "common/wide_string.h"
#include "host/account.h"
#include "host/file_system.h"
#include "host/ownership.h"
#include "host/system.h"
#include "host/system_log.h"
#include "host/text_encoding.h"
#include "krtlib/configuration.h"
#include "krtlib/state_files.h"

namespace {

// The longest message an entry carries.
constexpr size_t kMaxMessage = 65536;

// The first 19 characters of the runtime's asctime: "Mon Mar 06 14:02:11".
void appendTimeStamp(std::string& out, const host::LocalTime& now) {
    static const char kWeekdays[] = "SunMonTueWedThuFriSat";
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto name = [&](const char* names, int index, int count) {
        out.append(index >= 0 && index < count ? names + 3 * index : "???", 3);
    };
    const auto twoDigits = [&](int value) {
        if (value < 0 || value > 99) {
            out += "??";
            return;
        }
        out += static_cast<char>('0' + value / 10);
        out += static_cast<char>('0' + value % 10);
    };
    name(kWeekdays, now.weekday, 7);
    out += ' ';
    name(kMonths, now.month - 1, 12);
    out += ' ';
    twoDigits(now.day);
    out += ' ';
    twoDigits(now.hour);
    out += ':';
    twoDigits(now.minute);
    out += ':';
    twoDigits(now.second);
}

// "C:\src\krtlib\krt_api.cpp" and "krtlib/krt_api.cpp" both name "krt_api".
std::string_view baseName(const char* sourceFile) {
    std::string_view name = sourceFile != nullptr ? sourceFile : "";
    size_t start = name.size();
    while (start > 0 && name[start - 1] != '/' && name[start - 1] != '\\')
        --start;
    name.remove_prefix(start);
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

// Turns `entry` into what the runtime's text-mode stream writes: every line feed as
// CR LF.
void toTextMode(std::string& entry) {
    for (size_t feed = entry.find('\n'); feed != std::string::npos;
         feed = entry.find('\n', feed + 2))
        entry.insert(feed, 1, '\r');
}

// Opens the log with the service's own rights, whoever is logged on; a log somebody else
// could have written to (or a link in its place) is not written to. The reason cannot go
// to the log itself: it goes to the system log.
std::unique_ptr<FileStream> openOwnLog(std::u16string_view path) {
    const host::ServiceIdentity own;
    std::unique_ptr<FileStream> file = openRotated(path, "a", kDiagnosticLogLimit);
    if (file != nullptr && IsOwnStateFile(file->file()))
        return file;
    // Once a process: every entry would try again.
    static std::atomic<bool> told{false};
    host::Ownership found;
    if ((file != nullptr || host::ownershipOf(path, found) == 0) && !told.exchange(true))
        host::writeSystemLog(
            host::SystemLogLevel::Warning,
            "vxqkrtd: " + host::wideToAnsi(path) + " refused: it is not the service's own");
    return nullptr;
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

    // Appends `bytes` to the log; any failure loses them.
    void append(std::string_view bytes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const bool due = file_ != nullptr && checkDue(bytes.size());
        if (file_ != nullptr && batches_ > 0 && !due) {
            gathered_ += bytes;
            opened_.size += bytes.size();
            return;
        }
        writeGathered();
        // The path is worked out only when the file is looked at or opened.
        WideString path;
        if ((due || file_ == nullptr) && configPathUnlogged(u"vxqkrt.log", path) != 0)
            return;
        if (due && !stillCurrent(path.view()))
            file_.reset();
        bool keep = true;
        if (file_ == nullptr) {
            file_ = openOwnLog(path.view());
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

void writeEntry(const char* sourceFile, int line, std::u16string_view message) {
    std::string entry;
    // Room for the stamp, the source and an ASCII message with a line end or two.
    entry.reserve(64 + message.size());
    appendTimeStamp(entry, host::localTime());
    entry += " (";
    entry += baseName(sourceFile);
    entry += ':';
    entry += std::to_string(line);
    entry += ") ";
    // The message is appended as data; it is never read as a format again.
    host::appendWideAsAnsi(entry, cutMessage(message));
    toTextMode(entry);
    processLog().append(entry);
}

}  // namespace

void logDiagnostic(const char* sourceFile, int line, const char16_t* format, ...) {
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    try {
        WideString message;
        if (message.vformat(format, args) >= 0)
            writeEntry(sourceFile, line, message.view());
    } catch (...) {
        // Out of memory while building the entry: it is lost, the caller goes on.
    }
    va_end(args);
}

void logDiagnosticMessage(const char* sourceFile, int line, std::u16string_view message) {
    try {
        writeEntry(sourceFile, line, message);
    } catch (...) {
        // As above: the entry is lost.
    }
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

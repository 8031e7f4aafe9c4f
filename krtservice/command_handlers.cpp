#include "krtservice/command_handlers.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/command_server.h"
#include "common/line_transport.h"
#include "common/lower_case.h"
#include "common/text_utils.h"
#include "common/wide_string.h"
#include "host/interruption.h"
#include "host/text_encoding.h"
#include "krtlib/console_progress_bar.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/krt_api.h"
#include "krtlib/result_codes.h"
#include "krtlib/signatures.h"
#include "krtservice/daemon_paths.h"
#include "krtservice/deferred_cleanup.h"
#include "krtservice/package_downloads.h"

namespace {

std::string ansi(const WideString& text) {
    return host::wideToAnsi(text.view());
}

// Sends a reply to its target: the console text to standard error, or the line to a
// connection (percent-encoded, without the server's "OK "/"ERROR "). A line that cannot
// be sent is let go; the server notices the connection's end at its next receive.
void deliver(ReplyTarget target, const std::string& consoleText, const std::string& line) {
    if (target == ConsoleTarget) {
        std::fputs(consoleText.c_str(), stderr);
        std::fflush(stderr);
        return;
    }
    (void)sendLine(target, line.c_str());
}

void reply(ReplyTarget target, int code, const KRTResultList* results) {
    sendReply(target, code, results);
}

// The item at `index`, or null when the list is shorter.
const char16_t* item(const WideSplitStringList& arguments, int index) {
    return index < arguments.count() ? arguments.get(index) : nullptr;
}

// A console command shows its progress on standard output; a connection gets none.
std::unique_ptr<ConsoleProgressBar> progressFor(ReplyTarget target) {
    if (target != ConsoleTarget)
        return nullptr;
    return std::make_unique<ConsoleProgressBar>(stdout);
}

// Splits the arguments of a command whose word has `wordLength` characters and hands
// them to `body`, which replies. Answers 0 for an empty text, else 1; a list that
// cannot be made is answered with KRT_ERR_MEMORY.
template <class Body>
int withArguments(ReplyTarget target, const char* text, size_t wordLength, Body body) {
    if (text == nullptr || *text == '\0')
        return 0;
    WideSplitStringList arguments;
    if (!splitArguments(text, wordLength, arguments)) {
        reply(target, KRT_ERR_MEMORY, nullptr);
        return 1;
    }
    body(arguments);
    return 1;
}

// The commands that reply with a code and records: run the operation (with the
// console's progress bar when `showProgress`) and reply.
template <class Operation>
int runCommand(ReplyTarget target, const char* text, size_t wordLength, bool showProgress,
               Operation operation) {
    return withArguments(target, text, wordLength, [&](const WideSplitStringList& arguments) {
        KRTResultList results;
        int code;
        {
            auto bar = showProgress ? progressFor(target) : nullptr;
            code = operation(arguments, results, bar.get());
        }
        reply(target, code, &results);
    });
}

// What the install takes for a URL, in any case; the client itself takes the schemes in
// lower case only.
bool isUrl(const std::string& item) {
    return equalIgnoringCase(std::string_view(item).substr(0, 7), "http://") ||
           equalIgnoringCase(std::string_view(item).substr(0, 8), "https://");
}

// The console's bar for an install: it asks the install to stop once the command is
// interrupted.
class InterruptibleBar : public ConsoleProgressBar {
  public:
    using ConsoleProgressBar::ConsoleProgressBar;
    bool step(int32_t n) override {
        return ConsoleProgressBar::step(n) && !host::InterruptionWatch::interrupted();
    }
    bool nextPhase() override {
        return ConsoleProgressBar::nextPhase() && !host::InterruptionWatch::interrupted();
    }
};

// A download on the console: a bar of its own, moved by the bytes as they arrive when
// their number is known; an interruption stops the download.
class ConsoleDownload : public DownloadMonitor {
  public:
    ConsoleDownload() {
        const int32_t whole = 100;
        (void)bar_.beginPhases(&whole, 1);
    }
    ~ConsoleDownload() override { (void)bar_.nextPhase(); }
    void setPhaseSteps(int32_t steps) override { (void)bar_.setPhaseSteps(steps); }
    bool step(int32_t steps) override { return bar_.step(steps) && !stopRequested(); }
    bool stopRequested() override { return host::InterruptionWatch::interrupted(); }

  private:
    ConsoleProgressBar bar_{stdout};
};

// The local files of the install list, URLs fetched into `downloads`; false with a reply
// when the command ends here.
bool collectFiles(ReplyTarget target, const WideSplitStringList& arguments,
                  PackageDownloads& downloads, WideStringList& files) {
    for (const char16_t* argument : arguments) {
        std::u16string local = argument;
        if (const std::string item = host::wideToAnsi(argument); isUrl(item)) {
            std::unique_ptr<ConsoleDownload> shown =
                target == ConsoleTarget ? std::make_unique<ConsoleDownload>() : nullptr;
            const int result = downloads.fetch(item, shown.get(), local);
            shown.reset();
            if (result == FETCH_STOPPED) {
                KRTResultList results;
                (void)results.add(
                    KRT_RESULT(KRT_ERR_CANCELLED, nullptr, nullptr, argument, nullptr, 0));
                reply(target, KRT_ERR_CANCELLED, &results);
                return false;
            }
            if (result != FETCH_OK) {
                reply(target, KRT_ERR_NOTFOUND, nullptr);
                return false;
            }
        }
        if (files.append(local.c_str()) != StatusCode::Ok) {
            reply(target, KRT_ERR_MEMORY, nullptr);
            return false;
        }
    }
    return true;
}

// Passes every local file through the signature gate, which pins the files it accepts.
// 0 when all are accepted, else the last refusal (KRT_ERR_BADSIG, or KRT_ERR_MEMORY),
// each recorded as (code, -, -, file, -, 0).
int acceptFiles(const WideStringList& files, KRTResultList& results, PinnedFiles& pins) {
    int result = KRT_ERR_OK;
    for (const char16_t* file : files) {
        if (int code = acceptPackage(file, pins); code != KRT_ERR_OK) {
            (void)results.add(KRT_RESULT(code, nullptr, nullptr, file, nullptr, 0));
            result = code;
        }
    }
    return result;
}

// Nothing of the command is installed unless every package file passes the gate.
int installCommand(ReplyTarget target, const char* text) {
    return withArguments(target, text, 7, [target, text](const WideSplitStringList& arguments) {
        // On the console an interruption stops the command, which then deletes what it
        // downloaded and replies; the watch ends after that, and the process with it.
        std::optional<host::InterruptionWatch> watch;
        if (target == ConsoleTarget)
            watch.emplace();
        // Declared first: the downloads are deleted after the pins that hold them open.
        PackageDownloads downloads(DaemonIniPathAnsi());
        WideStringList files;
        if (!collectFiles(target, arguments, downloads, files))
            return;
        KRTResultList results;
        // The install reads the very files the gate checked, whatever their paths name by
        // the time it has the lock.
        PinnedFiles pins;
        int code = acceptFiles(files, results, pins);
        {
            auto bar =
                target == ConsoleTarget ? std::make_unique<InterruptibleBar>(stdout) : nullptr;
            const HistoryRequest history = historyRequest(text);
            if (code == KRT_ERR_OK)
                code = KRT::Install(files, results, bar.get(), &pins, &history);
        }
        downloads.nameOrigins(results);
        reply(target, code, &results);
    });
}

// A remove replies once the database is saved; the backups of what it removed are
// deleted after the reply.
int removeCommand(ReplyTarget target, const char* text) {
    const int handled =
        runCommand(target, text, 6, true, [text](auto& arguments, auto& results, auto* monitor) {
            const HistoryRequest history = historyRequest(text);
            return KRT::Remove(arguments, results, monitor, Cleanup::Deferred, &history);
        });
    cleanUpAfterReply(target);
    return handled;
}

int smartRemoveCommand(ReplyTarget target, const char* text) {
    const int handled =
        runCommand(target, text, 11, true, [text](auto& arguments, auto& results, auto* monitor) {
            const HistoryRequest history = historyRequest(text);
            return KRT::SmartRemove(item(arguments, 0), results, monitor, Cleanup::Deferred,
                                    &history);
        });
    cleanUpAfterReply(target);
    return handled;
}

int queryCommand(ReplyTarget target, const char* text) {
    return runCommand(target, text, 5, false, [](auto& arguments, auto& results, auto*) {
        return KRT::Query(item(arguments, 0), results);
    });
}

int verifyCommand(ReplyTarget target, const char* text) {
    return runCommand(target, text, 6, true, [](auto& arguments, auto& results, auto* monitor) {
        return KRT::Verify(item(arguments, 0), results, monitor);
    });
}

int setRegistryCommand(ReplyTarget target, const char* text) {
    return withArguments(target, text, 6, [target](const WideSplitStringList& arguments) {
        const char16_t* value = item(arguments, 1);
        int code = KRT::SetRegistryValue(item(arguments, 0), WideString(value ? value : u""));
        reply(target, code, nullptr);
    });
}

int getRegistryCommand(ReplyTarget target, const char* text) {
    return withArguments(target, text, 6, [target](const WideSplitStringList& arguments) {
        WideString value;
        int code = KRT::GetRegistryValue(item(arguments, 0), value);
        std::string line = std::to_string(code) + " " + ansi(value);
        deliver(target, line + "\n", line);
    });
}

// The code and one entry per record (code, name, version, file, the description when
// `described`, size, comma-separated), each followed by `end`.
std::string replyText(int code, const KRTResultList* results, bool described, char end) {
    std::string text = std::to_string(code) + end;
    if (results == nullptr)
        return text;
    for (const KRTResult* record : *results) {
        text += std::to_string(record->code);
        const WideString* fields[] = {&record->name, &record->version, &record->file,
                                      &record->description};
        for (size_t i = 0; i < (described ? 4u : 3u); ++i) {
            text += ',';
            host::appendWideAsAnsi(text, fields[i]->view());
        }
        text += ',';
        text += std::to_string(record->size);
        text += end;
    }
    return text;
}

}  // namespace

void sendReply(ReplyTarget target, int code, const KRTResultList* results) {
    // Only the form the target reads is made: a reply may hold thousands of records.
    if (target == ConsoleTarget)
        deliver(target, consoleReply(code, results), std::string());
    else
        deliver(target, std::string(), connectionReply(code, results));
}

const PackageCommand kPackageCommands[7] = {
    {"install", installCommand},    {"remove", removeCommand}, {"smartremove", smartRemoveCommand},
    {"query", queryCommand},        {"verify", verifyCommand}, {"setreg", setRegistryCommand},
    {"getreg", getRegistryCommand},
};

int registerPackageCommands(CommandServer& server) {
    int result = 0;
    for (const PackageCommand& command : kPackageCommands) {
        if (server.RegisterCommand(command.word, command.handler) != 0)
            result = -1;
    }
    return result;
}

namespace {

// The command text as wide text. The decoder stops at the first sequence that is not
// UTF-8; what came before stays.
std::u16string decodeCommand(const char* commandText) {
    size_t length = std::strlen(commandText);
    std::vector<char16_t> wide(length + 1, u'\0');
    (void)utf8ToUtf16(commandText, static_cast<int>(length), wide.data(),
                      static_cast<int>(wide.size()));
    return std::u16string(wide.data());
}

}  // namespace

HistoryRequest historyRequest(const char* commandText) {
    HistoryRequest request;
    if (commandText != nullptr)
        request.command = decodeCommand(commandText);
    return request;
}

bool splitArguments(const char* commandText, size_t wordLength, WideSplitStringList& arguments) {
    if (commandText == nullptr)
        return true;
    const std::u16string decoded = decodeCommand(commandText);
    std::u16string_view text(decoded);
    if (text.size() <= wordLength || text[wordLength] != u' ')
        return true;
    size_t start = text.find_first_not_of(u' ', wordLength);
    std::u16string rest(start == std::u16string_view::npos ? u"" : text.substr(start));
    return arguments.split(rest.c_str(), u";") == StatusCode::Ok;
}

std::string consoleReply(int code, const KRTResultList* results) {
    return replyText(code, results, false, '\n');
}

std::string connectionReply(int code, const KRTResultList* results) {
    return replyText(code, results, true, ';');
}

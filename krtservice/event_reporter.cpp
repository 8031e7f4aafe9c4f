/*
 * Writes events to the System log under the source name that setUp stores and report reuses. Both
 * work on one shared record under its mutex, and an empty name in it means that setUp has not run.
 * Each report registers the source again, picks the text for the process's language, and writes
 * nothing when the identifier has no text.
 */
#include "krtservice/event_reporter.h"

#include <mutex>
#include <string>

#include "common/event_log.h"
#include "common/module_directory.h"
#include "common/path_utils.h"
#include "krtservice/message_table.h"

namespace {

constexpr const char* kLog = "System";
constexpr size_t kMaxSourceText = 1023;

struct Source {
    std::mutex mutex;
    std::string name;
    std::string messageFile;
};

Source& source() {
    static Source instance;
    return instance;
}

}  // namespace

void EventReporter::setUp(std::string_view sourceName, const char* argv0) {
    const std::string program = splitPath(argv0 != nullptr ? argv0 : "").name;
    const auto messageFile =
        joinPath(ModuleDirectory::narrow().view(), program + ".exe", kMaxSourceText + 1);
    std::lock_guard<std::mutex> lock(source().mutex);
    source().name = std::string(sourceName.substr(0, kMaxSourceText));
    // A path that cannot be joined does not stop the set-up: the source is registered all the
    // same.
    source().messageFile = messageFile.value_or("");
    (void)registerEventSource(kLog, source().name, source().messageFile);
}

void EventReporter::report(uint16_t type, uint32_t id) {
    std::lock_guard<std::mutex> lock(source().mutex);
    if (source().name.empty()) {
        return;
    }
    // A registry that cannot be written loses nothing but the registration; the event is
    // still written.
    (void)registerEventSource(kLog, source().name, source().messageFile);
    const char* text = messageText(id, processLanguage());
    if (text != nullptr) {
        (void)writeEvent(kLog, source().name, type, id, text);
    }
}

#include "krtservice/history_command.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/command_server.h"
#include "host/text_encoding.h"
#include "krtlib/krt_api.h"
#include "krtlib/package_history.h"
#include "krtlib/result_codes.h"

namespace {

// The count of "history N": a positive decimal number; nothing for anything else.
std::optional<size_t> parseCount(std::u16string_view text) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of(u"0123456789") != std::u16string_view::npos)
        return std::nullopt;
    size_t count = 0;
    for (char16_t digit : text)
        count = count * 10 + static_cast<size_t>(digit - u'0');
    return count > 0 ? std::optional<size_t>(count) : std::nullopt;
}

void addRecords(const HistoryEntry& entry, KRTResultList& results) {
    const std::u16string number = host::ansiToWide(std::to_string(entry.number));
    const std::u16string made =
        host::ansiToWide(entry.time) + u" " + entry.account + u" " + entry.command;
    for (const HistoryChange& change : entry.changes) {
        std::u16string what =
            u"#" + number + u" " + host::ansiToWide(HistoryActionWord(change.action));
        if (!change.from.empty() && !change.to.empty())
            what += u" from " + change.from;
        const std::u16string& version = change.to.empty() ? change.from : change.to;
        (void)results.add(
            KRT_RESULT(KRT_ERR_OK, change.name.c_str(), version.c_str(), what.c_str(), made.c_str(),
                       static_cast<int32_t>(std::min<uint64_t>(entry.number, INT32_MAX))));
    }
}

int historyCommand(ReplyTarget target, const char* text) {
    WideSplitStringList arguments;
    if (!splitArguments(text, 7, arguments)) {
        sendReply(target, KRT_ERR_MEMORY, nullptr);
        return 1;
    }
    std::optional<size_t> count = SIZE_MAX;
    if (arguments.count() > 0 && *arguments.get(0) != u'\0')
        count = parseCount(arguments.get(0));
    if (!count) {
        sendReply(target, KRT_ERR_ARGUMENT, nullptr);
        return 1;
    }
    std::vector<HistoryEntry> entries;
    const int code = KRT::History(entries);
    KRTResultList results;
    size_t shown = 0;
    for (auto entry = entries.rbegin(); entry != entries.rend() && shown < *count; ++entry, ++shown)
        addRecords(*entry, results);
    sendReply(target, code, &results);
    return 1;
}

}  // namespace

const PackageCommand kHistoryCommands[1] = {{"history", historyCommand}};

int registerHistoryCommands(CommandServer& server) {
    return server.RegisterCommand(kHistoryCommands[0].word, kHistoryCommands[0].handler) != 0 ? -1
                                                                                              : 0;
}

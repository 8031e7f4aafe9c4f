/*
 * Turns a reply line into a CommandReply. parseCommandReply takes the code off the front; for a
 * record reply it hands the rest to splitRecords, which decides where each record ends, and then
 * passes the records one by one to parseRecord, which assigns the fields. One malformed record
 * fails the whole reply. resultCodeText stands apart and looks a code up in a fixed table.
 */
#include "tools/command_reply.h"

#include <cstdlib>
#include <string>

#include "krtlib/result_codes.h"

namespace {

// The whole of `text` as a decimal integer with an optional "-".
bool readInteger(std::string_view text, long long& value) {
    const size_t digits = text.substr(0, 1) == "-" ? 1 : 0;
    // An empty text and a lone "-" fail because no digit is left. At most 18 characters are
    // accepted, while the largest long long has 19 digits, so strtoll cannot overflow.
    if (text.size() == digits || text.size() > 18 ||
        text.find_first_not_of("0123456789", digits) != std::string_view::npos)
        return false;
    value = std::strtoll(std::string(text).c_str(), nullptr, 10);
    return true;
}

// The integer that `text` begins with, up to `end`; `rest` gets what follows `end`.
bool readLeadingInteger(std::string_view text, char end, int& value, std::string_view& rest) {
    // "12,ab" with ',' gives 12 and leaves "ab"; a text without `end` fails even when it is all
    // digits.
    const size_t stop = text.find(end);
    long long number = 0;
    if (stop == std::string_view::npos || !readInteger(text.substr(0, stop), number))
        return false;
    value = static_cast<int>(number);
    rest = text.substr(stop + 1);
    return true;
}

bool startsLikeRecord(std::string_view piece) {
    int code = 0;
    std::string_view rest;
    return readLeadingInteger(piece, ',', code, rest);
}

size_t fieldCount(std::string_view record) {
    size_t count = 1;
    for (char c : record)
        count += c == ',' ? 1 : 0;
    return count;
}

// Splits the records at ";", joining back what belongs to one record.
std::vector<std::string> splitRecords(std::string_view text) {
    std::vector<std::string> records;
    while (!text.empty()) {
        const size_t end = text.find(';');
        const std::string_view piece = text.substr(0, end);
        // A piece starts a new record only when the last one has its six fields and the piece
        // begins with an integer and a comma. In "0,a,1,f,one;two,5" the first piece has five
        // fields, so "two,5" is joined back and the description becomes "one;two".
        if (!records.empty() && (fieldCount(records.back()) < 6 || !startsLikeRecord(piece)))
            records.back().append(";").append(piece);
        else
            records.emplace_back(piece);
        // A final ";" leaves the text empty and ends the loop, so it adds no empty record.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return records;
}

bool parseRecord(std::string_view text, ReplyRecord& record) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        // After the last comma the count is a huge number, which substr cuts down to the end of
        // the text.
        fields.push_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    long long code = 0;
    // The fixed fields are taken from both ends, so extra commas can only fall into the
    // description: "0,a,1,f,x,y,7" gives the description "x,y" and the size 7.
    if (fields.size() < 6 || !readInteger(fields.front(), code) ||
        !readInteger(fields.back(), record.size))
        return false;
    record.code = static_cast<int>(code);
    record.name = fields[1];
    record.version = fields[2];
    record.file = fields[3];
    // The fields between the file and the size, commas and all.
    for (size_t i = 4; i + 1 < fields.size(); ++i)
        record.description.append(i > 4 ? "," : "").append(fields[i]);
    return true;
}

const struct {
    int code;
    const char* text;
} kCodeTexts[] = {
    {KRT_ERR_OK, "ok"},
    {KRT_ERR_MEMORY, "out of memory"},
    {KRT_ERR_ARGUMENT, "bad argument"},
    {KRT_ERR_EOF, "unexpected end of data"},
    {KRT_ERR_IO, "I/O error"},
    {KRT_ERR_CORRUPT, "corrupt or changed"},
    {KRT_ERR_UNSUPPORTED, "unsupported"},
    {KRT_ERR_NOTFOUND, "not found"},
    {KRT_ERR_FILECOLLISION, "file collision"},
    {KRT_ERR_PERMISSIONS, "permission denied"},
    {KRT_ERR_NOUSER, "no such user"},
    {KRT_ERR_NOGROUP, "no such group"},
    {KRT_ERR_DEPENDENCY, "dependency missing"},
    {KRT_ERR_ALREADYINSTALLED, "already installed"},
    {KRT_ERR_UPGRADE, "upgrade"},
    {KRT_ERR_DOWNGRADE, "downgrade"},
    {KRT_ERR_BUSY, "busy"},
    {KRT_ERR_SCRIPTFAILED, "script failed"},
    {KRT_ERR_NODEVICE, "no device"},
    {KRT_ERR_NOLANGUAGE, "no language"},
    {KRT_ERR_NOSPACE, "no space left"},
    {KRT_ERR_COMMITFAIL, "commit failed"},
    {KRT_ERR_ROLLBACKFAIL, "rollback failed"},
    {KRT_ERR_EXISTS, "already selected"},
    {KRT_ERR_PLATFORM, "wrong platform"},
    {KRT_ERR_CANCELLED, "cancelled"},
    {KRT_ERR_BADSIG, "bad signature"},
    {KRT_ERR_WRONGTYPE, "wrong file type"},
    {KRT_ERR_WRONGATTRIBUTES, "wrong attributes"},
    {KRT_ERR_WRONGLINK, "wrong link"},
    {KRT_ERR_DOWNLOAD, "download failed"},
    {KRT_ERR_INTERNAL, "internal error"},
    {KRT_ERR_OBSOLETE, "obsolete"},
    {KRT_ERR_CONFLICT, "conflict"},
    {KRT_ERR_REINSTALL, "not restartable"},
};

}  // namespace

bool parseCommandReply(std::string_view line, bool valueReply, CommandReply& reply) {
    // Clears what an earlier reply left, since records are appended below.
    reply = CommandReply();
    if (valueReply) {
        // "%d %s"; the line transport drops the blank before an empty value.
        const size_t blank = line.find(' ');
        long long code = 0;
        if (!readInteger(line.substr(0, blank), code))
            return false;
        reply.code = static_cast<int>(code);
        // Only the first blank separates, so "0 a b" gives the value "a b".
        reply.value = blank == std::string_view::npos ? "" : line.substr(blank + 1);
        return true;
    }
    std::string_view rest;
    if (!readLeadingInteger(line, ';', reply.code, rest))
        return false;
    // After "0;" nothing is left, which is a valid reply without records.
    for (const std::string& text : splitRecords(rest)) {
        ReplyRecord record;
        if (!parseRecord(text, record))
            return false;
        reply.records.push_back(record);
    }
    return true;
}

// The result is a string literal: never null, and not to be freed.
const char* resultCodeText(int code) {
    for (const auto& entry : kCodeTexts) {
        if (entry.code == code)
            return entry.text;
    }
    return "unknown code";
}

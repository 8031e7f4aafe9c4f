// The reply line of a package command as the client reads it: the result code and the
// result records, or for getreg the code and the value; and the result codes in words.
//
// The server does not escape commas or semicolons inside the texts of a record. A
// record begins with its code and a comma, and holds at least six fields: text that
// breaks the line elsewhere is joined back, and commas beyond the sixth field belong
// to the description (the field most likely to hold them).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ReplyRecord {
    int code = 0;
    std::string name;
    std::string version;
    std::string file;
    std::string description;
    long long size = 0;
};

struct CommandReply {
    int code = 0;
    std::vector<ReplyRecord> records;
    std::string value;  // getreg only
};

// Reads `line`: "%d;" and the records for every command but getreg, "%d %s" for getreg
// (`valueReply`; a bare "%d" has an empty value, the transport having trimmed its
// blank). False when the line is neither, as for the server's own "ERROR ..." lines;
// `reply` is then unspecified.
[[nodiscard]] bool parseCommandReply(std::string_view line, bool valueReply, CommandReply& reply);

// What a result code means, in a few words ("ok", "dependency missing"); "unknown code"
// for a number that is not one.
[[nodiscard]] const char* resultCodeText(int code);

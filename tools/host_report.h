// What became of a command on one host, and how vxqcli prints it: a block of text with a
// table of the records, or a JSON object.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/command_reply.h"

struct HostOutcome {
    std::string host;
    uint16_t port = 0;
    bool connected = false;
    bool loggedIn = false;
    std::string version;      // the server's, "1.1.1438.2"; empty until it answered
    std::string error;        // why there is no reply; empty when the command was answered
    bool valueReply = false;  // the reply is getreg's: a code and a value
    CommandReply reply;
};

// "host:port: error: ..." for a host that failed; otherwise a line with the host, the
// server's version and the code, then the value (getreg) or a table of the records with
// a heading line, columns padded to their widest text. Ends with a line feed.
[[nodiscard]] std::string formatText(const HostOutcome& outcome);

// One JSON object on one line, without a line end: host, port, connected, logged_in,
// version (once known), then error, or code, code_text and value (getreg) or records
// (each with code, code_text, name, version, file, description and size).
[[nodiscard]] std::string formatJson(const HostOutcome& outcome);

// `text` as a JSON string, quotes included; an invalid UTF-8 sequence becomes U+FFFD.
[[nodiscard]] std::string jsonString(std::string_view text);

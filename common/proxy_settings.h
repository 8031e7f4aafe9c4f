// ProxySettings: how the HTTP client reaches a server: through which proxy, as which
// user, which certificates it trusts, how deep it follows redirections, how long it
// waits and how much it takes.
//
// Texts are narrow, in the ANSI code page. The record owns copies of its texts; it is
// filled afresh for every download and dropped when the download is over. The password
// lives in memory only: it is never logged or written anywhere.
//
// Thread safety: a plain value; one owner at a time.
#pragma once

#include <cstdint>
#include <string>

struct ProxySettings {
    std::string referer;    // sent as the referring page; empty: none
    std::string proxyHost;  // empty: connect to the server directly
    int proxyPort = 0;
    std::string user;              // proxy user name
    std::string password;          // proxy password, decoded
    int authenticationScheme = 0;  // 0: no proxy authorisation is sent
    int redirectDepth = 0;         // redirections followed
    bool sameServerOnly = false;   // redirections only to the server (host and port) first asked
    int timeoutSeconds = 60;       // limit of each network wait
    int timeoutMicroseconds = 0;
    std::string caFile;  // a PEM bundle trusted for https beside the system's; empty: none
    uint64_t maxBytes = uint64_t{4} << 30;  // the largest body taken; 0: no limit
    int timeLimitSeconds = 30 * 60;         // of the whole download; 0: no limit
};

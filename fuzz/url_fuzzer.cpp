// Fuzz target: URL splitting, for a direct download and through a proxy. The input is
// the URL; when it holds a line feed, the text before it is the URL and the text after
// it the proxy's host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/url.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::asText(data, size);
    const size_t cut = input.find('\n');
    const std::string url(input.substr(0, cut));
    const std::string proxy(cut == std::string_view::npos ? "" : input.substr(cut + 1));
    for (const std::string& proxyHost : {std::string(), proxy}) {
        SplitUrl split;
        if (splitUrl(url, proxyHost, 8080, split) != URL_OK)
            continue;
        // What a split promises its users.
        if (split.host.size() > kMaxUrlPart || split.path.empty() ||
            (split.kind == UrlKind::Direct && split.host.empty()))
            std::abort();
    }
    return 0;
}

// Test support: reading what `openssl asn1parse` prints.
// Thread safety: for test bodies.
#pragma once

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The values of the INTEGER lines of `openssl asn1parse` output, as printed: upper-case
// hex, whole bytes (so sometimes with a leading zero).
inline std::vector<std::string> asn1Integers(const std::string& listing) {
    std::vector<std::string> values;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("INTEGER") != std::string::npos)
            values.push_back(line.substr(line.rfind(':') + 1));
    }
    return values;
}

// `hex` in lower case without leading zeros ("0" for zero).
inline std::string lowerNoLeadingZeros(std::string hex) {
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

}  // namespace test_support

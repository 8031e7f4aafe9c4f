// Fuzz target: signed files. The input is a whole file: its first line is parsed as the
// signature line, the rest digested, and the signature checked against the trusted keys
// as the signature gate checks a package.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/narrow_string.h"
#include "fuzz/fuzz_support.h"
#include "krtlib/signatures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::hostPath("signed.pkg");
    static const KeySet& keys = builtInKeys();
    const std::string_view input = fuzz::asText(data, size);
    fuzz::writeHostFile(path, input);
    // The line parser alone, on the text up to the first line feed.
    const std::string line(input.substr(0, input.find('\n')));
    DsaSignature parsed(line.c_str());
    (void)verifyDsa(*keys.get(0), "da39a3ee5e6b4b0d3255bfef95601890afd80709", parsed);
    // The file as the gate reads it.
    DsaSignature signature;
    NarrowString digest;
    if (readSignedFile(path.c_str(), signature, digest) == SIG_VALID)
        (void)verifySignedFile(path.c_str(), keys);
    return 0;
}

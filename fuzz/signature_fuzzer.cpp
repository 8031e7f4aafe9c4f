// Fuzz target: signed files. The input is a whole file: its first line is parsed as a
// signature line of either form, the rest digested, and the signature checked against the trusted
// keys; then the install's gate takes it, as the package and as the exemption file beside it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/narrow_string.h"
#include "fuzz/fuzz_support.h"
#include "krtlib/pinned_files.h"
#include "krtlib/signatures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::hostPath("signed.pkg");
    static const std::u16string windows = fuzz::wide(fuzz::windowsPath(path));
    static const std::string exemption = fuzz::hostPath("drive_c/vxqnosigs.ini");
    static const KeySet& keys = builtInKeys();
    const std::string_view input = fuzz::asText(data, size);
    fuzz::writeHostFile(path, input);
    fuzz::writeHostFile(exemption, input);
    // The line parser alone, on the text up to the first line feed.
    const std::string line(input.substr(0, input.find('\n')));
    DsaSignature parsed(line.c_str());
    (void)verifyDsa(*keys.get(0), "da39a3ee5e6b4b0d3255bfef95601890afd80709", parsed);
    (void)Ed25519Signature::parse(line);
    // The reader and the check alone.
    DsaSignature signature;
    NarrowString digest;
    if (readSignedFile(path.c_str(), signature, digest) == SIG_VALID)
        (void)verifySignedFile(path.c_str(), keys);
    PinnedFiles pins;
    (void)acceptPackage(windows.c_str(), pins);
    return 0;
}

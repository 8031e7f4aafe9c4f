// Fuzz target: the tar reader of a package payload. The input is the archive itself (long
// name records, sizes, checksums, ...); the target puts a small header in front and
// compresses the archive as the package tool does, so that the reader sees it behind a
// well-formed gzip stream. An input that starts with 'Z' is written as it stands after
// that byte, for the reader's handling of a damaged stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/gzip_stream.h"
#include "fuzz/package_reading.h"
#include "krtlib/package_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::hostPath("payload.pkg");
    static const std::u16string windows = fuzz::wide(fuzz::windowsPath(path));
    static const char kDocument[] =
        "<KRTHeader>\n\t<Name>fuzz</Name>\n\t<Version>1.0</Version>\n</KRTHeader>\n";
    fuzz::writeHostFile(path, fuzz::packageFile(kDocument, fuzz::asText(data, size)));
    PackageFile file(windows.c_str());
    if (file.status() != KRT_ERR_OK)
        std::abort();  // the fixed document always reads
    fuzz::readPayload(file);
    return 0;
}

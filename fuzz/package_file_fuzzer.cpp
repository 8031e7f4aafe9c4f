// Fuzz target: a package file as the install reads it. Comment lines, the XML header with
// its values and lists, then the gzip-compressed tar payload with every member read to
// its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/package_reading.h"
#include "krtlib/package_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::hostPath("input.pkg");
    static const std::u16string windows = fuzz::wide(fuzz::windowsPath(path));
    fuzz::writeHostFile(path, fuzz::asText(data, size));
    PackageFile file(windows.c_str());
    fuzz::readHeader(file);
    if (file.status() == KRT_ERR_OK)
        fuzz::readPayload(file);
    return 0;
}

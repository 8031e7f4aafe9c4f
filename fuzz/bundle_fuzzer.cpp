// Fuzz target: a bundle as the install expands it. The input is the bundle's archive,
// compressed behind a KRTBundle document as in the payload target ('Z' first: as it
// stands); each member becomes a temporary package file, whose header and payload are
// then read as the selection and the installer read them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/string_list.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/gzip_stream.h"
#include "fuzz/package_reading.h"
#include "krtlib/bundle_manager.h"
#include "krtlib/header_set.h"
#include "krtlib/package_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::hostPath("input.bundle");
    static const std::u16string windows = fuzz::wide(fuzz::windowsPath(path));
    static const char kDocument[] =
        "<KRTBundle>\n\t<Name>fuzz</Name>\n\t<Version>1.0</Version>\n</KRTBundle>\n";
    fuzz::writeHostFile(path, fuzz::packageFile(kDocument, fuzz::asText(data, size)));
    {
        KRTBundleManager bundles;
        WideStringList paths;
        if (paths.append(windows.c_str()) != StatusCode::Ok)
            return 0;
        (void)bundles.Expand(paths);
        HeaderSet offered(true);
        (void)offered.AddFromFiles(paths);
        for (int i = 0; i < paths.count(); ++i) {
            PackageFile member(paths.get(i));
            fuzz::readHeader(member);
            if (member.status() == KRT_ERR_OK)
                fuzz::readPayload(member);
        }
    }
    // The manager's rollback deletes its members; anything else left goes too.
    fuzz::clearTemporaryFiles();
    return 0;
}

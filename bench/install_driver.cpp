// install_driver: installs one package file the way an install transaction does
// (Installer, Transfs, InstallFiles, ClosePayload, Commit) and prints the result code,
// so that bench/install_bench.sh can time the installer alone.
//
// Usage: install_driver PACKAGE   (a host or Windows path; VXQKRT_ROOT names the machine)
// Exit status 0 when the result is 0, else 1.
#include <cstdio>
#include <string>

#include "host/text_encoding.h"
#include "krtlib/installer.h"
#include "krtlib/krt_result.h"
#include "krtlib/result_codes.h"
#include "krtlib/transfs.h"

namespace {

int install(const std::u16string& path) {
    Installer installer(path.c_str());
    if (installer.status() != KRT_ERR_OK)
        return installer.status();
    Transfs transfs;
    KRTResultList results;
    const int result = installer.InstallFiles(transfs, results);
    installer.ClosePayload();
    if (result != KRT_ERR_OK) {
        (void)transfs.Rollback();
        return result;
    }
    return transfs.Commit() == TFS_OK ? KRT_ERR_OK : KRT_ERR_COMMITFAIL;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: install_driver PACKAGE\n");
        return 2;
    }
    const int result = install(host::ansiToWide(argv[1]));
    std::printf("%d\n", result);
    return result == KRT_ERR_OK ? 0 : 1;
}

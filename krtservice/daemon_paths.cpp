/*
 * Builds the ini path once and keeps it in two function-local statics, wide and ANSI, which the
 * accessors hand out by reference and pointer.
 */
#include "krtservice/daemon_paths.h"

#include "common/module_directory.h"
#include "common/narrow_string.h"
#include "common/path_utils.h"

namespace {

WideString& widePath() {
    static WideString path;
    return path;
}

NarrowString& ansiPath() {
    static NarrowString path;
    return path;
}

}  // namespace

bool prepareDaemonPaths() {
    auto joined = joinPath(ModuleDirectory::wide().view(), u"vxqkrtd.ini");
    if (!joined)
        return false;
    // The wide copy comes first because the ANSI copy is made from it.
    return widePath().assign(*joined) == 0 && ansiPath().assign(widePath()) == 0;
}

const WideString& DaemonIniPath() {
    return widePath();
}

const char* DaemonIniPathAnsi() {
    return ansiPath().text();
}

/*
 * Cuts the host's module path at its last backslash, in wide form first; the narrow form only
 * converts that result.
 */
#include "common/module_directory.h"

#include <string>

#include "host/paths.h"

WideString ModuleDirectory::wide() {
    const std::u16string path = host::moduleFileName();
    const std::size_t backslash = path.rfind(u'\\');
    if (backslash == std::u16string::npos) {
        return WideString();
    }
    // With "C:\a\b.exe" the backslash is at 4, so 5 units stay: "C:\a\".
    return WideString(std::u16string_view(path).substr(0, backslash + 1));
}

NarrowString ModuleDirectory::narrow() {
    return NarrowString(wide());
}

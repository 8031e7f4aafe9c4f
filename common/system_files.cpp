/*
 * Builds paths in the configuration directory under the host's Windows directory.
 */
#include "common/system_files.h"

#include "host/paths.h"
#include "host/text_encoding.h"

std::u16string systemConfigPath(std::u16string_view name) {
    std::u16string path = host::windowsDirectory();
    if (!path.empty() && path.back() != u'\\') {
        path += u'\\';
    }
    path += u"system32\\config\\";
    path += name;
    return path;
}

std::string systemRegistryPath() {
    return host::wideToAnsi(systemConfigPath(u"system.ini"));
}

#include "krtlib/scripts.h"

#include <new>
#include <string>
#include <string_view>

#include "common/narrow_string.h"
#include "common/path_utils.h"
#include "common/wide_string.h"
#include "host/file_system.h"
#include "host/process.h"
#include "host/text_encoding.h"
#include "krtlib/diagnostic_log.h"
#include "krtlib/result_codes.h"

namespace {

const char16_t* orEmpty(const char16_t* text) {
    return text != nullptr ? text : u"";
}

// The directory a script runs in: the drive and directory parts of the whole command
// line, arguments included, so a line whose arguments hold a separator names a
// directory that usually does not exist. Empty (the current directory) when the parts
// name no existing directory.
std::u16string scriptDirectory(std::string_view commandLine) {
    try {
        const PathParts parts = splitPath(commandLine);
        const std::string directory = makePath(parts.drive, parts.directory, "", "");
        host::FileStatus status;
        if (directory.empty() || host::statFile(std::string_view(directory), status) != 0 ||
            !status.isDirectory())
            return {};
        return host::ansiToWide(directory);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace

int runCommand(const char* commandLine, const char16_t* workingDirectory) {
    if (commandLine == nullptr)
        return -1;
    int exitCode = 0;
    if (host::runProcess(commandLine, orEmpty(workingDirectory), exitCode) != 0)
        return -1;
    return exitCode;
}

int runScriptCommand(RegistryStore& registry, const char16_t* command, const char16_t* scriptName,
                     const char16_t* name, const char16_t* version, const char16_t* description,
                     KRTResultList& results) {
    if (command == nullptr || *command == u'\0')
        return KRT_ERR_OK;

    WideString expanded;
    const int code =
        expanded.assign(command) == 0 ? registry.ExpandReferences(expanded) : KRT_ERR_MEMORY;
    if (code != KRT_ERR_OK) {
        (void)results.add(KRT_RESULT(code, name, version, command, description, 0));
        return code;
    }

    // Without memory for the ANSI line the program cannot be started, which is a failed
    // script like any other.
    int exitCode = -1;
    NarrowString converted;
    if (converted.assign(expanded) == 0) {
        toBackslashes(converted);
        LOG_DIAGNOSTIC(u"Execute Command: %s,%s,%s): %hs\n", orEmpty(name), orEmpty(version),
                       orEmpty(scriptName), converted.text());
        const std::u16string directory = scriptDirectory(converted.view());
        exitCode = runCommand(converted.text(), directory.c_str());
    }
    if (exitCode != 0) {
        (void)results.add(
            KRT_RESULT(KRT_ERR_SCRIPTFAILED, name, version, expanded.text(), description, 0));
        return KRT_ERR_SCRIPTFAILED;
    }
    return KRT_ERR_OK;
}

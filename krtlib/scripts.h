// Maintenance scripts: the command lines a package header carries for "PreRemove",
// "PostInstall" and "PostVerify", expanded, run and judged by their exit code.
//
// A script's command line may hold "%NAME%" references to the private registry. Once
// expanded, it is run as ANSI text with every "/" turned into "\" (arguments included),
// in the directory that the drive and directory parts of the whole line name. The
// directory is given to the new process alone; the calling process's own working
// directory never changes.
//
// Thread safety: the functions may be called from any thread; they wait for the
// program without a time limit. Callers run scripts inside the operation lock.
#pragma once

#include "krtlib/krt_result.h"
#include "krtlib/registry_store.h"

// Runs `commandLine` (ANSI text; the program and its arguments) in `workingDirectory`
// (a Windows path; null or empty: the current directory) and waits for its end.
// Success: the program's exit code. Failure: -1 when the line is null, or the program
// cannot be started (not found, not executable, the directory cannot be entered) or
// waited for.
[[nodiscard]] int runCommand(const char* commandLine, const char16_t* workingDirectory);

// Runs one script of the package `name` `version` (with `description`): `command` is the
// text of the header's element for `scriptName`, or null when the header has none.
// Success: 0 when there is no command (null or empty) or the program exited with 0;
// nothing is recorded. Failure: the expansion's code (KRT_ERR_NOTFOUND for a reference
// that neither the registry nor the environment resolves, KRT_ERR_MEMORY) with a record
// (code, name, version, the unexpanded command, description, 0), and nothing is run; or
// KRT_ERR_SCRIPTFAILED when the program could not be started or exited with another
// code, with a record (KRT_ERR_SCRIPTFAILED, name, version, the expanded command before
// its slashes were turned, description, 0). Each run is logged as "Execute Command: ...".
[[nodiscard]] int runScriptCommand(RegistryStore& registry, const char16_t* command,
                                   const char16_t* scriptName, const char16_t* name,
                                   const char16_t* version, const char16_t* description,
                                   KRTResultList& results);

// Where the emulated system keeps its own configuration: the system32\config directory
// of the Windows directory, home of the system registry (system.ini), the event log and
// the status files of the services.
//
// Thread safety: pure functions of the environment.
#pragma once

#include <string>
#include <string_view>

// The Windows path of `name` in the configuration directory ("system.ini",
// "services\x.status").
std::u16string systemConfigPath(std::u16string_view name);

// The system registry, as the narrow path that the INI routines take.
std::string systemRegistryPath();

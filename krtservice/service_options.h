// The service options of the command line and the texts they print.
//
// A service option is the first argument after any leading blanks, "/" and "-",
// compared ignoring case: -install, /START and --Version all select an option.
// Thread safety: stateless.
#pragma once

#include "common/version_record.h"

enum class ServiceOption { None, Install, Start, Stop, Remove, Version, Help };

// The option the first argument selects; None for anything else.
[[nodiscard]] ServiceOption parseServiceOption(const char* argument);

// Writes "\n\t<display name>: <version>\n\n" to standard output.
void printVersion(const char* displayName);

// Writes the usage text to standard error.
void printUsage();

// The service's names and the program's version.
inline constexpr const char* kServiceName = "TarvoPkgMngr";
inline constexpr const char* kDisplayName = "Tarvo Package Manager";
inline constexpr const char* kVersionString = "1.01.1438";
// The same version as the command server and the datagram responder report it.
inline constexpr VersionRecord kVersionRecord{20, 1, 1, 1438, 2};

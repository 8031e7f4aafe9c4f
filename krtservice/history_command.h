// The daemon's history command, on the console and over the connection, in the form of the
// package commands:
//
//   history [N]   the last N entries of the history of package changes (all when N is
//                 not given), newest first: one record per package an entry changed,
//                 (0, name, version, "#NUMBER ACTION[ from VERSION]",
//                  "TIME ACCOUNT COMMAND", NUMBER), where version is the version after
//                 the change, or the one removed or made obsolete
//
// A count that is not a positive number answers KRT_ERR_ARGUMENT.
//
// Thread safety: as the package commands.
#pragma once

#include "krtservice/command_handlers.h"

extern const PackageCommand kHistoryCommands[1];

// Registers it with `server`. 0, or -1 when the row could not be added.
[[nodiscard]] int registerHistoryCommands(CommandServer& server);

// The daemon's package commands: install, remove, smartremove, query, verify, setreg and
// getreg.
//
// A handler takes the whole command text (command word included, UTF-8), splits its
// arguments, calls one operation entry point and writes the reply to its target: the
// console (the reply on standard error, the progress bar of the long commands on
// standard output) or a client connection of the command server.
//
// Thread safety: handlers run one at a time (the console's main thread, or the
// server's listener thread).
#pragma once

#include <cstddef>
#include <string>

#include "common/command_handler.h"
#include "common/string_list.h"
#include "krtlib/krt_result.h"
#include "krtlib/package_history.h"

class CommandServer;

struct PackageCommand {
    const char* word;
    CommandHandler handler;
};

// The seven package commands, in the order the command server registers them.
extern const PackageCommand kPackageCommands[7];

// Registers the seven package commands with `server`, behind its built-in rows. 0, or -1
// when a row could not be added (the others are still registered).
[[nodiscard]] int registerPackageCommands(CommandServer& server);

// Decodes the command text as UTF-8 and, after skipping the command word's
// `wordLength` characters, splits what follows a space (and any further spaces) at
// every ";", keeping empty items. Anything but a space after the word, the end of the
// text, or a null text gives an empty list. Answers false when memory ran out.
[[nodiscard]] bool splitArguments(const char* commandText, size_t wordLength,
                                  WideSplitStringList& arguments);

// What the history records of the command `commandText` (UTF-8, decoded as
// splitArguments decodes it): the whole text, its word and arguments as given.
[[nodiscard]] HistoryRequest historyRequest(const char* commandText);

// Sends the reply of a package command to its target: the console's form to standard
// error, or the connection's line.
void sendReply(ReplyTarget target, int code, const KRTResultList* results);

// The reply of a package command: "%d\n", then "%d,%s,%s,%s,%d\n" per record for the
// console; "%d;", then "%d,%s,%s,%s,%s,%d;" per record for a connection.
std::string consoleReply(int code, const KRTResultList* results);
std::string connectionReply(int code, const KRTResultList* results);

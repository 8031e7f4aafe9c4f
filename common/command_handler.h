// What a command of the command server is handed and where its reply goes.
//
// Thread safety: plain types.
#pragma once

// Where a reply goes: a connected socket of the command server, or the console.
using ReplyTarget = int;
inline constexpr ReplyTarget ConsoleTarget = -1;

// Handles one command text (the whole line, command word included) and writes its own
// reply to `target`. 1 when it handled the text; 0 for an empty text (nothing written).
using CommandHandler = int (*)(ReplyTarget target, const char* commandText);

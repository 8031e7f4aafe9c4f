// The process-wide foundation: a use count around the services every run shares.
//
// The first start sets the process locale from the user's environment; the INI cache
// and the list of held locks come into being on first use. The last stop drops every
// cached INI file. Each start is matched by one stop.
// Thread safety: both functions may be called from any thread.
#pragma once

// Takes one use of the foundation. Answers 0.
[[nodiscard]] int FoundationStart();
// Gives back one use: 0, or -1 when no use was taken.
int FoundationStop();

// The daemon's feed commands: addfeed, delfeed, feeds, refresh, available, get and
// upgrade, on the console and over the connection, in the form of the package commands
// (a word, a space, items joined by ";") and with replies of their form (the result code
// and one record per package or feed).
//
//   addfeed NAME;URL    adds a feed (or gives it a new URL)       (0, name, -, url, -, 0)
//   delfeed NAME        removes a feed and what was accepted from it
//   feeds               one record per feed: (0, name, accepted version, url, -, 0)
//   refresh [NAME]      fetches and checks the indexes (feed_refresh.h)
//   available [NAME]    the packages the feeds offer, by name, newest first:
//                       (0, name, version, "feed" or "feed (installed V)", description, size)
//   get NAME[;NAME...]  installs by name (NAME@FEED: from that feed only): the newest
//                       version with every dependency not installed at its version, in one
//                       install transaction
//   upgrade [NAME...]   every installed package, or the named ones, to the newest version
//                       the feeds offer, in one transaction; nothing to do answers 0
//
// get and upgrade refresh every feed first and install nothing when a refresh fails; the
// package files come from the cache (package_cache.h) or are fetched into it, several at
// once (Downloads of [Feeds] in vxqkrtd.ini, 4 by default), each no larger than its index
// entry and put in place only with the size and SHA-256 the entry names (a file that
// does not fit is (7, name, version, url, -, 0)); then each passes the signature gate and
// all are installed as the install command installs files, with the rights of the
// account the command runs for.
//
// Thread safety: as the package commands.
#pragma once

#include "krtservice/command_handlers.h"

// The seven feed commands.
extern const PackageCommand kFeedCommands[7];

// Registers them with `server`. 0, or -1 when a row could not be added.
[[nodiscard]] int registerFeedCommands(CommandServer& server);
